// A program run with pipes on its standard input and output, the way an
// editor drives `swiftleaf serve`: tests and benchmarks send it lines and
// read its answers line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class PipedChild {
public:
    struct Options {
        std::map<std::string, std::string> env; // set on top of this process's environment
        std::vector<std::string> unset;         // removed from it first
        std::filesystem::path err;              // standard error's file; empty keeps ours
    };
    // Starts `program` with `args` in a process group of its own. A child
    // that cannot be started ends at once with status 127.
    PipedChild(const std::string& program, const std::vector<std::string>& args, const Options& options);
    // Closes both pipes, kills the child's group and reaps the child.
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    pid_t pid() const { return pid_; }
    // Writes `line` and a line feed; false when the child's input is gone.
    bool write_line(std::string_view line);
    // The next line of output without its line feed; none at its end.
    std::optional<std::string> read_line();
    // The same, waiting at most `limit` for it: none as well when it has
    // not come by then (a line begun stays for the next read).
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Closes the child's input, as an editor that quits does.
    void close_input();
    // Closes the input and waits: the exit status, -1 when the child did
    // not exit normally.
    int finish();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
};

} // namespace test_support
