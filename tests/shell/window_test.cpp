// The real window under Xvfb (see with-display.sh), driven through WebKitWebDriver: the test
// application serves a test page, answers a few commands from the GTK thread and the rest from
// a worker thread, and calls the shell's window operations on request.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "content_policy.hpp"
#include "support/child_process.hpp"
#include "support/webdriver.hpp"
#include "support/x_windows.hpp"

namespace ostrane::gui {
namespace {

using nlohmann::json;
using testing::ChildResult;
using testing::find_main_window;
using testing::run_to_exit;
using testing::wait_for_title;
using testing::WebDriverServer;
using testing::WebDriverSession;
using testing::x_property;

constexpr const char* kTestApp = OSTRANE_SHELL_TEST_APP;

// Calls the bridge in the page and reports how the promise settled.
constexpr const char* kInvokeScript = R"js(
  const done = arguments[arguments.length - 1];
  window.__OSTRANE__.invoke(arguments[0], arguments[1]).then(
    (value) => done({ resolved: value === undefined ? "undefined" : value }),
    (error) => done({ rejected: error, type: typeof error }));
)js";

class WindowTest : public ::testing::Test {
  protected:
    void open(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "--automation");
        server_ = std::make_unique<WebDriverServer>();
        session_ = std::make_unique<WebDriverSession>(*server_, kTestApp, args);
        ASSERT_TRUE(session_->wait_until(
            "return document.readyState === 'complete' && !!window.__OSTRANE__;"));
    }

    json invoke(const std::string& command, const json& args = nullptr) {
        return session_->execute_async(kInvokeScript, {command, args});
    }

    static json resolved(const json& value) { return {{"resolved", value}}; }
    static json rejected(const std::string& text) {
        return {{"rejected", text}, {"type", "string"}};
    }

    std::unique_ptr<WebDriverServer> server_;
    std::unique_ptr<WebDriverSession> session_;
};

TEST_F(WindowTest, StartsWithTheStaticConfigurationAfterTheSetupHook) {
    open();
    auto window = find_main_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title, "Ostrane");
    EXPECT_EQ(window->window_class, "com.vorlanth.ostrane");
    EXPECT_EQ(window->width, 760);
    EXPECT_EQ(window->height, 450);
    EXPECT_NE(x_property(window->id, "WM_NORMAL_HINTS").find("minimum size: 500 by 300"),
              std::string::npos);
    // GDK leaves out icons too large for one X property, here the 256 x 256 one.
    std::string icons = x_property(window->id, "_NET_WM_ICON");
    for (const char* size : {"Icon (32 x 32)", "Icon (128 x 128)"}) {
        EXPECT_NE(icons.find(size), std::string::npos) << size;
    }

    json state = invoke("hook_state").at("resolved");
    EXPECT_EQ(state.at("runs"), 1);
    EXPECT_EQ(state.at("hook_on_gtk_thread"), true);
    EXPECT_EQ(state.at("dispatch_on_gtk_thread"), true);
    // The hook ran before the page's first command, which came from the page's load handler.
    EXPECT_EQ(state.at("commands_seen").front(), "page_loaded");
}

TEST_F(WindowTest, PageComesFromTheOwnSchemeUnderItsSecurityPolicy) {
    open();
    EXPECT_EQ(session_->url(), "ostrane://app/index.html");
    EXPECT_EQ(session_->execute("return document.title;"), "Shell test page ✓");
    EXPECT_EQ(session_->execute("return getComputedStyle(document.body).backgroundColor;"),
              "rgb(14, 14, 14)");
    // Both inline scripts ran, the second one written with CR LF line ends.
    EXPECT_EQ(session_->execute("return window.inlineScripts;"), json({"first", "second"}));

    json served = session_->execute_async(R"js(
        const done = arguments[arguments.length - 1];
        Promise.all([fetch("index.html"), fetch("missing.js")]).then(([page, missing]) => done({
            policy: page.headers.get("content-security-policy"),
            missing: missing.status }), (error) => done({ error: String(error) }));
    )js");
    std::string policy = served.at("policy");
    EXPECT_TRUE(
        policy.starts_with(std::string(kBaseContentSecurityPolicy) + " script-src 'self' 'sha256-"))
        << policy;
    EXPECT_EQ(served.at("missing"), 404);

    json blocked = session_->execute(R"js(
        const script = document.createElement("script");
        script.textContent = "window.injected = true;";
        document.body.appendChild(script);
        document.body.setAttribute("onclick", "window.clicked = true;");
        document.body.click();
        let evaluation = "ran";
        try { eval("1 + 1"); } catch (error) { evaluation = error.name; }
        let constructed = "ran";
        try { new Function("return 1")(); } catch (error) { constructed = error.name; }
        return { injected: window.injected === true, clicked: window.clicked === true,
                 evaluation, constructed };
    )js");
    EXPECT_EQ(blocked, json({{"injected", false},
                             {"clicked", false},
                             {"evaluation", "EvalError"},
                             {"constructed", "EvalError"}}));
    EXPECT_TRUE(session_->wait_until("return window.violations.includes('script-src');"));
}

