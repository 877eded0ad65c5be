// libFuzzer target for the engine end of the channel: a child runs emberset
// in BibTeX mode on descriptor 3 and reads the fuzz input as the driver's
// answers (after a correct greeting). Whatever the bytes, the child must end
// in order: exit status 0 when the channel runs dry, or one of its own
// failure statuses; never a signal, never a hang. The child's coverage is
// its own, so libFuzzer sees none of it: the corpus holds a recorded BibTeX
// session for the replay to walk, and fuzz_wire_decoder fuzzes the
// driver's decoder in-process.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emberset/wire.hpp"

int emberset_main(int argc, char** argv);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(sv[1], 3);
        ::close(sv[0]);
        int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) ::dup2(devnull, 2);
        char prog[] = "emberset", mode[] = "--bibtex", file[] = "x.aux";
        char* argv[] = {prog, mode, file, nullptr};
        ::_exit(emberset_main(3, argv));
    }
    ::close(sv[1]);
    ::signal(SIGPIPE, SIG_IGN);
    char greeting[emberset::engine_greeting.size()];
    std::size_t got = 0;
    while (got < sizeof greeting) {
        ssize_t n = ::read(sv[0], greeting + got, sizeof greeting - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    (void)!::write(sv[0], emberset::driver_greeting.data(), emberset::driver_greeting.size());
    (void)!::write(sv[0], data, size);
    ::shutdown(sv[0], SHUT_WR);
    // Drain what the engine writes so that it never blocks on a full socket.
    char sink[4096];
    while (::read(sv[0], sink, sizeof sink) > 0) {}
    ::close(sv[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) std::abort();
    return 0;
}
