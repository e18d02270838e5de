/*
 * Feeds word lists to parse_args and checks the variant that comes back. The parse helper turns a
 * list into an argv, and the three tables cover the outcomes: a line that fills an Args, a line
 * dropped in favour of the default Args, and a line answered with a PrintAndExit text. The Help
 * tests then look inside the help text, and the last test ties the default relay addresses
 * together. Expected records start from a default-built Args, so the tables depend on those
 * defaults without repeating them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config.hpp"

namespace ostrane::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both parameters are taken by value, so the c_str() pointers in argv stay valid until parse_args
// returns. The program path goes first because argv[0] is the program name and not a word to
// parse; an empty list therefore still gives an argc of 1.
ParseOutcome parse(std::vector<std::string> words, std::string program = "/usr/bin/ostrane") {
    std::vector<const char*> argv{program.c_str()};
    for (const auto& word : words) {
        argv.push_back(word.c_str());
    }
    return parse_args(static_cast<int>(argv.size()), argv.data());
}

// Test names show the words; gtest would otherwise print the bytes of the record.
std::string joined(const std::vector<std::string>& words) {
    // The brackets make empty words and stray blanks visible: the words --port and " 5" come out
    // as "argv [--port] [ 5]".
    std::string out = "argv";
    for (const auto& word : words) {
        out += " [" + word + "]";
    }
    return out;
}

// One row of the accepted table. The expect function edits a default Args, so a row names just the
// fields its words should change.
struct Accepted {
    std::vector<std::string> words;
    std::function<void(Args&)> expect;  // changes from the defaults

    friend void PrintTo(const Accepted& c, std::ostream* os) { *os << joined(c.words); }
};

class AcceptedLine : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedLine, GivesTheValues) {
    Args expected;
    GetParam().expect(expected);
    auto outcome = parse(GetParam().words);
    // std::get would throw on the wrong alternative, so the test stops here with a plain failure
    // instead.
    ASSERT_TRUE(std::holds_alternative<Args>(outcome));
    // Comparing the whole record also catches a word that changed some field the row does not
    // mention.
    EXPECT_EQ(std::get<Args>(outcome), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Config, AcceptedLine,
    ::testing::Values(
        Accepted{{}, [](Args&) {}}, Accepted{{"aapl"}, [](Args& a) { a.symbol = "aapl"; }},
        Accepted{{"--depth", "5", "ABAT"},
                 [](Args& a) {
                     // The word 5 is used up as the value of --depth, which leaves ABAT to be read
                     // as the symbol.
                     a.depth = 5;
                     a.symbol = "ABAT";
                 }},
        Accepted{{"--depth=30"}, [](Args& a) { a.depth = 30; }},
        Accepted{{"--depth", "0"}, [](Args& a) { a.depth = 0; }},
        Accepted{{"--depth", "18446744073709551615"},
                 [](Args& a) { a.depth = 18446744073709551615ULL; }},
        Accepted{{"--port", "0"}, [](Args& a) { a.port = 0; }},
        Accepted{{"--port", "65535"}, [](Args& a) { a.port = 65535; }},
        Accepted{{"--client-id", "-2147483648"}, [](Args& a) { a.client_id = INT32_MIN; }},
        Accepted{{"--client-id", "2147483647"}, [](Args& a) { a.client_id = INT32_MAX; }},
        Accepted{{"--ibkr-rows", "-3"}, [](Args& a) { a.ibkr_rows = -3; }},
        Accepted{{"--luld-enabled", "--chart", "--direct"},
                 [](Args& a) {
                     // These options take no value: the word after --luld-enabled is read as the
                     // next option.
                     a.luld_enabled = true;
                     a.chart = true;
                     a.direct = true;
                 }},
        Accepted{{"--remote", "", "--quic-url", "quic://127.0.0.1:1", "--protocol", "ws"},
                 [](Args& a) {
                     // The default remote is not empty, so equality here proves that an empty
                     // value replaces it. That differs from --record, where an empty value drops
                     // the line.
                     a.remote = "";
                     a.quic_url = "quic://127.0.0.1:1";
                     a.protocol = "ws";
                 }},
        Accepted{{"--api-key", "k-1", "--host", "gw", "--tunnel-ibkr-host", "127.0.0.1:4001",
                  "--tunnel-quic-url", "quic://t:1"},
                 [](Args& a) {
                     a.api_key = "k-1";
                     a.host = "gw";
                     a.tunnel_ibkr_host = "127.0.0.1:4001";
                     a.tunnel_quic_url = "quic://t:1";
                 }},
        // Accepted and kept, though the level filter ignores it.
        Accepted{{"--log-level", "trace", "--log-file", "/x.log"},
                 [](Args& a) {
                     a.log_level = "trace";
                     a.log_file = "/x.log";
                 }},
        Accepted{{"--record", "session.ostrec"}, [](Args& a) { a.record = "session.ostrec"; }}));

// Every one of these drops the whole line, the symbol with it, and prints nothing.
class DroppedLine : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(DroppedLine, FallsBackToDefaultsSilently) {
    auto words = GetParam();
    // A good symbol goes in front so that a parser keeping the valid part of the line would return
    // ABAT and fail the comparison with Args{}. It also makes the BBAT row a surplus word, since
    // the line becomes ABAT BBAT.
    words.insert(words.begin(), "ABAT");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto outcome = parse(words);
    // Both captures are ended before the ASSERT below, which can leave the test early and would
    // otherwise keep the streams redirected for later tests.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(std::holds_alternative<Args>(outcome));
    EXPECT_EQ(std::get<Args>(outcome), Args{});
}

// The limits pair up with the accepted table: port 65535 passes and 65536 drops the line, and
// depth 18446744073709551615 passes while one more does not fit 64 unsigned bits. Spelling matters
// as well as value: "0" is a good depth but "-0" is not, and "010" is refused rather than read as
// 10 or as octal 8.
INSTANTIATE_TEST_SUITE_P(
    Config, DroppedLine,
    ::testing::Values(
        // Unknown, missing, surplus.
        std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-x"},
        std::vector<std::string>{"BBAT"}, std::vector<std::string>{"--depth"},
        std::vector<std::string>{"--luld-enabled=maybe"},
        // Malformed numbers.
        std::vector<std::string>{"--depth", "x"}, std::vector<std::string>{"--depth", "1.5"},
        std::vector<std::string>{"--depth", "5x"},
        // Forms that a lax reader would turn into some other number.
        std::vector<std::string>{"--port", "010"}, std::vector<std::string>{"--port", "0x10"},
        std::vector<std::string>{"--port", ""}, std::vector<std::string>{"--port", "+5"},
        std::vector<std::string>{"--port", " 5"}, std::vector<std::string>{"--port", "5 "},
        std::vector<std::string>{"--depth", "-1"}, std::vector<std::string>{"--depth", "-0"},
        std::vector<std::string>{"--client-id", "1e3"}, std::vector<std::string>{"--record", ""},
        std::vector<std::string>{"--record"},
        // Out of range, one past each end.
        std::vector<std::string>{"--port", "65536"}, std::vector<std::string>{"--port", "-1"},
        std::vector<std::string>{"--client-id", "2147483648"},
        std::vector<std::string>{"--client-id", "-2147483649"},
        std::vector<std::string>{"--ibkr-rows", "99999999999"},
        std::vector<std::string>{"--depth", "18446744073709551616"},
        // A bad value wins over a request for help or version.
        std::vector<std::string>{"--port", "70000", "--help"},
        std::vector<std::string>{"--depth", "x", "-V"}));

struct Printed {
    std::vector<std::string> words;
    // True expects the help text, false the version line.
    bool help;

    friend void PrintTo(const Printed& c, std::ostream* os) { *os << joined(c.words); }
};

class PrintedLine : public ::testing::TestWithParam<Printed> {};

TEST_P(PrintedLine, AsksForTheTextAndExit) {
    auto outcome = parse(GetParam().words);
    ASSERT_TRUE(std::holds_alternative<PrintAndExit>(outcome));
    // The reference points into outcome, so outcome has to stay a named variable for as long as
    // text is used.
    const auto& text = std::get<PrintAndExit>(outcome).text;
    if (GetParam().help) {
        // Only the opening line is checked here; the Help tests look at the rest.
        EXPECT_THAT(text, StartsWith("Level II market depth viewer\n"));
    } else {
        // The version and the hash are compared literally, so this string has to change together
        // with them.
        EXPECT_EQ(text, "ostrane 0.5.29 (44d3a978)\n");
    }
}

// Valid words before the request do not stop it: ABAT --depth 5 --help still prints. A bad value
// in the same place drops the line instead, as the last DroppedLine rows show.
INSTANTIATE_TEST_SUITE_P(Config, PrintedLine,
                         ::testing::Values(Printed{{"--help"}, true}, Printed{{"-h"}, true},
                                           Printed{{"ABAT", "--depth", "5", "--help"}, true},
                                           Printed{{"--version"}, false}, Printed{{"-V"}, false},
                                           Printed{{"ABAT", "-V"}, false}));

// Returns the text by value because the outcome it comes from is a temporary. If parsing gave
// anything but PrintAndExit, std::get throws and the calling test fails.
std::string help_text(std::string program = "/usr/bin/ostrane") {
    return std::get<PrintAndExit>(parse({"--help"}, std::move(program))).text;
}

TEST(Help, UsageNamesTheProgramFileThenOptionsThenTheSymbol) {
    // The directory is cut off and only the file name shown. The newlines at both ends pin the
    // whole usage line, so extra words on it would fail.
    EXPECT_THAT(help_text("/opt/bin/ostrane-gui"),
                HasSubstr("\nUsage: ostrane-gui [OPTIONS] [SYMBOL]\n"));
}

TEST(Help, ListsEveryOptionWithValueNameHelpAndDefault) {
    const std::string text = help_text();
    // The character that ends a fragment is part of the check. With its trailing space "--depth
    // DEPTH=10 " cannot match a default of 100, and a trailing newline says the help starts on the
    // next line. A fragment such as "--port PORT " has no equals sign, so it demands that no
    // default is shown.
    const std::vector<std::string> fragments = {
        "SYMBOL",
        "Stock symbol (e.g. ABAT). Optional for GUI — prompts if omitted",
        "--host HOST ",
        "--port PORT ",
        "IBKR port (only needed for direct/quic-tunnel modes)",
        "--client-id CLIENT_ID=1100 ",
        "--ibkr-rows IBKR_ROWS=10 ",
        "Number of depth rows to request from IBKR",
        "--depth DEPTH=10 ",
        "Initial display depth (runtime-adjustable with +/- keys)",
        "--luld-enabled ",
        "--chart ",
        "--remote REMOTE=wss://relay.vorlanth.com/api/ws/l2\n",
        "--api-key API_KEY ",
        "API key for vorlanth-api WebSocket endpoints (LULD and remote L2) Can also embed in "
        "the URL as ?api_key=<key>",
        "--direct ",
        "Connect directly to IBKR TWS/Gateway instead of via the vorlanth-api relay. Use this "
        "when the relay is unavailable",
        "--quic-url QUIC_URL=quic://relay.vorlanth.com:4433\n",
        "--protocol PROTOCOL=quic ",
        R"( Transport protocol: "ws" (WebSocket), "quic", "quic-tunnel", or "direct" (IBKR))"
        "\n",
        "--tunnel-quic-url TUNNEL_QUIC_URL=quic://relay.vorlanth.com:4433\n",
        "used only with --protocol quic-tunnel",
        "--tunnel-ibkr-host TUNNEL_IBKR_HOST",
        "127.0.0.1:4001",
        "--log-level LOG_LEVEL=info ",
        "Log level (trace, debug, info, warn, error)",
        "--log-file LOG_FILE=/tmp/ostrane-tui.log\n",
        "--record FILE ",
        "-h,--help",
        "-V,--version",
    };
    for (const auto& fragment : fragments) {
        // EXPECT lets the loop go on, so one run reports each missing fragment. The order of the
        // options is not checked.
        EXPECT_THAT(text, HasSubstr(fragment));
    }
}

TEST(Defaults, ShareOneRelayHost) {
    const Args args;
    EXPECT_EQ(args.remote, "wss://relay.vorlanth.com/api/ws/l2");
    EXPECT_EQ(args.quic_url, "quic://relay.vorlanth.com:4433");
    // Compared with the other field rather than a literal, so the two defaults have to move
    // together.
    EXPECT_EQ(args.tunnel_quic_url, args.quic_url);
}

}  // namespace
}  // namespace ostrane::config
