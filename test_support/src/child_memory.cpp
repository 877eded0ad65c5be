// Work measured in a forked child.
#include "test_support/child_memory.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

std::optional<long> peak_kib_of_child(const std::function<void()>& work) {
    pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(child, &status, 0, &usage) < 0)
        if (errno != EINTR) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return usage.ru_maxrss;
}

} // namespace test_support
