#pragma once

#include <span>
#include <string_view>

// Files compiled into the program at build time (the page, the icons).
namespace ostrane::gui {

struct EmbeddedFile {
    std::string_view path;  // relative, with forward slashes: "index.html"
    std::string_view mime_type;
    std::span<const unsigned char> bytes;

    std::string_view text() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

using EmbeddedFiles = std::span<const EmbeddedFile>;

// The file with exactly this relative path, or null.
const EmbeddedFile* find_file(EmbeddedFiles files, std::string_view path);

// The page of the program: index.html, main.js, styles.css.
EmbeddedFiles app_page_files();

// The window icons as PNG files, named "NxN.png".
EmbeddedFiles app_icon_files();

}  // namespace ostrane::gui
