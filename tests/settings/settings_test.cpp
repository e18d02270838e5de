/*
 * Checks how SavedSettings finds its file, turns itself into JSON text, reads it back and saves it
 * to disk. The format and parse tests work on strings alone, while the fixtures built on
 * TemporaryHome point HOME at a fresh folder so that load() and save() run against real files
 * there. Helpers such as full(), write(), contents() and entries() prepare the settings and
 * inspect what a save left behind. HOME, the umask and XDG_CONFIG_HOME belong to the whole
 * process, so tests that change them put them back or clear them before an assertion can end the
 * test early.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "settings.hpp"
#include "support/log_capture.hpp"
#include "temporary_home.hpp"

namespace ostrane::gui {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryHome;

// Binary mode keeps line ends as stored, so comparisons are byte for byte. A file that cannot be
// opened also reads as an empty string; where existence matters, entries() has to confirm it.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, because ofstream does not, and replaces existing text. The
// stream is a temporary, so the file is flushed and closed before the next statement runs.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Directory order is unspecified, so a check that expects more than one name must compare without
// order. The iterator throws if the folder does not exist.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
// the zeroed struct makes this return 0 after the recorded failure.
unsigned mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

struct PathCase {
    std::optional<std::string> home;  // none: unset
    // None means that config_path() must give no path at all, as with HOME unset or not valid
    // UTF-8.
    std::optional<std::string> expected;

    // GoogleTest calls this to describe the parameter in its output. The unset case is tested
    // first because it has no expected path either; the undecodable HOME is described in words, so
    // its raw byte is not printed.
    friend void PrintTo(const PathCase& c, std::ostream* os) {
        if (!c.home) {
            *os << "HOME unset";
        } else if (!c.expected) {
            *os << "HOME not UTF-8";
        } else {
            *os << "HOME=[" << *c.home << "]";
        }
    }
};

class ConfigPath : public ::testing::TestWithParam<PathCase> {
  protected:
    // Declared for its constructor and destructor: the test body overwrites or unsets HOME, and
    // this member puts the earlier value back afterwards, even when an assertion fails.
    TemporaryHome restore_home_;
};

TEST_P(ConfigPath, ComesFromHomeOnly) {
    ::setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
    if (GetParam().home) {
        ::setenv("HOME", GetParam().home->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    // The path is computed while XDG_CONFIG_HOME still points elsewhere, which shows that the
    // variable has no influence. It is unset before the assertions because a failing ASSERT_TRUE
    // returns at once and would leave it set for later tests.
    auto path = SavedSettings::config_path();
    ::unsetenv("XDG_CONFIG_HOME");
    if (GetParam().expected) {
        ASSERT_TRUE(path);
        EXPECT_EQ(path->string(), *GetParam().expected);
    } else {
        EXPECT_FALSE(path);
    }
}

// An empty HOME counts as set and gives a path relative to the working directory; only an unset or
// undecodable HOME gives none.
INSTANTIATE_TEST_SUITE_P(Settings, ConfigPath,
                         ::testing::Values(PathCase{"/home/u",
                                                    "/home/u/.config/vorlanth/ostrane-gui.json"},
                                           PathCase{"", ".config/vorlanth/ostrane-gui.json"},
                                           PathCase{std::nullopt, std::nullopt},
                                           PathCase{std::string("/home/\xff"), std::nullopt}));

// Holds one absent value (api_key) and one empty text (quic_url) on purpose useful together: they
// must stay distinct, as null and "", through writing and reading.
SavedSettings full() {
    SavedSettings s;
    s.remote = "wss://relay.example/api/ws/l2";
    s.api_key = std::nullopt;
    s.protocol = "quic-tunnel";
    s.quic_url = "";
    s.depth = 25;
    s.tunnel_quic_url = "quic://t.example:4433";
    s.tunnel_ibkr_host = "127.0.0.1:4001";
    return s;
}

TEST(SettingsFormat, SevenKeysInOrderTwoSpacesNullsNoFinalNewline) {
    EXPECT_EQ(full().to_json(),
              "{\n"
              "  \"remote\": \"wss://relay.example/api/ws/l2\",\n"
              "  \"api_key\": null,\n"
              "  \"protocol\": \"quic-tunnel\",\n"
              "  \"quic_url\": \"\",\n"
              "  \"depth\": 25,\n"
              "  \"tunnel_quic_url\": \"quic://t.example:4433\",\n"
              "  \"tunnel_ibkr_host\": \"127.0.0.1:4001\"\n"
              "}");
    // Unset fields are written as null rather than left out, so the layout has the same seven keys
    // whatever is set.
    EXPECT_EQ(SavedSettings{}.to_json(),
              "{\n  \"remote\": null,\n  \"api_key\": null,\n  \"protocol\": null,\n"
              "  \"quic_url\": null,\n  \"depth\": null,\n  \"tunnel_quic_url\": null,\n"
              "  \"tunnel_ibkr_host\": null\n}");
}

// The expected text is a raw string, so its backslashes are literal: quotes, backslashes and tabs
// become two-character escapes, while the Cyrillic letters and the emoji stay as plain UTF-8.
// UINT64_MAX has no exact double, so the round trip also fails if depth passes through floating
// point.
TEST(SettingsFormat, TextsAreEscapedAndReadBackUnchanged) {
    SavedSettings s;
    s.api_key = "quote\" back\\slash tab\t ключ 🔑";
    s.depth = UINT64_MAX;
    EXPECT_THAT(s.to_json(),
                ::testing::HasSubstr(R"("api_key": "quote\" back\\slash tab\t ключ 🔑")"));
    EXPECT_EQ(SavedSettings::parse(s.to_json()), s);
}

struct LoadCase {
    const char* name;
    std::string text;
    // A default SavedSettings, written {} in the table, stands for a rejected text as well as for
    // one that sets nothing.
    SavedSettings expected;

    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }
};

SavedSettings with_remote(std::string remote) {
    SavedSettings s;
    s.remote = std::move(remote);
    return s;
}

SavedSettings with_depth(std::uint64_t depth) {
    SavedSettings s;
    s.depth = depth;
    return s;
}

class LoadRules : public ::testing::TestWithParam<LoadCase> {};

// Each rejected text also holds a valid "remote": nothing from a faulty file may be used.
TEST_P(LoadRules, ReadsOrRejectsTheWholeFile) {
    EXPECT_EQ(SavedSettings::parse(GetParam().text), GetParam().expected);
}

// Depth is judged by its written form as well as its value: 2.0 and 1e3 are whole numbers but are
// rejected, and 18446744073709551615 (2^64 - 1) is accepted while one more is refused instead of
// wrapping or rounding. A repeated key rejects the text even when the key is unknown. The cases
// with a NUL pass an explicit length, such as 15 bytes of object plus NUL plus x for 17, because a
// string built from the bare literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Settings, LoadRules,
    ::testing::Values(
        LoadCase{"full", full().to_json(), full()},
        LoadCase{"depth_only", R"({"depth": 25})", with_depth(25)},
        LoadCase{"depth_zero", R"({"depth": 0})", with_depth(0)},
        LoadCase{"depth_max", R"({"depth": 18446744073709551615})", with_depth(UINT64_MAX)},
        LoadCase{"nulls_are_not_saved", R"({"remote": "r", "depth": null, "api_key": null})",
                 with_remote("r")},
        LoadCase{"empty_text_is_saved", R"({"remote": ""})", with_remote("")},
        LoadCase{"unknown_key_ignored", R"({"remote": "r", "theme": {"dark": true}})",
                 with_remote("r")},
        LoadCase{"surrounding_blanks", " \n{\"remote\": \"r\"}\n\n", with_remote("r")},
        LoadCase{"empty_object", "{}", SavedSettings{}},
        LoadCase{"duplicate_key", R"({"remote": "r", "depth": 1, "depth": 2})", {}},
        LoadCase{"duplicate_unknown_key", R"({"remote": "r", "x": 1, "x": 1})", {}},
        LoadCase{"text_where_depth", R"({"remote": "r", "depth": "25"})", {}},
        LoadCase{"number_where_text", R"({"remote": "r", "protocol": 5})", {}},
        LoadCase{"bool_where_text", R"({"remote": "r", "api_key": true})", {}},
        LoadCase{"negative_depth", R"({"remote": "r", "depth": -1})", {}},
        LoadCase{"fractional_depth", R"({"remote": "r", "depth": 1.5})", {}},
        LoadCase{"float_form_depth", R"({"remote": "r", "depth": 2.0})", {}},
        LoadCase{"exponent_depth", R"({"remote": "r", "depth": 1e3})", {}},
        LoadCase{"depth_beyond_u64", R"({"remote": "r", "depth": 18446744073709551616})", {}},
        LoadCase{"trailing_characters", R"({"remote": "r"} x)", {}},
        LoadCase{"second_object", R"({"remote": "r"}{})", {}},
        LoadCase{"nul_after_object", std::string("{\"remote\": \"r\"}\0x", 17), {}},
        LoadCase{"nul_in_text", std::string("{\"remote\": \"r\0\"}", 16), {}},
        LoadCase{"invalid_utf8", "{\"remote\": \"r\xff\"}", {}},
        LoadCase{"not_an_object", R"(["r"])", {}}, LoadCase{"null_document", "null", {}},
        LoadCase{"empty_file", "", {}}, LoadCase{"comment", "{\"remote\": \"r\" /* c */}", {}}));

