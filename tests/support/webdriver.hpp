/*
 * Starts a WebKitWebDriver process, has it launch a program in a session, and steers the page over
 * blocking HTTP on loopback. WebDriverServer returns from its constructor once /status answers
 * 200; WebDriverSession then copies only its port, so the server has to outlive the session.
 * Session commands go through call, which makes one http_request, parses the JSON answer and
 * throws std::runtime_error when the driver reports a failure.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"

// Drives the real window through WebKitWebDriver, the W3C WebDriver server of WebKitGTK.
// The program under test must be started with its automation flag (see
// webkitgtk:browserOptions below); without it the session request never completes.
namespace ostrane::testing {

// The body has any chunked framing already removed; headers are not kept.
struct HttpResponse {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 exchange on a fresh loopback connection.
inline HttpResponse http_request(int port, const std::string& method, const std::string& path,
                                 const std::string& body = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(120)) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("socket failed");
    }
    // The limit holds for each single send or recv, not for the whole exchange, so an answer that
    // keeps trickling in may take longer.
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("connect to WebDriver failed");
    }
    // Asking the server to close the connection after its answer lets the read loop below run to
    // the end of the stream without using Content-Length.
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    // Only POST announces a length, so other methods are to be called with an empty body.
    if (method == "POST") {
        request += "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    // send may accept only part of the request; the loop continues from the first unsent byte.
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("send to WebDriver failed");
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buffer[8192];
    ssize_t n = 0;
    // Zero means the server closed the connection in order; a negative result is an error or the
    // receive timeout. n is declared outside the loop so that the two can be told apart after the
    // socket is closed.
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    if (n < 0) {
        throw std::runtime_error("no answer from WebDriver for " + method + " " + path);
    }
    std::size_t head_end = raw.find("\r\n\r\n");
    // The prefix is nine characters long, so the three status digits start at offset 9. An empty
    // answer fails here too.
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) {
        throw std::runtime_error("malformed HTTP answer: " + raw.substr(0, 200));
    }
    HttpResponse response;
    response.status = std::stoi(raw.substr(9, 3));
    // Header names are case-insensitive, so a lower-cased copy of the head is searched; the body
    // stays untouched.
    std::string head = raw.substr(0, head_end);
    for (auto& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string content = raw.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") == std::string::npos) {
        response.body = std::move(content);
        return response;
    }
    // Each chunk is a hexadecimal size line, the data and a line break. With
    // "4\r\nabcd\r\n0\r\n\r\n" the first line ends at 1, the data starts at 3 and the next size
    // line is at 1 + 2 + 4 + 2 = 9, where size 0 ends the body.
    for (std::size_t at = 0;;) {
        std::size_t line_end = content.find("\r\n", at);
        if (line_end == std::string::npos) {
            break;
        }
        // stoul stops at the first character that is not a hex digit, so a chunk extension after
        // the size is ignored.
        std::size_t size = std::stoul(content.substr(at, line_end - at), nullptr, 16);
        if (size == 0) {
            break;
        }
        response.body += content.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
    return response;
}

// A loopback port that was free a moment ago.
inline int free_loopback_port() {
    // The port in the zeroed address stays 0, which makes the kernel choose one; getsockname reads
    // the choice back.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// A WebKitWebDriver server on a free loopback port, ready when constructed.
class WebDriverServer {
  public:
    WebDriverServer() {
        // Another process may take the port between the probe and the start: try again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_loopback_port();
            process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
                "WebKitWebDriver", "--port=" + std::to_string(port_), "--host=127.0.0.1"});
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Polling ends early when the process exits, so a failed start does not use up the
            // whole minute.
            while (process_->running() && std::chrono::steady_clock::now() < deadline) {
                try {
                    // Until the server listens, the request throws; that only means another try
                    // after the pause.
                    if (http_request(port_, "GET", "/status").status == 200) {
                        return;
                    }
                } catch (const std::runtime_error&) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // Reached when the process died or never answered; the next attempt takes a new port
            // and a new process.
            process_->stop();
        }
        throw std::runtime_error("WebKitWebDriver did not start");
    }

    int port() const { return port_; }

  private:
    int port_ = 0;
    std::unique_ptr<BackgroundProcess> process_;
};

// One WebDriver session, which starts the program and ends it when the session is deleted.
class WebDriverSession {
  public:
    WebDriverSession(WebDriverServer& server, const std::string& binary,
                     const std::vector<std::string>& args)
        : port_(server.port()) {
        // nlohmann turns a braced list of pairs that start with a string into an object, hence the
        // brace depth; args comes from a vector and becomes an array.
        nlohmann::json capabilities = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
        auto value = call("POST", "/session", capabilities);
        id_ = value.at("sessionId").get<std::string>();
        // The script limit is 60000 ms, below the 120 s socket timeout of http_request, so the
        // driver can report a slow script before the socket gives up.
        call("POST", "/session/" + id_ + "/timeouts", {{"script", 60000}});
    }
    // An exception leaving a destructor would end the test process, so errors are dropped. After
    // end() the id is empty and nothing is deleted twice.
    ~WebDriverSession() {
        if (!id_.empty()) {
            try {
                call("DELETE", "/session/" + id_);
            } catch (const std::exception&) {
            }
        }
    }
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // Runs a function body in the page and returns its value.
    nlohmann::json execute(const std::string& script,
                           const nlohmann::json& args = nlohmann::json::array()) {
        return call("POST", "/session/" + id_ + "/execute/sync",
                    {{"script", script}, {"args", args}});
    }

    // Runs a function body whose last argument is a callback taking the result.
    nlohmann::json execute_async(const std::string& script,
                                 const nlohmann::json& args = nlohmann::json::array()) {
        // The driver answers only when the script calls its callback or the script limit runs out.
        return call("POST", "/session/" + id_ + "/execute/async",
                    {{"script", script}, {"args", args}});
    }

    std::string url() { return call("GET", "/session/" + id_ + "/url").get<std::string>(); }

    // Reloads the page and returns once the new document has loaded.
    void refresh() { call("POST", "/session/" + id_ + "/refresh", nlohmann::json::object()); }

    // Repeats the script until it returns true; false after the timeout.
    bool wait_until(const std::string& script,
                    std::chrono::seconds timeout = std::chrono::seconds(60)) {
        // Errors thrown by execute pass through and end the wait at once; only a result other than
        // true leads to another round.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Compares with JSON true, so truthy values such as 1 or "yes" do not count.
            if (execute(script) == true) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Deletes the session; the driver closes the program's window.
    void end() {
        // The id is cleared only after the request succeeded; if it throws, the destructor tries
        // once more.
        call("DELETE", "/session/" + id_);
        id_.clear();
    }

  private:
    nlohmann::json call(const std::string& method, const std::string& path,
                        const nlohmann::json& body = nullptr) {
        // A null body means none is sent, while an empty object is sent as {}, as refresh does.
        auto response = http_request(port_, method, path, body.is_null() ? "" : body.dump());
        // Parsing with exceptions off yields a discarded value for invalid JSON, so the raw answer
        // can go into the error message.
        auto answer = nlohmann::json::parse(response.body, nullptr, false);
        if (answer.is_discarded() || !answer.contains("value")) {
            throw std::runtime_error(method + " " + path + ": HTTP " +
                                     std::to_string(response.status) + " " + response.body);
        }
        // WebDriver puts results and error details alike under "value"; the status tells them
        // apart.
        if (response.status != 200) {
            throw std::runtime_error(method + " " + path + ": " + answer["value"].dump());
        }
        return answer["value"];
    }

    int port_;
    std::string id_;
};

}  // namespace ostrane::testing