// A foreign page in the view could reach the command bridge. A blocked navigation leaves no
// trace in the page, so this can only watch for a while that nothing happens.
TEST_F(WindowTest, StaysOnItsPageWhenAskedToLeaveIt) {
    open();
    session_->execute(R"js(
        window.stillHere = true;
        window.open("ostrane://app/index.html");
        location.href = "about:blank";
    )js");
    EXPECT_FALSE(
        session_->wait_until("return window.stillHere !== true;", std::chrono::seconds(3)));
    EXPECT_EQ(session_->url(), "ostrane://app/index.html");
}

TEST_F(WindowTest, InvokeResolvesWithTheResultOrRejectsWithTheErrorText) {
    open();
    json value = {{"list", {1, "x", nullptr}}, {"nested", {{"b", false}}}, {"text", "é — ✓"}};
    struct Case {
        const char* command;
        json args;
        json expected;
    };
    const Case cases[] = {
        {"echo", value, resolved(value)},
        {"echo", nullptr, resolved(json::object())},
        {"echo_later", value, resolved(value)},
        {"fail", {{"message", "Symbol cannot be empty"}}, rejected("Symbol cannot be empty")},
        {"nope", json::object(), rejected("unknown command: nope")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(invoke(c.command, c.args), c.expected) << c.command << " " << c.args;
    }

    // A dispatcher that throws on the GTK thread rejects the call and the window lives on.
    json thrown = invoke("set_title_here", json::object());
    EXPECT_EQ(thrown.value("type", ""), "string") << thrown;
    EXPECT_NE(thrown.value("rejected", "").find("title"), std::string::npos) << thrown;
    // Arguments that are not JSON reject instead of hanging.
    json not_json = session_->execute_async(R"js(
        const done = arguments[arguments.length - 1];
        const cyclic = {};
        cyclic.self = cyclic;
        const settle = (args) => window.__OSTRANE__.invoke("echo", args).then(
            () => "resolved", (error) => typeof error);
        Promise.all([settle(cyclic), settle({ big: 1n })]).then(done);
    )js");
    EXPECT_EQ(not_json, json({"string", "string"}));

    // Many calls in flight at once, answered from another thread: each gets its own answer.
    json all = session_->execute_async(R"js(
        const done = arguments[arguments.length - 1];
        const calls = [];
        for (let i = 0; i < 50; i++) {
            calls.push(window.__OSTRANE__.invoke(i % 2 ? "echo_later" : "echo", { i }));
        }
        Promise.all(calls).then((results) => done(results.map((r) => r.i)),
                                (error) => done(String(error)));
    )js");
    json expected = json::array();
    for (int i = 0; i < 50; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(all, expected);
}

TEST_F(WindowTest, EventsReachEveryListenerOfTheirName) {
    open();
    json seen = session_->execute_async(R"js(
        const done = arguments[arguments.length - 1];
        const api = window.__OSTRANE__;
        const seen = [];
        Promise.all([
            api.listen("tick", (e) => seen.push(["a", e.payload])),
            api.listen("tick", () => { throw new Error("a failing listener"); }),
            api.listen("tick", (e) => seen.push(["b", e.payload])),
            api.listen("tock", (e) => seen.push(["c", e.payload])),
        ]).then(([stopA]) =>
            api.invoke("emit", { event: "tick", payload: { n: 1, s: "é" } })
                .then(() => { stopA(); return api.invoke("emit", { event: "tick", payload: 2 }); })
                .then(() => api.invoke("emit", { event: "tock", payload: null })))
          .then(() => done(seen), (error) => done(String(error)));
    )js");
    EXPECT_EQ(seen, json::parse(R"([["a",{"n":1,"s":"é"}],["b",{"n":1,"s":"é"}],["b",2],
                                    ["c",null]])"));
}

// A backend that connects at start-up sends its first events before the page exists; they
// reach the page's listeners once its scripts have run, in the order they were sent.
TEST_F(WindowTest, EventsSentBeforeThePageLoadedReachItsListenersInOrder) {
    open({"--emit-at-start"});
    // The reply comes after the event sent before it: once it is in, so is everything earlier.
    EXPECT_EQ(invoke("emit", {{"event", "early"}, {"payload", "after load"}}), resolved(nullptr));
    EXPECT_EQ(session_->execute("return window.early;"),
              json::parse(R"([{"n":1},{"n":2},{"n":3},"after load"])"));
}

// A reloaded page numbers its calls from 1 again: the answers to calls the page before it left
// unanswered belong to that page and must not settle the new page's calls of the same ids.
TEST_F(WindowTest, AnswersToTheCallsOfAReplacedPageAreDropped) {
    open();
    session_->execute(R"js(
        for (let i = 0; i < 20; i++) {
            window.__OSTRANE__.invoke("park", { from: "the page before", i }).catch(() => {});
        }
    )js");
    // Answered after the parked calls were taken, so all of them are waiting now.
    json seen = invoke("hook_state").at("resolved").at("commands_seen");
    ASSERT_EQ(std::count(seen.begin(), seen.end(), "park"), 20) << seen;

    session_->refresh();
    ASSERT_TRUE(
        session_->wait_until("return document.readyState === 'complete' && !!window.__OSTRANE__;"));
    EXPECT_EQ(invoke("answer_parked"), resolved({{"answered", 20}}));
    EXPECT_EQ(invoke("echo", {{"after", "reload"}}), resolved({{"after", "reload"}}));
}

TEST_F(WindowTest, WindowOperationsWorkFromAnyThreadAndNameTheMissingWindow) {
    open();
    EXPECT_EQ(invoke("set_title", {{"title", "AAPL — Ostrane v0.5.29 (44d3a978)"}}),
              resolved(nullptr));
    EXPECT_TRUE(wait_for_title("AAPL — Ostrane v0.5.29 (44d3a978)"));
    // On the GTK thread itself the call must not wait for the loop it is running on.
    EXPECT_EQ(invoke("set_title_here", {{"title", "Ostrane v0.5.29 (44d3a978)"}}),
              resolved(nullptr));
    EXPECT_TRUE(wait_for_title("Ostrane v0.5.29 (44d3a978)"));

    EXPECT_EQ(invoke("keep_above", {{"above", true}}), resolved(nullptr));
    EXPECT_EQ(invoke("keep_above", {{"above", false}}), resolved(nullptr));

    for (const char* command : {"set_title", "keep_above", "close"}) {
        EXPECT_EQ(invoke(command, {{"label", "side"}, {"title", "x"}, {"above", true}}),
                  rejected("window not found: side"))
            << command;
    }
}

TEST_F(WindowTest, ShowsTheProgramPage) {
    open({"--app-page"});
    EXPECT_EQ(session_->url(), "ostrane://app/index.html");
    EXPECT_TRUE(session_->wait_until(
        "return document.getElementById('version-badge').textContent === 'vtest-version';"));
    json seen = invoke("hook_state").at("resolved").at("commands_seen");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "get_state"), seen.end()) << seen;

    // A look at the window for people, kept beside the build.
    std::filesystem::create_directories(OSTRANE_ARTIFACTS_DIR);
    std::string shot = std::string(OSTRANE_ARTIFACTS_DIR) + "/shell-window.png";
    ChildResult import = run_to_exit({"import", "-window", "root", shot});
    EXPECT_EQ(import.status, 0) << import.output;
    EXPECT_GT(std::filesystem::file_size(shot), 0u);
}

TEST(WindowRun, CloseWindowFromAWorkerEndsTheLoopWithStatusZero) {
    ChildResult run = run_to_exit({kTestApp, "--close-on-load"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("close_window from a worker: done"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Event loop ended with status 0"), std::string::npos) << run.output;
}

TEST(WindowRun, WithoutADisplayEndsWithAClearMessage) {
    ChildResult run = run_to_exit({kTestApp}, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Cannot open a display (DISPLAY not set, WAYLAND_DISPLAY not set)"),
              std::string::npos)
        << run.output;
}

}  // namespace
}  // namespace ostrane::gui