class SettingsFile : public ::testing::Test {
  protected:
    // Built before and destroyed after each test body, so load() and save() resolve to a private,
    // initially empty folder.
    TemporaryHome home_;
};

TEST_F(SettingsFile, MissingFileMeansNothingSaved) {
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}

TEST_F(SettingsFile, FolderInPlaceOfFileMeansNothingSaved) {
    // Creates a folder at the very path of the settings file, so the path exists but cannot be
    // read as a file.
    fs::create_directories(home_.file());
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
}

TEST_F(SettingsFile, SaveCreatesFoldersAndWritesTheExactText) {
    // Guards the premise: with .config absent, the save below has to create both folder levels
    // itself.
    ASSERT_FALSE(fs::exists(home_.path() / ".config"));
    ASSERT_EQ(full().save(), std::nullopt);
    EXPECT_EQ(contents(home_.file()), full().to_json());
    EXPECT_EQ(SavedSettings::load(), full());
}

TEST_F(SettingsFile, OwnerOnlyWhateverTheUmaskAndTheOldMode) {
    write(home_.file(), "{}");
    fs::permissions(home_.file(), fs::perms(0644));
    // With a umask of 0 nothing is masked from the mode a new file is created with, and the old
    // file is 0644, so a result of 0600 can only come from save() itself. The umask is restored
    // before the ASSERT, which could otherwise return with it still changed.
    const mode_t old_umask = ::umask(0);
    const SaveError error = full().save();
    ::umask(old_umask);
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(mode(home_.file()), 0600u);
}

