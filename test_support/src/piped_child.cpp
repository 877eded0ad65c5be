/*
 * Runs a program with its standard input and output joined to this process by two pipes. The
 * constructor forks and execs; lines then go out through one pipe and come back through the other,
 * where bytes read past a line feed wait in a buffer that both forms of read_line share. finish()
 * collects the exit status, and the destructor kills and reaps a child not yet waited for.
 */
#include "test_support/piped_child.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& args, const Options& options) {
    int a[2], b[2];
    // Close-on-exec keeps these descriptors out of programs started later, where a stray copy of
    // the write end would hold back end of file. The dup2 copies on 0 and 1 do not carry the flag,
    // so they survive the exec.
    if (::pipe2(a, O_CLOEXEC) != 0) return;
    if (::pipe2(b, O_CLOEXEC) != 0) {
        ::close(a[0]);
        ::close(a[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(a[0], 0);
        ::dup2(b[1], 1);
        if (!options.err.empty()) {
            int e = ::open(options.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (e >= 0) ::dup2(e, 2);
        }
        for (const auto& name : options.unset) ::unsetenv(name.c_str());
        // Set after the removals, so a name in both lists ends up with the value from `env`.
        for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // A child that has gone must not end this process with SIGPIPE; set
    // after the fork, so that the child keeps the default.
    ::signal(SIGPIPE, SIG_IGN);
    ::close(a[0]);
    ::close(b[1]);
    in_ = a[1];
    out_ = b[0];
}

PipedChild::~PipedChild() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    // The negative pid signals the whole group, so processes the child started in it go too. After
    // finish() pid_ is -1 and this is skipped.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool PipedChild::write_line(std::string_view line) {
    std::string l(line);
    l += '\n';
    return in_ >= 0 && ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

std::optional<std::string> PipedChild::read_line() {
    for (;;) {
        auto nl = buffered_.find('\n');
        if (nl != std::string::npos) {
            // With "a\nb" buffered this returns "a" and leaves "b" for the next call.
            std::string l = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return l;
        }
        char buf[65536];
        ssize_t n = out_ >= 0 ? ::read(out_, buf, sizeof buf) : -1;
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> PipedChild::read_line(std::chrono::milliseconds limit) {
    // One deadline for the whole call: output that arrives in pieces without a line feed does not
    // extend the wait.
    auto until = std::chrono::steady_clock::now() + limit;
    while (buffered_.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (out_ < 0 || left.count() <= 0) return std::nullopt;
        struct pollfd p {
            out_, POLLIN, 0
        };
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[65536];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
    // A line feed is buffered by now, so this returns without reading the pipe.
    return read_line();
}

void PipedChild::close_input() {
    if (in_ >= 0) ::close(in_);
    // Marks the descriptor closed, so that the destructor does not close a number that may since
    // belong to another file.
    in_ = -1;
}

int PipedChild::finish() {
    close_input();
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The child is reaped and its pid may be reused, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace test_support
