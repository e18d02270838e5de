#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Child processes for tests that drive programs from outside. Each child leads its own
// process group, so that ending it also ends whatever it started.
namespace ostrane::testing {

struct ChildResult {
    int status = -1;  // the exit status; -1 when it was killed or timed out
    bool timed_out = false;
    bool stopped = false;  // ended by the test once it had seen enough
    std::string output;    // standard output and standard error, interleaved
};

namespace detail {

// What a forked child needs to start a program, made before the fork. The child of a test
// with threads may only make system calls: another thread can hold the allocator's lock at the
// moment of the fork, and the child would wait for it for good (seen under AddressSanitizer as
// a child spinning before its exec).
class ExecPlan {
  public:
    ExecPlan(const std::vector<std::string>& argv, const std::vector<std::string>& unset_env)
        : argv_(argv) {
        for (auto& arg : argv_) {
            args_.push_back(arg.data());
        }
        args_.push_back(nullptr);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto name = text.substr(0, text.find('='));
            bool dropped = false;
            for (const auto& unset : unset_env) {
                dropped = dropped || name == unset;
            }
            if (!dropped) {
                env_.push_back(*entry);
            }
        }
        env_.push_back(nullptr);
    }

    // In the forked child: its own process group, standard output (and error) to the given
    // descriptors when they are not -1, then the program.
    [[noreturn]] void exec(int output, int errors) const {
        setpgid(0, 0);
        if (output >= 0) {
            dup2(output, STDOUT_FILENO);
        }
        if (errors >= 0) {
            dup2(errors, STDERR_FILENO);
        }
        execvpe(args_[0], args_.data(), env_.data());
        _exit(127);
    }

  private:
    std::vector<std::string> argv_;
    std::vector<char*> args_;
    std::vector<char*> env_;
};

}  // namespace detail

// Runs the program until its own end, until `done` (asked about every 100 ms, with the output so
// far) says the test has seen enough, or until `timeout`; in the last two cases the whole group
// is killed and `stopped` or `timed_out` set.
inline ChildResult run_until(const std::vector<std::string>& argv,
                             const std::vector<std::string>& unset_env,
                             const std::function<bool(const std::string&)>& done,
                             std::chrono::seconds timeout) {
    const detail::ExecPlan plan(argv, unset_env);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        plan.exec(pipe_fds[1], pipe_fds[1]);
    }
    close(pipe_fds[1]);
    ChildResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool exited = false;
    int wait_status = 0;
    // Helpers the program started may keep the pipe open after it ended; the program's own
    // end is what counts.
    while (!exited) {
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            char buffer[4096];
            ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) {
                result.output.append(buffer, static_cast<std::size_t>(n));
            }
        }
        exited = waitpid(pid, &wait_status, WNOHANG) == pid;
        if (exited) {
            break;
        }
        if (done && done(result.output)) {
            result.stopped = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
        } else {
            continue;
        }
        kill(-pid, SIGKILL);
        waitpid(pid, &wait_status, 0);
        exited = true;
    }
    for (;;) {
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        char buffer[4096];
        if (poll(&pfd, 1, 200) <= 0) {
            break;
        }
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    kill(-pid, SIGKILL);
    if (!result.timed_out && !result.stopped && WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    }
    return result;
}

// Runs the program to its end and collects its output. After `timeout` the whole group is
// killed and `timed_out` set.
inline ChildResult run_to_exit(const std::vector<std::string>& argv,
                               const std::vector<std::string>& unset_env = {},
                               std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return run_until(argv, unset_env, {}, timeout);
}

// A program that runs beside the test until the object is destroyed; its output goes to
// the test's own.
class BackgroundProcess {
  public:
    explicit BackgroundProcess(const std::vector<std::string>& argv) {
        const detail::ExecPlan plan(argv, {});
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            plan.exec(-1, -1);
        }
        setpgid(pid_, pid_);
    }
    ~BackgroundProcess() { stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    bool running() {
        if (pid_ <= 0) {
            return false;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            kill(-pid_, SIGKILL);
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Asks the group to end, then forces it after a grace period.
    void stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(-pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// A peer program the test talks to over the network, its standard output read line by line
// while it runs.
class PeerProcess {
  public:
    explicit PeerProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        const detail::ExecPlan plan(argv, {});
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            plan.exec(fds[1], -1);
        }
        ::setpgid(pid_, pid_);
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    }

    ~PeerProcess() {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reader_.join();
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The first line starting with `prefix`, waiting for it while the program still writes.
    std::optional<std::string> wait_line(const std::string& prefix,
                                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& line : lines_) {
                if (line.starts_with(prefix)) {
                    found = line;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    // Every line so far that starts with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& line : lines_) {
            if (line.starts_with(prefix)) {
                found.push_back(line);
            }
        }
        return found;
    }

    // Sends a signal to the program alone, not to what it started.
    void signal(int number) { ::kill(pid_, number); }

    std::string output() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const auto& line : lines_) {
            all += line + "\n";
        }
        return all;
    }

  private:
    void read_lines(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace ostrane::testing
