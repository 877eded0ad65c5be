// Starting emberset children and the driver's end of their channels.
//
// The tool may run other threads (the request reader), so a child is
// prepared completely before the fork (argument and environment arrays,
// descriptors) and only async-signal-safe calls run between fork and exec.
// A failure in that window comes back to the parent through a close-on-exec
// pipe, so a failed start reports the real system error.
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/child.hpp"
#include "swiftleaf/live/handover.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/processes.hpp"
#include "swiftleaf/live/schedule.hpp"
#include "swiftleaf/live/tracing.hpp"
#include "swiftleaf/live/written_pages.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvanite/text.hpp"
#include "records/settings.hpp"

extern char** environ;

namespace swiftleaf {

using emberset::Message;
using orvanite::Error;
using orvanite::Expected;
using orvanite::IoKind;

namespace fs = std::filesystem;

Expected<std::string> Chan::cstr() {
    auto s = name();
    if (!s) return s.error();
    return orvanite::from_utf8_lossy(*s);
}

Expected<std::pair<uint32_t, std::string>> Chan::report() {
    auto kind = u32();
    if (!kind) return kind.error();
    auto text = block();
    if (!text) return text.error();
    return std::pair<uint32_t, std::string>(*kind, orvanite::from_utf8_lossy(*text));
}

Expected<void> Chan::send_block(uint32_t tag, std::string_view data) {
    Message head;
    head.u32(tag).u32(static_cast<uint32_t>(data.size()));
    return send({std::string_view(reinterpret_cast<const char*>(head.bytes.data()), head.bytes.size()), data});
}

Expected<void> Chan::send(std::initializer_list<std::string_view> parts) {
    std::vector<struct iovec> iov;
    for (std::string_view p : parts)
        if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
    std::size_t at = 0;
    while (at < iov.size()) {
        struct msghdr msg {};
        msg.msg_iov = &iov[at];
        msg.msg_iovlen = iov.size() - at;
        ssize_t n = ::sendmsg(fd(), &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        auto done = static_cast<std::size_t>(n);
        while (at < iov.size() && done >= iov[at].iov_len) done -= iov[at++].iov_len;
        if (done > 0) {
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + done;
            iov[at].iov_len -= done;
        }
    }
    return {};
}

namespace live {

namespace {

// The first line of a small /proc file of `pid`; empty when unreadable.
std::string proc_line(pid_t pid, const char* file) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return {};
    std::string line(buf, static_cast<std::size_t>(n));
    return line.substr(0, line.find('\n'));
}

// What the descriptor `fd` of `pid` names ("socket:[N]", a path); empty
// when unreadable.
std::string fd_target(pid_t pid, unsigned long long fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%llu", static_cast<int>(pid), fd);
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// What an asleep process waits for, as it ends the sentence "waited 60 s
// ..."; none when it waits to hear from its driver (it reads a socket or
// waits for events, and its only source of either is its channel) or when
// that cannot be told.
std::optional<std::string> waits_for(pid_t pid) {
    std::string call = proc_line(pid, "syscall");
    unsigned long long nr = 0, args[2] = {0, 0};
    if (std::sscanf(call.c_str(), "%llu %llx %llx", &nr, &args[0], &args[1]) >= 2) {
        auto is = [&](long number) { return nr == static_cast<unsigned long long>(number); };
        bool lock = is(SYS_flock) || (is(SYS_fcntl) && (args[1] == F_SETLKW || args[1] == F_OFD_SETLKW));
        if (lock) return "for a lock on " + orvanite::from_utf8_lossy(fd_target(pid, args[0]));
        if (is(SYS_read) || is(SYS_readv) || is(SYS_pread64) || is(SYS_preadv) || is(SYS_recvfrom) ||
            is(SYS_recvmsg)) {
            std::string target = fd_target(pid, args[0]);
            if (target.empty() || target.starts_with("socket:")) return std::nullopt;
            return "to read " + orvanite::from_utf8_lossy(target);
        }
        if (is(SYS_ppoll) || is(SYS_pselect6) || is(SYS_epoll_pwait)) return std::nullopt;
#ifdef SYS_poll
        if (is(SYS_poll) || is(SYS_select) || is(SYS_epoll_wait)) return std::nullopt;
#endif
        if (is(SYS_openat)) return std::string("to open a file");
    } else if (call.empty()) {
        return std::nullopt;
    }
    std::string where = proc_line(pid, "wchan");
    if (where.empty() || where == "0") return std::string("in the system");
    return "in the system (" + where + ")";
}

// "60 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    if (ms.count() % 1000 == 0) std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(ms.count() / 1000));
    else std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000);
    return buf;
}

} // namespace

std::chrono::milliseconds wait_limit(std::vector<std::string>* complaints) {
    const records::NumericSetting setting{"SWIFTLEAF_WAIT_LIMIT", records::Numeral::Decimal, "seconds", 0.001, 86400,
                                 static_cast<double>(kWaitLimit.count())};
    return std::chrono::milliseconds(static_cast<int64_t>(records::setting_from_environment(setting, complaints) * 1000 + 0.5));
}

std::optional<GaveUp> Patience::verdict() {
    if (pid_ <= 0) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (looked_ && now - last_look_ < kLookEvery) return std::nullopt;
    auto look = process_stat(pid_);
    if (look && (look->state == 'Z' || look->state == 'X')) look.reset();
    looks_++;
    looked_ = true;
    last_look_ = now;
    bool stopped = look && (look->state == 'T' || look->state == 't');
    // Another stopped child has had this request's patience.
    if (stopped && budget_ && budget_->spent()) return GaveUp{false, "stopped answering"};
    if (fresh_ || !look || look->state == 'R' || look->work() != work_) {
        fresh_ = false;
        work_ = look ? look->work() : 0;
        last_work_ = now;
        return std::nullopt;
    }
    auto idle = now - last_work_;
    std::optional<std::string> what;
    if (!stopped) what = waits_for(pid_);
    if (!what) {
        if (idle < kPatience) return std::nullopt;
        if (budget_ && budget_->open_) budget_->spent_ = true;
        return GaveUp{false, "stopped answering"};
    }
    auto limit = wait_limit();
    if (idle < limit) return std::nullopt;
    return GaveUp{true, "waited " + seconds_text(limit) + " " + *what};
}

} // namespace live

