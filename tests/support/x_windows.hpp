#pragma once

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "child_process.hpp"

// The program's top-level X window as the X server sees it, read with xwininfo and xprop, so
// tests check what a window manager and the user would see.
namespace ostrane::testing {

struct XWindow {
    std::string id;
    std::string title;
    std::string instance;
    std::string window_class;
    int width = 0;
    int height = 0;
};

// The largest X window of our class; GTK's hidden leader window shares the class.
inline std::optional<XWindow> find_main_window() {
    ChildResult tree = run_to_exit({"xwininfo", "-root", "-tree"});
    static const std::regex line(
        R"re((0x[0-9a-f]+) "(.*)": \("([^"]*)" "([^"]*)"\)\s+(\d+)x(\d+)[+-])re");
    std::optional<XWindow> best;
    std::smatch match;
    std::string text = tree.output;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
         it != std::sregex_iterator(); ++it) {
        XWindow window{(*it)[1],           (*it)[2], (*it)[3], (*it)[4], std::stoi((*it)[5]),
                       std::stoi((*it)[6])};
        if (window.instance == "com.vorlanth.ostrane" &&
            (!best || window.width * window.height > best->width * best->height)) {
            best = window;
        }
    }
    return best;
}

inline std::string x_property(const std::string& window, const std::string& property) {
    return run_to_exit({"xprop", "-id", window, property}).output;
}

// Waits for the X title to change: the property reaches the server with GDK's next flush.
inline bool wait_for_title(const std::string& title) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto window = find_main_window();
        if (window &&
            x_property(window->id, "_NET_WM_NAME").find("\"" + title + "\"") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace ostrane::testing
