// Work measured in a forked child.
#include "test_support/child_memory.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace test_support {

std::optional<long> peak_kib_of_child(const std::function<void()>& work) {
    pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    // The child leaves through _exit, so exit handlers and stdio buffers copied from the parent do
    // not run or flush a second time.
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    // wait4 gives this child's own usage; getrusage(RUSAGE_CHILDREN) would give the largest of all
    // children reaped so far.
    while (::wait4(child, &status, 0, &usage) < 0)
        if (errno != EINTR) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return usage.ru_maxrss;
}

std::optional<uint64_t> status_kib(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // For "VmHWM" the line "VmHWM:   1234 kB" yields 1234: strtoull skips the blanks and stops at
    // the unit.
    for (std::string line; std::getline(in, line);)
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':')
            return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    return std::nullopt;
}

} // namespace test_support
