#pragma once

// The desktop program from start to the closing of its window.
namespace ostrane::gui {

int run(int argc, char** argv);

}  // namespace ostrane::gui
