/*
 * Checks that messages logged through GLib arrive in the application log with their level and
 * domain translated.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "gtk_shell.hpp"
#include "support/log_capture.hpp"

namespace ostrane::gui {
namespace {

TEST(GlibLogForwarding, CarriesMessagesIntoTheLogUnderTheInfoFilter) {
    forward_glib_logging();
    forward_glib_logging();  // a second call must not reinstall (GLib would abort)
    testing::LogCapture capture;

    g_log("Gtk", G_LOG_LEVEL_WARNING, "a widget warning %d", 1);
    g_log("GLib-GObject", G_LOG_LEVEL_CRITICAL, "an object assertion");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "a message without domain");
    g_log("Gtk", G_LOG_LEVEL_DEBUG, "a debug line");

    // Comparing the whole list also proves that the debug line was dropped. CRITICAL arrives as
    // ERROR, MESSAGE as INFO, and a null domain is logged as "gtk".
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"WARNING Gtk: a widget warning 1",
                                                         "ERROR GLib-GObject: an object assertion",
                                                         "INFO gtk: a message without domain"}));
}

}  // namespace
}  // namespace ostrane::gui
