#pragma once

#include <memory>

#include "app_state.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "settings.hpp"

namespace ostrane::gui {

// The start-up configuration: a saved value wins over the command line, a saved empty text
// included; the symbol, the broker rows and the LULD flag come from the command line only.
StartupConfig startup_config(const config::Args& args, const StartupSettings& saved);

// Commands persist through the one keeper of the settings file and the secret store.
Persistence make_persistence(std::shared_ptr<SettingsKeeper> keeper);

}  // namespace ostrane::gui
