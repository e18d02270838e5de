/*
 * Gives a test its own home folder by changing HOME for the whole process, then restores the
 * variable and deletes the folder on destruction.
 */
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrane::testing {

// A fresh folder set as HOME for one test, and HOME as it was afterwards.
class TemporaryHome {
  public:
    TemporaryHome() {
        if (const char* home = std::getenv("HOME")) {
            saved_ = home;
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrane-home.XXXXXX");
        // mkdtemp fills in the XXXXXX within the buffer it is given and returns a pointer into it,
        // so the pattern must be writable and path_ must copy the result.
        path_ = ::mkdtemp(pattern.data());
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TemporaryHome() {
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Only computes the path; the folder does not exist until something creates it.
    std::filesystem::path folder() const { return path_ / ".config" / "vorlanth"; }
    std::filesystem::path file() const { return folder() / "ostrane-gui.json"; }

  private:
    std::optional<std::string> saved_;
    std::filesystem::path path_;
};

}  // namespace ostrane::testing
