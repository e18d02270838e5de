/*
 * Checks both directions of the page bridge: parsing a JSON call from the page, and building the
 * script lines that answer a call or emit an event.
 */
#include "bridge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrane::gui {
namespace {

TEST(ParsePageCall, ReadsIdCommandAndArguments) {
    auto call = parse_page_call(R"({"id":7,"cmd":"connect","args":{"symbol":"AAPL","depth":10}})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 7);
    EXPECT_EQ(call->command, "connect");
    EXPECT_EQ(call->args, nlohmann::json({{"symbol", "AAPL"}, {"depth", 10}}));

    auto bare = parse_page_call(R"({"id":8,"cmd":"get_state"})");
    ASSERT_TRUE(bare);
    // Missing arguments become an empty object, not null.
    EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(ParsePageCall, RejectsMalformedMessages) {
    // The id must be an integer, so "1" and 1.5 are both refused, and cmd must be a text.
    for (const char* message :
         {"", "not json", "[1,2]", R"({"cmd":"x"})", R"({"id":"1","cmd":"x"})",
          R"({"id":1.5,"cmd":"x"})", R"({"id":1})", R"({"id":1,"cmd":3})"}) {
        EXPECT_FALSE(parse_page_call(message)) << message;
    }
}

TEST(ReplyScript, SettlesThePromiseOfTheCall) {
    // A Json value settles the call with true and a string with false. Keys keep their insertion
    // order, b before a.
    EXPECT_EQ(reply_script(3, Json{{"b", 1}, {"a", nullptr}}),
              "__OSTRANE_IPC__.reply(3,true,{\"b\":1,\"a\":null});\n");
    EXPECT_EQ(reply_script(4, std::string("Symbol cannot be empty")),
              "__OSTRANE_IPC__.reply(4,false,\"Symbol cannot be empty\");\n");
}

// Texts from the network are not always valid UTF-8; delivering one must not throw.
TEST(ReplyScript, ReplacesInvalidUtf8InsteadOfThrowing) {
    std::string script;
    ASSERT_NO_THROW(script = reply_script(5, std::string("bad \xff byte")));
    // EF BF BD is U+FFFD in UTF-8, the replacement character. Below, a lone C3 is a sequence cut
    // short and is replaced the same way.
    EXPECT_NE(script.find("bad \xef\xbf\xbd byte"), std::string::npos);
    ASSERT_NO_THROW(script = event_script("depth-status", Json("\xc3")));
    EXPECT_EQ(script, "__OSTRANE_IPC__.emit(\"depth-status\",\"\xef\xbf\xbd\");\n");
}

}  // namespace
}  // namespace ostrane::gui
