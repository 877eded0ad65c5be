// The engine's end of the channel and the snapshot fork.
#include "channel.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emberset/wire.hpp"
#include "orvanite/text.hpp"

namespace emberset {

namespace {

constexpr int kChannelFd = 3;
constexpr std::size_t kCoalesceLimit = 65536;
constexpr std::size_t kReadChunk = 1 << 20;

// Writes not yet sent: one buffer per output, in the order first written.
// An engine writes its log, SyncTeX, auxiliary file and XDV in turns; one
// message per output at each flush, rather than one at each turn, spares
// a keystroke a dozen sends and as many wake-ups of the driver.
//
// Each buffer is laid out as the message that will carry it, its head left
// blank until the send, and a sent buffer is kept for the next output: a
// page's XDV and SyncTeX then travel from the engine's writes to the socket
// without being copied again, or their memory given back and asked for anew.
struct Pending {
    uint32_t id;
    std::vector<uint8_t> wire;
};

// The tag, the zero word, the output's number and the count of its bytes.
constexpr std::size_t kHead = 16;
// Sent buffers kept: the outputs an engine writes in turns, none grown far
// past a send's size by one large write.
constexpr std::size_t kSpares = 8;
constexpr std::size_t kSpareCapacity = 4 * kCoalesceLimit;

struct Chan {
    std::vector<Pending> pending;
    std::vector<std::vector<uint8_t>> spare;
    bool busy = false;
    bool unanswered_writes = false;
};

thread_local Chan t_chan;
thread_local uint32_t t_next_id = 0;

// Exclusive use of the channel for one transaction.
struct Borrow {
    Borrow() {
        if (t_chan.busy) stop("the channel is already in use");
        t_chan.busy = true;
    }
    ~Borrow() { t_chan.busy = false; }
};

// Sends the pieces in order, as one stream of bytes (the pieces are used up).
void write_parts(iovec* parts, std::size_t count) {
    std::size_t first = 0;
    while (first < count) {
        msghdr h{};
        h.msg_iov = parts + first;
        h.msg_iovlen = std::min<std::size_t>(count - first, IOV_MAX);
        ssize_t w = ::sendmsg(kChannelFd, &h, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) gone();
        auto left = static_cast<std::size_t>(w);
        while (first < count && left >= parts[first].iov_len) left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
}

void write_all(const void* data, std::size_t n) {
    iovec one{const_cast<void*>(data), n};
    write_parts(&one, 1);
}

void read_exact(void* data, std::size_t n) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        ssize_t r = ::read(kChannelFd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) gone();
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

uint32_t read_u32() {
    uint8_t b[4];
    read_exact(b, 4);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

uint64_t read_u64() {
    uint64_t low = read_u32();
    return low | static_cast<uint64_t>(read_u32()) << 32;
}

uint32_t reply_word() {
    uint32_t w;
    do w = read_u32();
    while (w == FLSH);
    return w;
}

// A block of n announced bytes. The buffer grows with what has arrived,
// not with what was announced: a count of 512 MiB before a closed channel
// costs a chunk, not 512 MiB.
std::string read_bytes(uint32_t n) {
    std::string s;
    while (s.size() < n) {
        std::size_t have = s.size();
        std::size_t step = std::min<std::size_t>(n - have, std::max<std::size_t>(kReadChunk, have));
        s.resize(have + step);
        read_exact(s.data() + have, step);
    }
    return s;
}

// Sends the pending writes, and then `last` (a whole message) if there is
// one. Unanswered writes go in one send with what follows them: the driver
// reads the messages in order whatever pieces they come in, and one send in
// place of one per output spares a pass hundreds of sends and as many
// wake-ups of the driver. Answered ones are sent one by one, each waited for.
void send_pending(const std::vector<uint8_t>* last) {
    std::vector<Pending> writes = std::move(t_chan.pending);
    t_chan.pending.clear();
    std::vector<iovec> parts;
    for (Pending& w : writes) {
        Message head;
        head.u32(t_chan.unanswered_writes ? WRIT : APND).u32(0).u32(w.id);
        head.u32(static_cast<uint32_t>(w.wire.size() - kHead));
        std::copy(head.bytes.begin(), head.bytes.end(), w.wire.begin());
        if (t_chan.unanswered_writes) {
            parts.push_back(iovec{w.wire.data(), w.wire.size()});
            continue;
        }
        write_all(w.wire.data(), w.wire.size());
        reply_word();
    }
    if (last != nullptr) parts.push_back(iovec{const_cast<uint8_t*>(last->data()), last->size()});
    write_parts(parts.data(), parts.size());
    for (Pending& w : writes)
        if (t_chan.spare.size() < kSpares && w.wire.capacity() <= kSpareCapacity) {
            w.wire.clear();
            t_chan.spare.push_back(std::move(w.wire));
        }
    writes.clear();
    t_chan.pending.swap(writes);
}

void flush_locked() { send_pending(nullptr); }

// Sends a request, with the unanswered writes before it.
void send_message(uint32_t t, const Message& payload) {
    Message head;
    head.u32(t).u32(0);
    std::vector<uint8_t> message = std::move(head.bytes);
    message.insert(message.end(), payload.bytes.begin(), payload.bytes.end());
    send_pending(&message);
}

} // namespace

void gone() { ::_exit(0); }

void stop(const std::string& message) {
    std::fprintf(stderr, "emberset: %s\n", message.c_str());
    ::_exit(101);
}

bool profiling_on() {
    static const bool on = std::getenv("EMBERSET_PROFILE") != nullptr;
    return on;
}

IoProfile& io_profile() {
    static thread_local IoProfile p;
    return p;
}

void greet() {
    Borrow b;
    write_all(engine_greeting.data(), engine_greeting.size());
    char answer[driver_greeting.size()];
    read_exact(answer, sizeof answer);
    std::string_view got(answer, sizeof answer);
    if (got == driver_greeting) return;
    if (auto version = greeting_version(got, driver_greeting))
        stop("driver handshake: the driver speaks wire version " + *version + ", this engine " +
             std::string(wire_version));
    stop("driver handshake");
}

uint32_t next_id() { return ++t_next_id; }

std::optional<Opened> open_file(bool for_write, std::string_view name) {
    Borrow b;
    uint32_t id = next_id();
    Message m;
    m.u32(id).name(name).u32(OTHR);
    send_message(for_write ? OPWR : OPRD, m);
    if (reply_word() != OPEN) return std::nullopt;
    std::string text = orvanite::from_utf8_lossy(read_bytes(read_u32()));
    Opened o{id, std::nullopt};
    if (text.size() >= 5 && text.compare(0, 5, "file:") == 0) o.local_path = text.substr(5);
    return o;
}

ReadAnswer read_request(uint32_t id, uint64_t position, uint32_t size) {
    Borrow b;
    Message m;
    m.u32(id).u64(position).u32(size);
    send_message(READ, m);
    uint32_t w = reply_word();
    if (w == READ) return {ReadAnswer::Kind::Data, read_bytes(read_u32()), {}};
    if (w == FORK) return {ReadAnswer::Kind::Fork, {}, {}};
    if (w == KNOW) {
        ReadAnswer a{ReadAnswer::Kind::Known, {}, {}};
        uint32_t count = read_u32();
        for (uint32_t i = 0; i < count; i++) {
            std::string name = orvanite::from_utf8_lossy(read_bytes(read_u32()));
            std::string path = orvanite::from_utf8_lossy(read_bytes(read_u32()));
            a.known.push_back({std::move(name), std::move(path)});
        }
        return a;
    }
    stop("driver sent " + tag_text(w));
}

uint64_t size_of(uint32_t id) {
    Borrow b;
    Message m;
    m.u32(id);
    send_message(SIZE, m);
    reply_word();
    return read_u64();
}

int64_t mtime_of(uint32_t id) {
    Borrow b;
    Message m;
    m.u32(id);
    send_message(MTIM, m);
    reply_word();
    return static_cast<int64_t>(static_cast<uint64_t>(read_u32()));
}

void close_file(uint32_t id) {
    Borrow b;
    Message m;
    m.u32(id);
    send_message(CLOS, m);
    reply_word();
}

void append(uint32_t id, std::string_view bytes) {
    Borrow b;
    auto it = std::find_if(t_chan.pending.begin(), t_chan.pending.end(), [id](const Pending& p) { return p.id == id; });
    if (it != t_chan.pending.end() && it->wire.size() - kHead > kCoalesceLimit) {
        flush_locked();
        it = t_chan.pending.end();
    }
    if (it == t_chan.pending.end()) {
        std::vector<uint8_t> wire;
        if (!t_chan.spare.empty()) {
            wire = std::move(t_chan.spare.back());
            t_chan.spare.pop_back();
        }
        wire.resize(kHead);
        t_chan.pending.push_back(Pending{id, std::move(wire)});
        it = t_chan.pending.end() - 1;
    }
    it->wire.insert(it->wire.end(), bytes.begin(), bytes.end());
}

void flush() {
    Borrow b;
    flush_locked();
}

void unanswered_writes() { t_chan.unanswered_writes = true; }

std::optional<bool> end_pass(bool ok, uint64_t carried) {
    Borrow b;
    Message m;
    m.u32(ok ? 1 : 0).u64(carried);
    send_message(ENDP, m);
    if (reply_word() != RERN) return std::nullopt;
    return read_u32() != 0;
}

void told(uint32_t kind, std::string_view text) {
    Borrow b;
    Message m;
    m.u32(kind).block(text);
    send_message(TOLD, m);
}

namespace {

// Forks since this process's program started: the depth of its copy-on-write
// ancestry, which the driver keeps bounded.
uint32_t t_generation = 0;

// Makes a paused copy of this process, on a new channel whose other end
// goes to the driver with "CHLD". True in the copy, false in this process,
// which goes on with what it was doing.
//
// The copy is made a child of this process's parent (the driver), not of
// this process: the driver reaps every engine process it ends, none is left
// behind as a zombie waiting for init, and ending a running engine never
// orphans the snapshots it took. Every copy dies with the driver (parent
// death signal), even one busy in a computation that never reads its
// channel.
bool copy_process() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    pid_t driver = ::getppid();
    pid_t self = ::getpid();
    auto child = static_cast<pid_t>(::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (child < 0 && errno == EINVAL) {
        // Not allowed (a namespace's init): an ordinary child.
        driver = self;
        child = ::fork();
    }
    if (child < 0) stop("fork");
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != driver) ::_exit(0);
        t_generation++;
        io_profile() = IoProfile{};
        ::dup2(pair[1], kChannelFd);
        ::close(pair[0]);
        ::close(pair[1]);
        return true;
    }
    Message m;
    m.u32(CHLD).u32(0).u32(static_cast<uint32_t>(child)).u32(t_generation + 1);
    struct iovec iov {
        m.bytes.data(), m.bytes.size()
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pair[0], sizeof(int));
    ssize_t sent;
    do sent = ::sendmsg(kChannelFd, &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(m.bytes.size())) stop("send CHLD");
    ::close(pair[1]);
    if (reply_word() != RCVD) stop("driver has the child's socket");
    ::close(pair[0]);
    return false;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// "PREF": page ranges (start and length, a u64 each) the copy
// will most likely write once resumed. Faulting them in now, while the
// driver is idle, takes the copy-on-write faults off the next keystroke.
// Addresses that are not mapped here, or a kernel without the advice,
// simply leave the pages to be faulted later.
struct PageRun {
    uint64_t start;
    uint64_t length;
};

std::vector<PageRun> read_page_runs() {
    uint32_t count = read_u32();
    std::vector<PageRun> runs;
    runs.reserve(std::min(count, max_prefault_ranges));
    for (uint32_t i = 0; i < count; i++) {
        uint64_t start = read_u64();
        uint64_t length = read_u64();
        // Past the bound the ranges are read, to keep the channel in step, and skipped.
        if (i < max_prefault_ranges) runs.push_back(PageRun{start, length});
    }
    return runs;
}

// Pages faulted in between two looks at the channel: a few tens of
// microseconds of work, so that a message arriving meanwhile waits no
// longer than that.
constexpr uint64_t kPopulateStep = 64 << 12;

bool message_waiting() {
    struct pollfd p {
        kChannelFd, POLLIN, 0
    };
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// Faults the runs in a step at a time and gives up as soon as the driver
// has sent something: the prefault only saves the next resumption its
// faults, and a resumption asked for meanwhile must not wait on it (the
// pages not reached yet are faulted as the engine touches them). False
// when it gave up.
bool populate(const std::vector<PageRun>& runs, int advice = MADV_POPULATE_WRITE) {
    for (const PageRun& r : runs)
        for (uint64_t at = r.start, end = r.start + r.length; at < end; at += kPopulateStep) {
            if (message_waiting()) return false;
            (void)::madvise(reinterpret_cast<void*>(static_cast<uintptr_t>(at)),
                            static_cast<std::size_t>(std::min(kPopulateStep, end - at)), advice);
        }
    return true;
}

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// The program's code and read-only data, mapped from its files. A forked
// copy inherits no page-table entries of such mappings (the system maps
// them again on first touch), so it faulted at nearly every code page and
// constant table it ran over, a third of a millisecond per keystroke in
// each engine; a spare maps them while it waits. A file mapping this large
// is a data file (ICU's tables) of which a keystroke reads a few pages:
// mapping all of it would cost more than the faults it saves. Found once,
// before the first copy.
constexpr unsigned long long kLargestFileRun = 8ULL << 20;

std::vector<PageRun> find_file_runs() {
    std::vector<PageRun> runs;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return runs;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long long start = 0, end = 0;
        char perms[8] = {};
        char path[4096] = {};
        if (std::sscanf(line, "%llx-%llx %7s %*s %*s %*s %4095s", &start, &end, perms, path) < 4) continue;
        if (perms[0] != 'r' || perms[1] == 'w' || path[0] != '/' || end <= start) continue;
        if (perms[2] != 'x' && end - start > kLargestFileRun) continue;
        runs.push_back(PageRun{start, end - start});
    }
    std::fclose(maps);
    return runs;
}

const std::vector<PageRun>& file_runs() {
    static const std::vector<PageRun> runs = find_file_runs();
    return runs;
}

// A paused copy: waits on its channel. "FORK" makes another paused copy of
// it (a spare for the next resumption), which maps the program's files
// before it waits; "FRKP" does the same and the new copy faults in the
// pages named with it first, so the driver need not wait for either;
// "PREF" faults in pages; "DONE" resumes it as the running engine.
void pause_as_snapshot() {
    for (;;) {
        uint32_t w = reply_word();
        if (w == FORK) {
            if (copy_process()) (void)populate(file_runs(), MADV_POPULATE_READ);
            continue;
        }
        if (w == FRKP) {
            std::vector<PageRun> runs = read_page_runs();
            if (copy_process() && populate(runs)) (void)populate(file_runs(), MADV_POPULATE_READ);
            continue;
        }
        if (w == PREF) {
            (void)populate(read_page_runs());
            continue;
        }
        if (w == DONE) return;
        stop("driver resumes a snapshot with DONE");
    }
}

} // namespace

namespace {
void (*t_before_fork)() = nullptr;
} // namespace

void before_fork(void (*hook)()) { t_before_fork = hook; }

void fork_snapshot() {
    (void)file_runs(); // found here, so that every copy has them
    if (t_before_fork) t_before_fork();
    if (copy_process()) pause_as_snapshot();
}

} // namespace emberset
