/*
 * Looks up an embedded file by exact, case-sensitive path; the result points into the caller's
 * array.
 */
#include "embedded_files.hpp"

#include <algorithm>

namespace ostrane::gui {

const EmbeddedFile* find_file(EmbeddedFiles files, std::string_view path) {
    auto it = std::find_if(files.begin(), files.end(),
                           [&](const EmbeddedFile& file) { return file.path == path; });
    return it == files.end() ? nullptr : &*it;
}

}  // namespace ostrane::gui