TEST_F(SettingsFile, ReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    write(home_.file(), "{\"depth\": 1}");
    // A reader that opened the old file keeps reading the old text in full: the new text
    // arrived as a new file, never by truncating and rewriting the old one.
    std::ifstream reader(home_.file(), std::ios::binary);
    ASSERT_EQ(full().save(), std::nullopt);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "{\"depth\": 1}");
    EXPECT_EQ(contents(home_.file()), full().to_json());
    EXPECT_EQ(entries(home_.folder()), std::vector<std::string>{"ostrane-gui.json"});
}

TEST_F(SettingsFile, FailedSaveReportsTheSystemErrorAndLeavesNoTemporaryFile) {
    // Writing a file below the settings path turns that path into a non-empty folder, which a file
    // cannot replace. The folder must survive, with nothing left beside it.
    write(home_.file() / "occupied", "");
    const SaveError error = full().save();
    EXPECT_THAT(error, ::testing::Optional(::testing::StrNe("")));
    EXPECT_THAT(entries(home_.folder()), ::testing::UnorderedElementsAre("ostrane-gui.json"));
    EXPECT_TRUE(fs::is_directory(home_.file()));
}

TEST_F(SettingsFile, FolderThatCannotBeCreatedIsAnError) {
    write(home_.path() / ".config", "a file where the folder belongs");
    // A regular file blocks the path, so creating a folder under it fails with ENOTDIR. The
    // expected text is taken from the error category, so no message wording is fixed here.
    EXPECT_EQ(full().save(), SaveError(std::generic_category().message(ENOTDIR)));
}

// Having no place to save is not an error. home_ keeps its own copy of the path, so the folder can
// still be inspected after HOME is unset, and its destructor restores the variable.
TEST_F(SettingsFile, WithoutHomeSaveSucceedsWithoutWriting) {
    ::unsetenv("HOME");
    EXPECT_EQ(full().save(), std::nullopt);
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    EXPECT_TRUE(entries(home_.path()).empty());
}

struct UnusableFile {
    const char* name;
    std::string text;
    std::string problem;  // the logged description, with its place

    friend void PrintTo(const UnusableFile& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds the parameter to an existing fixture; TestWithParam could not be used
// beside SettingsFile, since both derive from Test.
class UnusableSettingsFile : public SettingsFile,
                             public ::testing::WithParamInterface<UnusableFile> {
  protected:
    testing::LogCapture logs_;
};

// A file the user wrote by hand and got slightly wrong still holds their URLs and maybe a
// key: it is reported once with its place, and a save keeps it byte for byte under .bad.
TEST_P(UnusableSettingsFile, IsNeverReplacedAndIsReportedOnceWithItsPlace) {
    const std::string& text = GetParam().text;
    write(home_.file(), text);
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});
    // The second load must give the same empty result without logging the problem again; the count
    // of 1 below depends on this call.
    EXPECT_EQ(SavedSettings::load(), SavedSettings{});