std::optional<live::GaveUp> Chan::stalled() {
    auto verdict = patience_.verdict();
    if (verdict) gave_up_ = verdict;
    return verdict;
}

Expected<bool> Chan::wait_for_input(const std::function<bool()>& stop, std::chrono::milliseconds every,
                                    int wake) {
    patience_.restart();
    // Once this request's patience is used up, a stopped process is seen
    // before the first wait rather than after it.
    live::PatienceBudget* budget = patience_.budget();
    int wait = budget && budget->spent() ? 0 : static_cast<int>(every.count());
    for (;; wait = static_cast<int>(every.count())) {
        struct pollfd p[2] = {{fd(), POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::poll(p, wake >= 0 && stop ? 2 : 1, wait);
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
        // The event stays readable while it holds (a request waits): once
        // the stop test let the wait go on past it, only time is waited on.
        if (r > 0) wake = -1;
        if (r < 0 && errno != EINTR) return Error::from_errno(errno);
        if (stop && stop()) return false;
        if (auto verdict = stalled()) return Error::io(IoKind::Other, "the child process " + verdict->why);
    }
}

Expected<void> Chan::await_input() {
    // A receive follows: once the socket was seen readable, it takes what
    // is there without another wait (one wait, not two, a request).
    if (std::exchange(readable_, false)) return {};
    if (patience_.pid() <= 0 && !stop_) return {};
    auto ready = wait_for_input(stop_, live::kLookEvery);
    if (!ready) return ready.error();
    if (!*ready) return Error::io(IoKind::Other, "abandoned");
    return {};
}

Expected<Chan::Forked> Chan::fork() {
    if (auto r = ask_fork(); !r) return r.error();
    return take_fork();
}

bool Chan::ready_now() {
    if (buffered() > 0) return true;
    struct pollfd p = {fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

Expected<void> Chan::ask_fork() {
    Message m;
    m.u32(emberset::FORK);
    return send(m);
}

Expected<Chan::Forked> Chan::take_fork() {
    auto tag = u32();
    if (!tag) return tag.error();
    if (*tag != emberset::CHLD) return Error::io(IoKind::Other, "expected CHLD");
    if (auto zero = u32(); !zero) return zero.error();
    auto pid = u32();
    if (!pid) return pid.error();
    auto generation = u32();
    if (!generation) return generation.error();
    int fd = take_fd();
    if (fd < 0) return Error::io(IoKind::Other, "no child socket");
    // Owned from here on, so every failure below closes it.
    Chan child(fd);
    child.watch(static_cast<pid_t>(*pid), patience_.budget());
    live::adopt(static_cast<pid_t>(*pid));
    Message ack;
    ack.u32(emberset::RCVD);
    if (auto r = send(ack); !r) return r.error();
    return Forked{static_cast<pid_t>(*pid), std::move(child), *generation};
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        kill_and_wait();
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

void Child::kill() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int Child::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    // Once reaped (or unknown to us) the id may belong to another process
    // soon: forget it, so a later kill cannot hit a stranger.
    pid_ = -1;
    if (r < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool Child::try_wait() {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    pid_ = -1;
    return true;
}

void Child::kill_and_wait() {
    if (pid_ <= 0) return;
    kill();
    (void)wait();
}

namespace live {

namespace {

// The copies made by engines of this process, with their process groups:
// our children (the engine makes them so), to be reaped by us.
struct Copy {
    pid_t pid;
    pid_t group;
    int pidfd; // readable once the copy has ended; -1 without one
};

// A reaper thread waits on the copies' process descriptors and reaps each
// copy the moment it ends, killed or gone by itself (a paused copy exits
// when its channel closes), so that no copy stays a zombie while the session
// goes on and no thread that kills one waits for the teardown of a large
// process. Whoever reaps a copy (the reaper, `reap` or `end_group`, always
// under the lock) closes its descriptor and drops it from the list.
//
// The reaper waits in an epoll set, never on a list of descriptor numbers:
// another thread closes the descriptor of a copy it reaps, and the next pipe
// or socket it makes (a starting child's) takes the number. A poll of the
// old numbers (one restarted after the process was stopped and continued,
// or begun just after the list was read) would hold that file open for as
// long as it waits, so that its other end never saw it close.
struct Copies {
    std::mutex mutex;
    std::vector<Copy> list;
    int events = -1; // epoll set of the descriptors, keyed by process id
    bool reaper = false;
};

// Never destroyed: the reaper thread may still wait on it while the
// process exits.
Copies& copies_list() {
    static Copies* c = new Copies;
    return *c;
}

// Reaps `pid` if it has ended (or waits for it); true once it is gone.
bool reaped(pid_t pid, bool wait) {
    int status;
    pid_t r;
    do r = ::waitpid(pid, &status, wait ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    return r == pid || (r < 0 && errno == ECHILD);
}

// Closes a reaped copy's descriptor, out of the epoll set first: a child
// being started holds a copy of the descriptor until its exec, and the set
// must not report the ended copy while it does. Under the lock.
void forget(Copies& c, const Copy& e) {
    if (e.pidfd < 0) return;
    if (c.events >= 0) (void)::epoll_ctl(c.events, EPOLL_CTL_DEL, e.pidfd, nullptr);
    ::close(e.pidfd);
}

void reaper_loop() {
    Copies& c = copies_list();
    epoll_event ready[16];
    for (;;) {
        int n = ::epoll_wait(c.events, ready, 16, -1);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(c.mutex);
        for (int i = 0; i < n; i++) {
            // The copy may have been reaped by another thread meanwhile, and
            // its id given to a new copy: reaped only if that one has ended.
            auto pid = static_cast<pid_t>(ready[i].data.u64);
            auto it = std::find_if(c.list.begin(), c.list.end(), [&](const Copy& e) { return e.pid == pid; });
            if (it == c.list.end() || !reaped(it->pid, false)) continue;
            forget(c, *it);
            c.list.erase(it);
        }
    }
}

// A program named without a directory is looked for on the search path, as
// a shell would; the first executable file there, else the name as it is
// (whose start then fails with "No such file or directory"). Done before
// the fork: the child may only make async-signal-safe calls.
std::string on_search_path(const std::string& program) {
    if (program.empty() || program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (;;) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return program;
        dirs.remove_prefix(colon + 1);
    }
}

// `fd` moved to a close-on-exec descriptor numbered 4 or above, so that the
// child's dup2 calls onto 0 to 3 never overwrite one of its sources.
int lift(int fd) {
    if (fd < 0 || fd > 3) return fd;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
    ::close(fd);
    return high;
}

std::vector<std::string> child_environment(const std::shared_ptr<records::Bundle>& bundle, bool forks) {
    std::string format, fonts;
    bool set_format = false;
    if (bundle) {
        if (auto files = bundle->files()) {
            format = files->format_file.string();
            fonts = files->fonts_dir.string();
            set_format = true;
        }
    }
    std::vector<std::string> env;
    // An engine forks a copy of itself at every snapshot, and the fork's
    // cost is in copying its page tables: with its heap on huge pages (where
    // the system has them) there are a 512th as many entries to copy, and a
    // copy's first write still copies only the small page it touches. The
    // allocator takes the setting from its environment only, so it is
    // given here, unless the user's environment settles it already. A child
    // that never forks (a BibTeX run) would only pay for it: the system
    // clears a whole huge page at the first touch of each.
    constexpr std::string_view kTunables = "GLIBC_TUNABLES=", kHugeHeap = "glibc.malloc.hugetlb=1";
    bool tuned = !forks;
    for (char** e = environ; e && *e; e++) {
        std::string_view v(*e);
        if (v.starts_with("MARBLEGAP_FD=")) continue;
        if (set_format && (v.starts_with("EMBERSET_FORMAT=") || v.starts_with("EMBERSET_FONTS="))) continue;
        if (v.starts_with(kTunables) && !tuned) {
            tuned = true;
            std::string t(v);
            if (t.find("glibc.malloc.hugetlb=") == std::string::npos)
                t += (t.size() > kTunables.size() ? ":" : "") + std::string(kHugeHeap);
            env.push_back(std::move(t));
            continue;
        }
        env.emplace_back(v);
    }
    if (!tuned) env.push_back(std::string(kTunables) + std::string(kHugeHeap));
    env.push_back("MARBLEGAP_FD=3");
    if (set_format) {
        env.push_back("EMBERSET_FORMAT=" + format);
        env.push_back("EMBERSET_FONTS=" + fonts);
    }
    return env;
}

// How a child's start went until its program ran: the error of a failed
// exec (or of the wait itself), or no progress before it ran or greeted.
struct Launch {
    int error = 0;
    std::optional<GaveUp> stalled;
};

// Waits until the child `pid` has run its program or failed to. A failure
// before the exec is written to the report pipe `report` before the child
// ends, and the exec closes the pipe; the program, once it runs, greets on
// `channel` (whose end also shows a child that ended). Watching both, and
// the child's progress, no copy of the pipe's write end held elsewhere and
// no child stopped or waiting before its greeting keeps a start waiting for
// ever.
Launch await_launch(pid_t pid, int report, int channel, PatienceBudget* budget) {
    Patience patience(pid, budget);
    for (;;) {
        struct pollfd p[2] = {{report, POLLIN, 0}, {channel, POLLIN, 0}};
        int r = ::poll(p, 2, static_cast<int>(kLookEvery.count()));
        if (r > 0) {
            // A failed exec's error is in the pipe before the child ends, so
            // before the channel shows that end.
            if (!p[0].revents && ::poll(p, 1, 0) <= 0) return {};
            int code = 0;
            ssize_t n;
            do n = ::read(report, &code, sizeof code);
            while (n < 0 && errno == EINTR);
            return {n == static_cast<ssize_t>(sizeof code) ? code : 0, std::nullopt};
        }
        if (r < 0 && errno != EINTR) return {errno, std::nullopt};
        if (r == 0)
            if (auto verdict = patience.verdict()) return {0, std::move(verdict)};
    }
}

// What a child does between its start and its program, all decided
// before it starts: it only reads this.
struct ChildSetup {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* cwd; // none: this process's
    int devnull, err, child_end;
    int report; // the failure goes here, as an errno value
    pid_t parent;
};

// Starts the child: its process id in this process, -1 when it could not
// be made. With vfork, not fork: the child shares this process's memory
// until it executes the program, so starting it copies none of the
// server's page tables (a server holding a document's pages paid
// milliseconds for every engine, BibTeX run and converter it started).
// This thread waits meanwhile; the child changes nothing of ours, and no
// handler of ours can run in it (the server installs none). A function of
// its own, so that nothing of the caller's lives across the vfork.
[[gnu::noinline]] pid_t start_child(const ChildSetup& c) {
    pid_t pid = ::vfork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls until exec.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    auto fail = [&](int code) {
        ssize_t w = ::write(c.report, &code, sizeof code);
        (void)w;
        ::_exit(127);
    };
    if (c.devnull < 0) fail(errno);
    // Its own group, so that the session can end every process of it at
    // once, and death with the server, so that a busy engine never
    // outlives it.
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != c.parent) fail(ESRCH);
    if (::dup2(c.devnull, 0) < 0 || ::dup2(c.devnull, 1) < 0 || ::dup2(c.err, 2) < 0) fail(errno);
    if (c.child_end < 0 || ::dup2(c.child_end, 3) < 0) fail(c.child_end < 0 ? EBADF : errno);
    if (c.cwd && ::chdir(c.cwd) != 0) fail(errno);
    ::execve(c.program, c.argv, c.envp);
    fail(errno);
    return -1;
}

} // namespace

namespace {

Error cannot_start(const fs::path& program, Error why) {
    return why.context("cannot start `" + orvanite::from_utf8_lossy(program.string()) + "`");
}

} // namespace

Expected<Launched> launch(const fs::path& program, const std::shared_ptr<records::Bundle>& bundle, const fs::path& dir,
                          const std::vector<std::string>& args, std::string_view log_var, PatienceBudget* budget) {
    std::string prog = on_search_path(program.string());
    auto failed = [&](Error why) { return cannot_start(program, std::move(why)); };
    auto system_error = [&](const char* what, int code) {
        std::string text = std::strerror(code);
        return failed(what ? Error::from_errno(code, text).context(what) : Error::from_errno(code, text));
    };
    std::string cwd = dir.string();
    std::vector<std::string> argv_s;
    argv_s.push_back(prog);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Of the children, only BibTeX runs never fork.
    bool forks = args.empty() || args.front() != "--bibtex";
    std::vector<std::string> env_s = child_environment(bundle, forks);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int devnull = lift(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int err = -1;
    if (const char* log = std::getenv(std::string(log_var).c_str()))
        err = lift(::open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (err < 0) err = devnull;

    auto close_streams = [&] {
        if (err >= 0 && err != devnull) ::close(err);
        if (devnull >= 0) ::close(devnull);
    };
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        int code = errno;
        close_streams();
        return system_error("socketpair", code);
    }
    int driver_end = sv[0];
    int child_end = lift(sv[1]);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int code = errno;
        close_streams();
        ::close(driver_end);
        if (child_end >= 0) ::close(child_end);
        return system_error(nullptr, code);
    }
    report[1] = lift(report[1]);

    const ChildSetup setup{prog.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
                           devnull, err, child_end, report[1], ::getpid()};
    pid_t pid = start_child(setup);
    int fork_errno = errno;
    // Also from this side: a group kill right after the start must find the
    // group even when the child has not run yet (an error once it has
    // executed the program is harmless: it set its group itself).
    if (pid > 0) (void)::setpgid(pid, pid);
    // The session's own, and so is every copy it forks: prompt.
    if (pid > 0) apply(pid, schedule_for(Role::Session, false));
    ::close(report[1]);
    if (child_end >= 0) ::close(child_end);
    close_streams();
    if (pid < 0) {
        ::close(report[0]);
        ::close(driver_end);
        return system_error(nullptr, fork_errno);
    }
    Launch launch = await_launch(pid, report[0], driver_end, budget);
    ::close(report[0]);
    Launched l{Child(pid), Chan(driver_end), program, std::move(prog)};
    if (launch.error) {
        l.child.kill_and_wait();
        return system_error(nullptr, launch.error);
    }
    if (launch.stalled) {
        l.child.kill_and_wait();
        return failed(Error::io(IoKind::Other, "the child process " + launch.stalled->why).context("engine handshake"));
    }
    return l;
}

Expected<Started> greet(Launched l, PatienceBudget* budget) {
    const fs::path& program = l.program;
    const std::string& prog = l.found_at;
    auto failed = [&](Error why) { return cannot_start(program, std::move(why)); };
    Started s{std::move(l.child), std::move(l.chan)};
    // From here on no read waits for a child that stopped answering either;
    // its patience counts from now, however long it was launched before.
    s.chan.watch(s.child.id(), budget);
    auto greeting = s.chan.take(emberset::engine_greeting.size());
    if (!greeting || *greeting != emberset::engine_greeting) {
        s.child.kill_and_wait();
        Error why = greeting ? Error::msg("it greeted with other bytes") : greeting.error();
        // Most likely an older or newer emberset found first on the search
        // path: where it was found says which one to remove.
        if (auto version = greeting ? emberset::greeting_version(*greeting, emberset::engine_greeting) : std::nullopt)
            why = Error::msg("`" + orvanite::from_utf8_lossy(program.filename().string()) + "` at " +
                             orvanite::from_utf8_lossy(prog) + " speaks engine wire version " + *version +
                             ", this swiftleaf speaks " + std::string(emberset::wire_version));
        return failed(why.context("engine handshake"));
    }
    if (auto r = s.chan.send({emberset::driver_greeting}); !r) {
        s.child.kill_and_wait();
        return failed(r.error().context("handshake"));
    }
    return s;
}

Expected<Started> start(const fs::path& program, const std::shared_ptr<records::Bundle>& bundle, const fs::path& dir,
                        const std::vector<std::string>& args, std::string_view log_var, PatienceBudget* budget) {
    auto launched = launch(program, bundle, dir, args, log_var, budget);
    if (!launched) return launched.error();
    return greet(std::move(*launched), budget);
}

std::vector<PageRange> written_pages(pid_t pid, std::size_t max_pages) {
    constexpr uint64_t kPresent = 1ULL << 63, kExclusive = 1ULL << 56;
    constexpr uint64_t kLargestArea = 4ULL << 30;
    // Entries read at a time: 8 MiB of address space, a few tens of
    // microseconds of the system's work.
    constexpr std::size_t kChunk = 2048;
    // How the system names a shared mapping of no file.
    constexpr std::string_view kSharedZero = "/dev/zero";
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<PageRange> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    if (!maps) return out;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    std::size_t pages = 0;
    std::vector<uint64_t> entries;
    std::string line;
    while (pages < max_pages && std::getline(maps, line)) {
        uint64_t lo = 0, hi = 0;
        char perms[5] = {};
        int path_at = 0;
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s %*s %*s %*s %n", &lo, &hi, perms, &path_at) != 3)
            continue;
        // Writable and private; the kernel's own areas ([vvar] and the like)
        // are never written by the engine. Shared memory of no file (the
        // converter's results that its copies share) is not copied at a
        // fork at all: a copy maps again every page of it that it touches,
        // so the pages the copy maps are the ones to map ahead. A shared
        // file is left alone: writing its pages ahead would dirty the file.
        bool shared =
            perms[3] == 's' && path_at > 0 && std::string_view(line).substr(path_at).starts_with(kSharedZero);
        if (perms[1] != 'w' || (perms[3] != 'p' && !shared) || hi <= lo) continue;
        // Areas this large are reservations, not data the engine wrote
        // (a sanitizer's shadow memory spans terabytes); their page map
        // would take longer to read than the prefault saves.
        if (hi - lo > kLargestArea) continue;
        // The page map is read a bounded piece at a time.
        for (uint64_t from = lo; from < hi && pages < max_pages;) {
            std::size_t want = static_cast<std::size_t>(std::min<uint64_t>((hi - from) / page, kChunk));
            entries.resize(want);
            ssize_t got = ::pread(fd, entries.data(), want * sizeof(uint64_t),
                                  static_cast<off_t>(from / page * sizeof(uint64_t)));
            if (got <= 0) break;
            std::size_t n = static_cast<std::size_t>(got) / sizeof(uint64_t);
            for (std::size_t i = 0; i < n && pages < max_pages; i++) {
                uint64_t wanted = shared ? kPresent : kPresent | kExclusive;
                if ((entries[i] & wanted) != wanted) continue;
                uint64_t at = from + i * page;
                if (!out.empty() && out.back().start + out.back().length == at) out.back().length += page;
                else out.push_back({at, page});
                pages++;
            }
            if (n == 0) break;
            from += n * page;
            // The scan runs beside the driver's thread, which sleeps while
            // a child works and must run the moment the child answers: a
            // scan started on a keystroke's way (it reads a copy that has
            // just finished) would otherwise keep the processor they share
            // for its whole slice, milliseconds, however short the
            // driver's next turn.
            ::sched_yield();
        }
    }
    ::close(fd);
    if (out.size() > emberset::max_prefault_ranges) out.resize(emberset::max_prefault_ranges);
    return out;
}

bool WrittenScan::running() const {
    return scan_.valid() && scan_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool WrittenScan::start(pid_t pid, std::size_t max_pages) {
    if (running()) return false;
    try {
        scan_ = std::async(std::launch::async, [pid, max_pages] { return written_pages(pid, max_pages); });
    } catch (const std::system_error&) {
        return false; // no thread to be had: the pages known before stay in use
    }
    return true;
}

std::optional<std::vector<PageRange>> WrittenScan::take() {
    if (!scan_.valid() || running()) return std::nullopt;
    std::vector<PageRange> pages = scan_.get();
    if (pages.empty()) return std::nullopt;
    return pages;
}

bool end_scan_due(std::optional<std::size_t> scanned_for, std::size_t resumed) {
    return !scanned_for || *scanned_for != resumed;
}

bool scan_due(std::optional<std::size_t> scanned_for, std::size_t resumed, std::size_t since_scan) {
    return end_scan_due(scanned_for, resumed) || since_scan >= kRescanAfter;
}

namespace {

void append_ranges(Message& m, const std::vector<PageRange>& pages) {
    m.u32(static_cast<uint32_t>(pages.size()));
    for (const PageRange& r : pages)
        m.u32(static_cast<uint32_t>(r.start))
            .u32(static_cast<uint32_t>(r.start >> 32))
            .u32(static_cast<uint32_t>(r.length))
            .u32(static_cast<uint32_t>(r.length >> 32));
}

} // namespace

Expected<void> prefault(Chan& copy, const std::vector<PageRange>& pages) {
    if (pages.empty()) return {};
    Message m;
    m.u32(emberset::PREF);
    append_ranges(m, pages);
    return copy.send(m);
}

Expected<void> ask_prefaulted_fork(Chan& snapshot, const std::vector<PageRange>& pages) {
    if (pages.empty()) return snapshot.ask_fork();
    Message m;
    m.u32(emberset::FRKP);
    append_ranges(m, pages);
    return snapshot.send(m);
}

Expected<Chan::Forked> resume(Chan& snapshot, std::optional<Chan::Forked> spare) {
    if (!spare) {
        auto copy = snapshot.fork();
        if (!copy) return copy.error();
        spare.emplace(std::move(*copy));
    }
    Message done;
    done.u32(emberset::DONE);
    if (auto r = spare->chan.send(done); !r) return r.error();
    return std::move(*spare);
}

void adopt(pid_t pid) {
    if (pid <= 0) return;
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) (void)::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    Copies& c = copies_list();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.list.push_back(Copy{pid, ::getpgid(pid), pidfd});
    if (pidfd < 0) return;
    if (!c.reaper) {
        c.events = ::epoll_create1(EPOLL_CLOEXEC);
        if (c.events < 0) return; // copies are then reaped by `reap`
        c.reaper = true;
        std::thread reaper(reaper_loop);
        // Named, so that a debugger's list of threads (and a test) tells it.
        (void)::pthread_setname_np(reaper.native_handle(), "copy reaper");
        reaper.detach();
    }
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.u64 = static_cast<uint64_t>(pid);
    (void)::epoll_ctl(c.events, EPOLL_CTL_ADD, pidfd, &watch);
}

void reap() {
    Copies& c = copies_list();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::erase_if(c.list, [&](const Copy& e) {
        if (!reaped(e.pid, false)) return false;
        forget(c, e);
        return true;
    });
}

void end_group(pid_t group) {
    if (group <= 0) return;
    Copies& c = copies_list();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& e : c.list)
        if (e.group == group) ::kill(e.pid, SIGKILL);
    std::erase_if(c.list, [&](const Copy& e) {
        if (e.group != group) return false;
        (void)reaped(e.pid, true);
        forget(c, e);
        return true;
    });
}

// Once the started child of `group` is reaped: ends and reaps every child
// of ours still in the group.
static void sweep_group(pid_t group) {
    if (group <= 0) return;
    for (;;) {
        int status;
        pid_t r = ::waitpid(-group, &status, WNOHANG);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) return; // no child of ours is left in the group
        // A child of ours still in the group keeps its id from being given
        // to another group, so the whole group can be signalled.
        ::kill(-group, SIGKILL);
        do r = ::waitpid(-group, &status, 0);
        while (r < 0 && errno == EINTR);
    }
}

void end_line(Child& started, pid_t group) {
    end_group(group);
    started.kill_and_wait();
    sweep_group(group);
}

void signal_group(pid_t group) {
    if (group <= 0) return;
    Copies& c = copies_list();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (const auto& e : c.list)
        if (e.group == group) ::kill(e.pid, SIGKILL);
}

std::optional<ProcessStat> process_stat(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // After the command name: the state, then fields 4 to 15, of which
    // minflt (10), majflt (12), utime (14) and stime (15) are kept.
    const char* p = std::strrchr(buf, ')');
    if (!p || p[1] != ' ') return std::nullopt;
    ProcessStat st;
    st.state = p[2];
    p += 3;
    for (int field = 4; field <= 15; field++) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (end == p) return std::nullopt;
        if (field == 10) st.minor_faults = v;
        if (field == 12) st.major_faults = v;
        if (field == 14) st.user_ticks = v;
        if (field == 15) st.system_ticks = v;
        p = end;
    }
    return st;
}

std::size_t copies() {
    Copies& c = copies_list();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.list.size();
}

void kill(pid_t pid) {
    if (pid > 0) ::kill(pid, SIGKILL);
}

bool alive(pid_t pid) {
    if (pid <= 0) return false;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ::kill(pid, 0) == 0; // no /proc: the signal test
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    if (!close || close[1] != ' ') return false;
    return close[2] != 'Z' && close[2] != 'X';
}

void kill_member(pid_t pid, pid_t group) {
    if (pid > 0 && group > 0 && ::getpgid(pid) == group) ::kill(pid, SIGKILL);
}

void kill_group(pid_t group) {
    if (group > 0) ::kill(-group, SIGKILL);
}

bool tracing() {
    static const bool on = std::getenv("SWIFTLEAF_TRACE") != nullptr;
    return on;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace live

} // namespace swiftleaf