    ASSERT_EQ(with_depth(12).save(), std::nullopt);
    const fs::path kept = home_.folder() / "ostrane-gui.json.bad";
    EXPECT_EQ(contents(kept), text);
    EXPECT_EQ(SavedSettings::load(), with_depth(12));
    // By now the file holds valid settings from the first save, so this save must not make another
    // copy. A .bad.1 would show up in the entries check.
    ASSERT_EQ(with_depth(13).save(), std::nullopt);
    EXPECT_THAT(entries(home_.folder()),
                ::testing::UnorderedElementsAre("ostrane-gui.json", "ostrane-gui.json.bad"));

    const std::string reported = "WARNING ostrane_gui: Settings file " + home_.file().string() +
                                 " ignored: " + GetParam().problem;
    EXPECT_EQ(logs_.count(reported), 1u) << ::testing::PrintToString(logs_.lines());
    // Exactly two lines may mention the file over all the loads and saves above: the one saying it
    // was ignored and the one saying it was kept.
    EXPECT_EQ(logs_.count("Settings file"), 2u) << ::testing::PrintToString(logs_.lines());
    EXPECT_TRUE(logs_.contains("WARNING ostrane_gui: Settings file " + home_.file().string() +
                               " kept as " + kept.string() + " before saving"));
}

// Lines and columns count from 1. For a wrong type or a repeated key the place is the opening
// quote of the key, not its value: in the second line of text_where_depth a blank comes first,
// giving column 2. For the others it is the offending character: the invalid byte follows 13
// bytes, giving column 14, and the NUL follows a 15-byte object, giving column 16.
INSTANTIATE_TEST_SUITE_P(
    Settings, UnusableSettingsFile,
    ::testing::Values(
        UnusableFile{"trailing_comma",
                     "{\n  \"remote\": \"wss://mine/\",\n  \"api_key\": \"legacy\",\n}",
                     "syntax error while parsing object key - unexpected '}'; expected string "
                     "literal at line 4, column 1"},
        UnusableFile{"text_where_depth", "{\"remote\": \"r\",\n \"depth\": \"25\"}",
                     "\"depth\" is not a non-negative integer at line 2, column 2"},
        UnusableFile{"number_where_text", "{\"protocol\": 5}",
                     "\"protocol\" is not a text at line 1, column 2"},
        UnusableFile{"duplicate_key", "{\"depth\": 1,\n\"depth\": 2}",
                     "the key \"depth\" is given twice at line 2, column 1"},
        UnusableFile{"not_an_object", "\n  [\"r\"]", "not a JSON object at line 2, column 3"},
        UnusableFile{"nul", std::string("{\"remote\": \"r\"}\0x", 17),
                     "a NUL character at line 1, column 16"},
        UnusableFile{"invalid_utf8", "{\"remote\": \"r\xff\"}",
                     "syntax error while parsing value - invalid string: ill-formed UTF-8 byte "
                     "at line 1, column 14"},
        UnusableFile{"empty", "",
                     "syntax error while parsing value - unexpected end of input; expected '[', "
                     "'{', or a literal at line 1, column 1"}));

TEST_F(SettingsFile, EarlierKeptFilesAreNeverOverwritten) {
    write(home_.folder() / "ostrane-gui.json.bad", "first");
    // This text is not JSON, so the save has to keep it; with .bad already taken, it goes to
    // .bad.1 and the first copy stays as it was.
    write(home_.file(), "second {");
    ASSERT_EQ(with_depth(1).save(), std::nullopt);
    EXPECT_EQ(contents(home_.folder() / "ostrane-gui.json.bad"), "first");
    EXPECT_EQ(contents(home_.folder() / "ostrane-gui.json.bad.1"), "second {");
}

TEST_F(SettingsFile, AUsableFileIsReplacedWithoutACopy) {
    // Capturing starts before the save, so a message about ignoring or keeping the file would be
    // seen.
    testing::LogCapture logs;
    write(home_.file(), "{\"depth\": 3}");
    ASSERT_EQ(with_depth(4).save(), std::nullopt);
    EXPECT_EQ(entries(home_.folder()), std::vector<std::string>{"ostrane-gui.json"});
    EXPECT_FALSE(logs.contains("Settings file"));
}

}  // namespace
}  // namespace ostrane::gui
