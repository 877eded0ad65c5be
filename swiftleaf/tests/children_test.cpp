// Engine children: starting emberset (and a stand-in script where the child's
// side of the start must be observed), the greeting, reading requests field
// by field, the snapshot handover, and children that die mid-conversation.
#include "swiftleaf/live/chan.hpp"
#include "swiftleaf/live/child.hpp"
#include "swiftleaf/live/handover.hpp"
#include "swiftleaf/live/patience.hpp"
#include "swiftleaf/live/processes.hpp"
#include "swiftleaf/live/schedule.hpp"
#include "swiftleaf/live/written_pages.hpp"
#include "test_support/child_memory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using emberset::Message;
using swiftleaf::Chan;
namespace live = swiftleaf::live;

using namespace swiftleaf_test;

namespace {

fs::path emberset_program() { return fs::path(ORVANITE_BINARY_DIR) / "emberset" / "emberset"; }

// The shell line with which a stand-in engine greets.
const std::string greets = "printf " + std::string(emberset::engine_greeting) + " >&3\n";

// A child that must start: a failure to start ends the test with its reason.
live::Started start(const fs::path& program, const fs::path& dir, const std::vector<std::string>& args,
                    std::string_view log_var, live::PatienceBudget* budget = nullptr) {
    auto s = live::start(program, nullptr, dir, args, log_var, budget);
    if (!s) throw std::runtime_error(s.error().full_message());
    return std::move(*s);
}

class Children : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::fresh_dir("swiftleaf-children");
        ::unsetenv("SWIFTLEAF_PDF_LOG");
        ::unsetenv("SWIFTLEAF_ENGINE_LOG");
    }
    void TearDown() override {
        ::unsetenv("SWIFTLEAF_PDF_LOG");
        fs::remove_all(dir);
    }

    // A converter child that has opened its XDV input and sent its first
    // read of it; the id of that input.
    uint32_t open_xdv(live::Started& c) {
        for (;;) {
            auto tag = c.chan.request();
            if (!tag) {
                ADD_FAILURE() << tag.error().full_message();
                return 0;
            }
            if (*tag == emberset::TOLD) {
                (void)c.chan.report();
                continue;
            }
            EXPECT_TRUE(*tag == emberset::OPRD) << emberset::tag_text(*tag);
            uint32_t id = *c.chan.u32();
            std::string name = *c.chan.cstr();
            EXPECT_EQ(*c.chan.u32(), emberset::OTHR);
            Message m;
            if (name != "swiftleaf.xdv") {
                // The font maps come first; none is needed here.
                EXPECT_TRUE(c.chan.send(m.u32(emberset::PASS)));
                continue;
            }
            EXPECT_TRUE(c.chan.send(m.u32(emberset::OPEN).block("swiftleaf.xdv")));
            auto read = c.chan.request();
            EXPECT_TRUE(read && *read == emberset::READ);
            EXPECT_EQ(*c.chan.u32(), id);
            EXPECT_EQ(*c.chan.u64(), 0u);                      // position
            EXPECT_GE(*c.chan.u32(), emberset::min_read_size); // size
            return id;
        }
    }

    fs::path dir;
};

TEST_F(Children, starts_a_converter_child_and_reads_its_requests) {
    auto c = start(emberset_program(), dir, {"--pdf", "swiftleaf.xdv"}, "SWIFTLEAF_PDF_LOG");
    EXPECT_GT(c.child.id(), 0);
    open_xdv(c);
    // Answering the read with nothing is a broken XDV file: the converter
    // reports its failure and ends normally.
    Message m;
    ASSERT_TRUE(c.chan.send(m.u32(emberset::READ).block("")));
    std::vector<std::pair<uint32_t, std::string>> told;
    for (;;) {
        auto tag = c.chan.request();
        if (!tag) {
            EXPECT_EQ(tag.error().io_kind(), orvanite::IoKind::UnexpectedEof);
            EXPECT_EQ(tag.error().message(), "unexpected end of file");
            break;
        }
        if (*tag == emberset::TOLD) {
            told.push_back(*c.chan.report());
        } else if (*tag == emberset::OPRD || *tag == emberset::OPWR) {
            (void)c.chan.u32();
            (void)c.chan.cstr();
            (void)c.chan.u32();
            Message r;
            ASSERT_TRUE(c.chan.send(r.u32(emberset::PASS)));
        } else if (*tag == emberset::CLOS) {
            (void)c.chan.u32();
            Message r;
            ASSERT_TRUE(c.chan.send(r.u32(emberset::DONE)));
        } else {
            ADD_FAILURE() << "unexpected " << emberset::tag_text(*tag);
            c.child.kill();
            break;
        }
    }
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().first, 2u);
    EXPECT_EQ(told.back().second.rfind("vuredudi failed: ", 0), 0u) << told.back().second;
    EXPECT_EQ(c.child.wait(), 0);
}

TEST_F(Children, writes_child_stderr_to_the_log_variable_file) {
    struct Case {
        const char* value; // nullptr: unset
        bool logged;
    };
    const Case cases[] = {{"log.txt", true}, {nullptr, false}, {"missing/dir/log.txt", false}};
    for (const Case& k : cases) {
        fs::remove(dir / "log.txt");
        if (k.value) ::setenv("SWIFTLEAF_PDF_LOG", (dir / k.value).c_str(), 1);
        else ::unsetenv("SWIFTLEAF_PDF_LOG");
        auto c = start(emberset_program(), dir, {"--pdf", "swiftleaf.xdv"}, "SWIFTLEAF_PDF_LOG");
        auto tag = c.chan.request();
        ASSERT_TRUE(tag && *tag == emberset::OPRD);
        (void)c.chan.u32();
        (void)c.chan.cstr();
        (void)c.chan.u32();
        Message m;
        ASSERT_TRUE(c.chan.send(m.u32(emberset::PASS)));
        // Serve until the converter gives up on the missing input.
        for (;;) {
            auto t = c.chan.request();
            if (!t) break;
            if (*t == emberset::TOLD) (void)c.chan.report();
            else if (*t == emberset::OPRD || *t == emberset::OPWR) {
                (void)c.chan.u32();
                (void)c.chan.cstr();
                (void)c.chan.u32();
                Message r;
                ASSERT_TRUE(c.chan.send(r.u32(emberset::PASS)));
            }
        }
        EXPECT_EQ(c.child.wait(), 0);
        if (k.logged) EXPECT_NE(slurp(dir / "log.txt").find("vuredudi: "), std::string::npos);
        else EXPECT_FALSE(fs::exists(dir / "log.txt"));
    }
}

TEST_F(Children, gives_the_child_descriptor_3_its_environment_and_directory) {
    // A stand-in engine that records what it was given, greets in two pieces
    // and keeps everything the driver sends it.
    fs::path script = dir / "engine.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ echo \"args=$*\"; echo \"fd=$MARBLEGAP_FD\"; echo \"format=$EMBERSET_FORMAT\"; "
                             "echo \"tunables=$GLIBC_TUNABLES\"; echo \"cwd=$(pwd)\"; } > \"$RECORD\"\n"
                             "echo out; echo err >&2\n"
                          << "printf " << emberset::engine_greeting.substr(0, 6) << " >&3\n"
                          << "printf " << emberset::engine_greeting.substr(6) << " >&3\n"
                          << "exec cat <&3 > \"$RECORD.got\"\n";
    ::chmod(script.c_str(), 0755);
    fs::create_directories(dir / "project");
    // The allocator's setting a child gets: its heap on huge pages, added to
    // the user's own settings, unless the user settles that one; a BibTeX
    // run, which never forks, gets the user's own only.
    const struct {
        const char* user; // GLIBC_TUNABLES of our environment; null: unset
        std::string child;
        std::vector<std::string> args = {"--compile", "main.tex"};
    } cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"},
        {nullptr, "", {"--bibtex", "main.aux"}},
        {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2", {"--bibtex", "main.aux"}},
    };
    const char* ours = std::getenv("GLIBC_TUNABLES");
    const std::string saved = ours ? ours : "";
    for (const auto& k : cases) {
        std::string label = (k.user ? k.user : "(unset)") + std::string(" ") + k.args.front();
        if (k.user) ::setenv("GLIBC_TUNABLES", k.user, 1);
        else ::unsetenv("GLIBC_TUNABLES");
        ::setenv("RECORD", (dir / "record").c_str(), 1);
        ::setenv("EMBERSET_FORMAT", "/inherited.fmt", 1);
        ::setenv("SWIFTLEAF_ENGINE_LOG", (dir / "err").c_str(), 1);
        {
            auto c = start(script, dir / "project", k.args, "SWIFTLEAF_ENGINE_LOG");
            ASSERT_TRUE(c.chan.send({"ab", "", "cd"})) << label;
            c.chan = Chan(-1); // the stand-in sees end of file and exits
            EXPECT_EQ(c.child.wait(), 0) << label;
        }
        ::unsetenv("EMBERSET_FORMAT");
        ::unsetenv("RECORD");
        ::unsetenv("SWIFTLEAF_ENGINE_LOG");
        EXPECT_EQ(slurp(dir / "record"), "args=" + k.args[0] + " " + k.args[1] + "\nfd=3\nformat=/inherited.fmt\ntunables=" + k.child +
                                             "\ncwd=" + fs::canonical(dir / "project").string() + "\n")
            << label;
        EXPECT_EQ(slurp(dir / "record.got"), std::string(emberset::driver_greeting) + "abcd") << label;
        EXPECT_EQ(slurp(dir / "err"), "err\n") << label;
    }
    if (ours) ::setenv("GLIBC_TUNABLES", saved.c_str(), 1);
    else ::unsetenv("GLIBC_TUNABLES");
}

// The id and channel arguments of a pending "READ" on `chan`: its file id.
uint32_t repeated_read(Chan& chan) {
    auto tag = chan.request();
    if (!tag || *tag != emberset::READ) {
        ADD_FAILURE() << "expected a repeated READ";
        return 0;
    }
    uint32_t id = *chan.u32();
    (void)chan.u64();
    (void)chan.u32();
    return id;
}

// The parent process id of `pid`, from /proc; -1 when unknown.
pid_t parent_of(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = -1;
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
}

// Whether process `pid` (not necessarily our child) has ended within 10 s:
// a wait on its process descriptor, not a sleep.
bool ends(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    struct pollfd p {
        fd, POLLIN, 0
    };
    int r = ::poll(&p, 1, 10000);
    ::close(fd);
    return r == 1;
}

TEST_F(Children, forks_a_paused_copy_and_resumes_copies_of_it) {
    auto c = start(emberset_program(), dir, {"--pdf", "swiftleaf.xdv"}, "SWIFTLEAF_PDF_LOG");
    uint32_t id = open_xdv(c);
    auto snapshot = c.chan.fork();
    ASSERT_TRUE(snapshot) << snapshot.error().full_message();
    EXPECT_GT(snapshot->pid, 0);
    EXPECT_NE(snapshot->pid, c.child.id());
    EXPECT_EQ(snapshot->generation, 1u);
    // The running engine stays the started child and repeats its read; the
    // copy stays silent until it is resumed.
    EXPECT_EQ(repeated_read(c.chan), id);
    pid_t group = c.child.id();
    EXPECT_EQ(::getpgid(snapshot->pid), group) << "the copy shares the line's group";
    c.child.kill_and_wait();
    // Each resumption runs a copy of the snapshot, one fork deeper, which
    // repeats the read; the snapshot stays paused for the next one, and a
    // spare copy made ahead of time resumes the same way: forked and told
    // its pages, or asked for (faulting the pages in itself) and taken later.
    std::size_t copies = live::copies();
    for (int round = 0; round < 4; round++) {
        std::optional<Chan::Forked> spare;
        if (round == 3) {
            std::vector<live::PageRange> pages = {{0, 4096}, {~0ULL - 4095, 4096}};
            ASSERT_TRUE(live::ask_prefaulted_fork(snapshot->chan, pages));
            auto made = snapshot->chan.take_fork();
            ASSERT_TRUE(made) << made.error().full_message();
            EXPECT_EQ(made->generation, 2u);
            spare.emplace(std::move(*made));
        }
        if (round == 2) {
            auto made = snapshot->chan.fork();
            ASSERT_TRUE(made);
            // Pages to fault in ahead of the resumption: the copy's own
            // stack and addresses it does not map (the null page, the top
            // of the address space) are taken without an answer, and the
            // channel stays in step for the resumption after them.
            std::vector<live::PageRange> pages = {{0, 4096}, {0x7ffffffff000ULL, 4096}, {~0ULL - 4095, 4096}};
            auto mine = live::written_pages(made->pid, 64);
            pages.insert(pages.end(), mine.begin(), mine.end());
            ASSERT_TRUE(live::prefault(made->chan, pages));
            spare.emplace(std::move(*made));
        }
        auto running = live::resume(snapshot->chan, std::move(spare));
        ASSERT_TRUE(running) << running.error().full_message();
        EXPECT_EQ(running->generation, 2u);
        EXPECT_EQ(repeated_read(running->chan), id) << "round " << round;
        // Every copy is the driver's own child, reaped by it.
        EXPECT_EQ(parent_of(running->pid), ::getpid());
        live::kill(running->pid);
        EXPECT_TRUE(ends(running->pid));
        live::reap();
        EXPECT_EQ(live::copies(), copies) << "the ended copy is reaped, the snapshot stays";
        EXPECT_EQ(::waitpid(running->pid, nullptr, WNOHANG), -1);
    }
    // Ending the line's group ends and reaps the snapshot too.
    live::end_group(group);
    EXPECT_EQ(live::copies(), copies - 1);
    EXPECT_EQ(::waitpid(snapshot->pid, nullptr, WNOHANG), -1);
}

// A spare copy asked with no pages named (none are known yet) still maps
// the program's code and constant data while it waits: a fork copies no
// entries of file mappings, so a copy resumed without them faults at each
// code page it runs over. The paused snapshot maps next to none of them.
TEST_F(Children, a_spare_asked_with_no_pages_maps_the_program_files) {
    auto c = start(emberset_program(), dir, {"--pdf", "swiftleaf.xdv"}, "SWIFTLEAF_PDF_LOG");
    uint32_t id = open_xdv(c);
    auto snapshot = c.chan.fork();
    ASSERT_TRUE(snapshot) << snapshot.error().full_message();
    EXPECT_EQ(repeated_read(c.chan), id);
    ASSERT_TRUE(snapshot->chan.ask_fork());
    auto spare = snapshot->chan.take_fork();
    ASSERT_TRUE(spare) << spare.error().full_message();
    auto file_kib = [](pid_t pid) { return test_support::status_kib(pid, "RssFile").value_or(0); };
    const uint64_t paused = file_kib(snapshot->pid);
    EXPECT_TRUE(eventually([&] { return file_kib(spare->pid) > paused + 1024; }, std::chrono::seconds(10)))
        << "the spare maps " << file_kib(spare->pid) << " KiB of files, its snapshot " << paused;
    auto running = live::resume(snapshot->chan, std::move(*spare));
    ASSERT_TRUE(running) << running.error().full_message();
    EXPECT_EQ(repeated_read(running->chan), id);
    pid_t group = c.child.id();
    c.child.kill_and_wait();
    live::kill(running->pid);
    EXPECT_TRUE(ends(running->pid));
    live::end_group(group);
}

// The process descriptors this process holds.
std::set<int> pidfds() {
    std::set<int> out;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]")
            out.insert(std::stoi(e.path().filename().string()));
    }
    return out;
}

// The state letter of thread `tid` of this process; '?' when unknown.
char thread_state(pid_t tid) {
    std::string stat = slurp("/proc/self/task/" + std::to_string(tid) + "/stat");
    auto close = stat.rfind(") ");
    return close == std::string::npos ? '?' : stat[close + 2];
}

// The thread that reaps the copies; -1 when there is none.
pid_t reaper_thread() {
    for (auto& e : fs::directory_iterator("/proc/self/task"))
        if (slurp(e.path() / "comm") == "copy reaper\n") return std::stoi(e.path().filename().string());
    return -1;
}

// A copy reaped by another thread while the reaper waits leaves nothing in
// that wait, even when the wait is begun anew (as after the process was
// stopped and continued) once the copy's descriptor number names another
// file: that file (a starting child's pipe or channel) must close when its
// owner closes it, or the other end waits for ever. A tracer interrupts the
// waiting reaper for the while.
TEST_F(Children, a_reaped_copy_leaves_its_descriptor_number_to_the_next_file) {
    pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        ::setpgid(0, 0);
        for (;;) ::pause();
    }
    ::setpgid(copy, copy);
    std::set<int> before = pidfds();
    live::adopt(copy);
    struct EndCopy {
        pid_t group;
        ~EndCopy() { live::end_group(group); }
    } end_copy{copy};
    std::set<int> added;
    for (int fd : pidfds())
        if (!before.count(fd)) added.insert(fd);
    ASSERT_EQ(added.size(), 1u);
    const int number = *added.begin();
    pid_t reaper = reaper_thread();
    ASSERT_GT(reaper, 0);
    ASSERT_TRUE(eventually([&] { return thread_state(reaper) == 'S'; }));

    int to_tracer[2], from_tracer[2];
    ASSERT_EQ(::pipe2(to_tracer, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_tracer, O_CLOEXEC), 0);
    // Where only ancestors may trace (Yama), the tracer is let in here.
    (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    pid_t tracer = ::fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        ::close(to_tracer[1]);
        ::close(from_tracer[0]);
        char ok = 0;
        int status;
        if (::ptrace(PTRACE_SEIZE, reaper, nullptr, nullptr) == 0 &&
            ::ptrace(PTRACE_INTERRUPT, reaper, nullptr, nullptr) == 0 && ::waitpid(reaper, &status, __WALL) == reaper)
            ok = 1;
        if (::write(from_tracer[1], &ok, 1) != 1 || !ok) ::_exit(1);
        char go;
        (void)!::read(to_tracer[0], &go, 1);
        ::ptrace(PTRACE_DETACH, reaper, nullptr, nullptr);
        ::_exit(0);
    }
    ::close(to_tracer[0]);
    ::close(from_tracer[1]);
    char ok = 0;
    ASSERT_EQ(::read(from_tracer[0], &ok, 1), 1);
    (void)::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    ::close(from_tracer[0]);
    if (!ok) {
        ::close(to_tracer[1]);
        ::waitpid(tracer, nullptr, 0);
        GTEST_SKIP() << "threads cannot be traced here";
    }

    // With the reaper held, the copy is reaped and its number goes to the
    // reading end of a new pipe.
    live::end_group(copy);
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    int reading = ::fcntl(pipe_ends[0], F_DUPFD_CLOEXEC, number + 1);
    int writing = ::fcntl(pipe_ends[1], F_DUPFD_CLOEXEC, number + 1);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ASSERT_EQ(::dup3(reading, number, O_CLOEXEC), number);
    ::close(to_tracer[1]);
    ::waitpid(tracer, nullptr, 0);
    ASSERT_TRUE(eventually([&] { return thread_state(reaper) == 'S'; }));

    // Every reading end closed: the writer sees that no one reads.
    ::close(reading);
    ::close(number);
    struct pollfd p {
        writing, POLLOUT, 0
    };
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_TRUE(p.revents & POLLERR) << "a closed reading end is held open";
    ::close(writing);
}

// The pages a forked copy wrote since the fork are those it maps alone:
// pages it shares with its parent, written or not before the fork, are not.
TEST(WrittenPages, finds_the_pages_a_copy_wrote_since_its_fork) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t kPages = 64;
    void* area = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* bytes = static_cast<volatile char*>(area);
    for (std::size_t i = 0; i < kPages; i++) bytes[i * page] = 1;
    // Shared memory of no file is mapped again, page by page, by a copy
    // that touches it (a fork copies none of its entries): the pages a copy
    // maps are listed, written or only read. A shared file's are not (to
    // write them ahead would dirty the file).
    void* shared = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* common = static_cast<volatile char*>(shared);
    for (std::size_t i = 0; i < kPages; i++) common[i * page] = 1;
    FILE* backing = std::tmpfile();
    ASSERT_NE(backing, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(backing), static_cast<off_t>(kPages * page)), 0);
    void* file = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_SHARED, ::fileno(backing), 0);
    ASSERT_NE(file, MAP_FAILED);
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Pages 8..15 and 40 are copied on write.
        for (std::size_t i = 8; i < 16; i++) bytes[i * page] = 2;
        bytes[40 * page] = 2;
        common[3 * page] = 2;
        char seen = common[20 * page];
        static_cast<volatile char*>(file)[5 * page] = seen;
        char c = 0;
        (void)!::write(ready[1], &c, 1);
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    auto ranges = live::written_pages(child, 4096);
    // Which pages of the area a list names (the parent's own writes since
    // the fork make more of the copy's pages its alone elsewhere).
    auto in_area = [&](const std::vector<live::PageRange>& list, void* of = nullptr) {
        auto lo = reinterpret_cast<uint64_t>(of ? of : area), hi = lo + kPages * page;
        std::vector<int> written(kPages, 0);
        for (const auto& r : list)
            for (uint64_t at = r.start; at < r.start + r.length; at += page)
                if (at >= lo && at < hi) written[(at - lo) / page] = 1;
        return written;
    };
    std::vector<int> expected(kPages, 0);
    for (std::size_t i = 8; i < 16; i++) expected[i] = 1;
    expected[40] = 1;
    EXPECT_EQ(in_area(ranges), expected);
    // A read maps the neighbours the page cache holds as well (the kernel's
    // fault-around, 16 pages by default), so past the pages touched only a
    // page far from both is known to be unmapped.
    auto mapped = in_area(ranges, shared);
    EXPECT_EQ(mapped[3], 1) << "the written page of shared memory";
    EXPECT_EQ(mapped[20], 1) << "the read page of shared memory";
    EXPECT_EQ(mapped[kPages - 1], 0) << "a page of shared memory the copy never touched";
    EXPECT_EQ(in_area(ranges, file), std::vector<int>(kPages, 0)) << "a shared file's pages";
    // Scanned on a thread, the answer is the same once the scan has ended.
    live::WrittenScan scan;
    ASSERT_TRUE(scan.start(child, 4096));
    while (scan.running()) std::this_thread::yield();
    auto scanned = scan.take();
    ASSERT_TRUE(scanned.has_value());
    EXPECT_EQ(in_area(*scanned), expected);
    EXPECT_FALSE(scan.take().has_value()); // taken once
    // The bound on pages holds.
    std::size_t total = 0;
    for (const auto& r : live::written_pages(child, 3)) total += r.length / page;
    EXPECT_LE(total, 3u);
    (void)!::write(hold[1], &c, 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], hold[0], hold[1]}) ::close(fd);
    ::munmap(area, kPages * page);
    ::munmap(shared, kPages * page);
    ::munmap(file, kPages * page);
    std::fclose(backing);
    // A process that is gone has no pages, and a scan of it no answer: the
    // pages known before stay in use.
    EXPECT_TRUE(live::written_pages(child, 4096).empty());
    ASSERT_TRUE(scan.start(child, 4096));
    while (scan.running()) std::this_thread::yield();
    EXPECT_FALSE(scan.take().has_value());
}

// A copy's page map is read again only for a copy of another snapshot, or
// once `swiftleaf::kRescanAfter` copies of the same one have run unread. At
// the end of its pass a copy is read only where no keystroke's copy of the
// same snapshot was: the keystroke's pages are the ones the next keystroke
// writes, however long ago they were read.
TEST(WrittenPages, are_read_again_for_another_snapshot_or_after_a_while) {
    struct Case {
        std::optional<std::size_t> scanned_for;
        std::size_t resumed, since;
        bool due, end_due;
    } cases[] = {
        {std::nullopt, 0, 0, true, true},                  // never read
        {std::nullopt, 7, 99, true, true},                 //
        {7, 7, 0, false, false},                           // the copy after the one read
        {7, 7, swiftleaf::kRescanAfter - 1, false, false}, //
        {7, 7, swiftleaf::kRescanAfter, true, false},      // read again after a while, not at a pass end
        {7, 3, 0, true, true},                             // another snapshot's copy
        {0, 1, 0, true, true},                             //
    };
    for (const Case& c : cases) {
        std::string at = (c.scanned_for ? std::to_string(*c.scanned_for) : "none") + " " + std::to_string(c.resumed) +
                         " " + std::to_string(c.since);
        EXPECT_EQ(live::scan_due(c.scanned_for, c.resumed, c.since), c.due) << at;
        EXPECT_EQ(live::end_scan_due(c.scanned_for, c.resumed), c.end_due) << at;
    }
}

TEST_F(Children, every_process_of_a_line_dies_with_the_server) {
    // A stand-in server: starts a converter, takes a snapshot, resumes a
    // copy of it and reports the three ids. A keeper process holds the
    // running copy's channel open after the server is gone, so that copy
    // could only notice through its parent death signal.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        ::close(report[0]);
        auto c = start(emberset_program(), dir, {"--pdf", "swiftleaf.xdv"}, "SWIFTLEAF_PDF_LOG");
        open_xdv(c);
        auto snapshot = c.chan.fork();
        if (!snapshot) ::_exit(1);
        auto running = live::resume(snapshot->chan);
        if (!running) ::_exit(1);
        pid_t keeper = ::fork();
        if (keeper == 0) {
            ::close(snapshot->chan.fd());
            ::close(c.chan.fd());
            ::close(report[1]);
            for (;;) ::pause();
        }
        pid_t ids[4] = {c.child.id(), snapshot->pid, running->pid, keeper};
        if (::write(report[1], ids, sizeof ids) != static_cast<ssize_t>(sizeof ids)) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t ids[4] = {};
    ASSERT_EQ(::read(report[0], ids, sizeof ids), static_cast<ssize_t>(sizeof ids));
    ::close(report[0]);
    ::kill(server, SIGKILL);
    int status;
    ::waitpid(server, &status, 0);
    EXPECT_TRUE(ends(ids[0])) << "the started child (parent death signal)";
    EXPECT_TRUE(ends(ids[1])) << "the paused snapshot (its channel closed)";
    EXPECT_TRUE(ends(ids[2])) << "the running copy (parent death signal)";
    ::kill(ids[3], SIGKILL);
    EXPECT_TRUE(ends(ids[3]));
}

TEST_F(Children, a_child_killed_mid_conversation_is_an_error) {
    auto c = start(emberset_program(), dir, {"--pdf", "swiftleaf.xdv"}, "SWIFTLEAF_PDF_LOG");
    open_xdv(c);
    c.child.kill();
    auto tag = c.chan.request();
    EXPECT_FALSE(tag);
    // Sends to the dead child fail as errors too, without SIGPIPE.
    bool failed = false;
    std::string big(1 << 20, 'x');
    for (int i = 0; i < 8 && !failed; i++) failed = !c.chan.send({"READ", big});
    EXPECT_TRUE(failed);
    auto fork = c.chan.fork();
    EXPECT_FALSE(fork);
    EXPECT_EQ(c.child.wait(), -1); // ended by the signal
    EXPECT_FALSE(c.child.running());
}

TEST_F(Children, refuses_a_fork_answered_without_chld) {
    fs::path script = dir / "engine.sh";
    // Greets, then answers anything with a message that is not "CHLD".
    std::ofstream(script) << "#!/bin/sh\n"
                          << greets << "head -c 16 <&3 >/dev/null\n"
                          << "printf 'TOLD\\0\\0\\0\\0\\0\\0\\0\\0' >&3\nexec cat <&3 >/dev/null\n";
    ::chmod(script.c_str(), 0755);
    auto c = start(script, dir, {"x"}, "SWIFTLEAF_ENGINE_LOG");
    auto fork = c.chan.fork();
    ASSERT_FALSE(fork);
    EXPECT_EQ(fork.error().message(), "expected CHLD");
}

// A child that cannot be started, or does not greet, is an error that names
// the program and why; the tool goes on. One that stops before it greets is
// given up (and ended), not waited for.
TEST_F(Children, a_child_that_cannot_start_is_an_error_naming_the_program) {
    ::unsetenv("EMBERSET_FORMAT");
    fs::path plain = dir / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::path stops = dir / "stops.sh";
    std::ofstream(stops) << "#!/bin/sh\nkill -STOP $$\n" << greets;
    ::chmod(stops.c_str(), 0755);
    const struct {
        fs::path program;
        std::string reason;
    } cases[] = {
        {emberset_program(), "engine handshake: "}, // no format: it ends before greeting
        {dir / "missing", "No such file or directory"},
        {plain, "Permission denied"},
        {"swiftleaf-no-such-engine", "No such file or directory"}, // not on the search path
        {stops, "engine handshake: the child process stopped answering"},
    };
    for (const auto& c : cases) {
        auto s = live::start(c.program, nullptr, dir, {"main.tex"}, "SWIFTLEAF_ENGINE_LOG", nullptr);
        ASSERT_FALSE(s) << c.program;
        EXPECT_EQ(s.error().full_message().rfind("cannot start `" + c.program.string() + "`: " + c.reason, 0), 0u)
            << s.error().full_message();
    }
}

// A child that is stopped, or asleep waiting to hear from its driver, is not
// answering and is given up on after the patience period; one asleep in the
// system waiting for something else (a lock another process holds, a slow
// file) is waiting, and is given up on only past the wait limit, with what
// it waited for.
TEST_F(Children, a_waiting_child_is_told_from_one_that_stopped_answering) {
    fs::path locked = dir / "locked";
    int lock = ::open(locked.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    fs::path fifo = dir / "slow";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Held open for writing, so that the child's open returns and its read
    // waits for data that never comes.
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::setenv("SWIFTLEAF_WAIT_LIMIT", "0.5", 1);
    // A read waits with the channel's own stop test; a driver that serves
    // a child between stop tests of its own (a BibTeX round) waits alike.
    const struct {
        const char* what;
        std::string script; // after the greeting
        std::string reason;
        bool own_stop_test = false;
    } cases[] = {
        {"stopped", "kill -STOP $$\n", "the child process stopped answering"},
        {"waits for its driver", "exec head -c 1 <&3\n", "the child process stopped answering"},
        {"waits for a lock", "exec flock " + locked.string() + " true\n",
         "the child process waited 0.5 s for a lock on " + locked.string()},
        {"waits for a lock, between stop tests", "exec flock " + locked.string() + " true\n",
         "the child process waited 0.5 s for a lock on " + locked.string(), true},
        {"waits for a slow file", "exec head -c 1 " + fifo.string() + "\n",
         "the child process waited 0.5 s to read " + fifo.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        live::PatienceBudget budget;
        live::PatienceBudget::Request request(budget);
        fs::path script = dir / "engine.sh";
        std::ofstream(script) << "#!/bin/sh\n" << greets << "head -c 12 <&3 >/dev/null\n" << c.script;
        ::chmod(script.c_str(), 0755);
        auto s = start(script, dir, {"main.tex"}, "SWIFTLEAF_ENGINE_LOG", &budget);
        orvanite::Expected<void> got;
        if (c.own_stop_test) {
            int asked = 0;
            auto ready = s.chan.wait_for_input([&] { return ++asked < 0; }, std::chrono::milliseconds(5));
            EXPECT_GT(asked, 0);
            if (ready) got = orvanite::Error::msg("no wait");
            else got = ready.error();
        } else {
            auto taken = s.chan.take(1);
            if (!taken) got = taken.error();
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().full_message(), c.reason);
        ASSERT_TRUE(s.chan.gave_up());
        EXPECT_EQ(s.chan.gave_up()->waited, c.reason.find("waited") != std::string::npos);
    }
    ::unsetenv("SWIFTLEAF_WAIT_LIMIT");
    ::close(writer);
    ::close(lock);
}

// Patience with stopped children is one period per request: once a stopped
// child has used it up, the next one is given up on at its first look while
// the same request's budget is open. Once it has ended, a stopped child has
// a period of its own again, in the next request and in a driver that
// opens none.
TEST_F(Children, patience_with_stopped_children_is_one_period_per_request) {
    fs::path script = dir / "stops.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          << greets << "head -c 12 <&3 >/dev/null\nkill -STOP $$\nexec cat <&3 >/dev/null\n";
    ::chmod(script.c_str(), 0755);
    std::vector<live::Started> children;
    for (int i = 0; i < 3; i++) children.push_back(start(script, dir, {"main.tex"}, "SWIFTLEAF_ENGINE_LOG"));
    auto stopped = [](pid_t pid) {
        std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        auto close = stat.rfind(") ");
        return close != std::string::npos && stat[close + 2] == 'T';
    };
    for (auto& c : children) ASSERT_TRUE(eventually([&] { return stopped(c.child.id()); }));
    live::PatienceBudget budget;
    {
        live::PatienceBudget::Request request(budget);
        live::Patience first(children[0].child.id(), &budget);
        std::optional<live::GaveUp> verdict;
        ASSERT_TRUE(eventually([&] { return (verdict = first.verdict()).has_value(); }));
        EXPECT_EQ(verdict->why, "stopped answering");
        // The same request: the next stopped child at once.
        live::Patience second(children[1].child.id(), &budget);
        verdict = second.verdict();
        ASSERT_TRUE(verdict);
        EXPECT_EQ(verdict->why, "stopped answering");
        EXPECT_TRUE(budget.spent());
        {
            live::PatienceBudget::Request inner(budget);
            EXPECT_FALSE(budget.spent()) << "an inner request";
        }
        EXPECT_TRUE(budget.spent()) << "the outer request again";
    }
    EXPECT_FALSE(budget.spent());
    EXPECT_FALSE(live::Patience(children[2].child.id(), &budget).verdict()) << "no request";
    {
        live::PatienceBudget::Request next(budget);
        EXPECT_FALSE(live::Patience(children[2].child.id(), &budget).verdict()) << "the next request";
    }
    for (auto& c : children) c.child.kill_and_wait();
}

// A driver that waits for a child's answers one by one (each read a new
// wait) looks at the child's progress once a look period at most, not once
// for every wait.
TEST_F(Children, a_child_is_looked_at_once_a_period_however_often_it_is_waited_for) {
    fs::path script = dir / "waits.sh";
    std::ofstream(script) << "#!/bin/sh\n" << greets << "exec cat <&3 >/dev/null\n";
    ::chmod(script.c_str(), 0755);
    auto child = start(script, dir, {}, "SWIFTLEAF_ENGINE_LOG");
    live::Patience waiting(child.child.id());
    auto start_time = std::chrono::steady_clock::now();
    for (int wait = 0; wait < 200; wait++) {
        waiting.restart();
        EXPECT_FALSE(waiting.verdict());
    }
    auto periods = (std::chrono::steady_clock::now() - start_time) / live::kLookEvery;
    EXPECT_LE(waiting.looks(), 1 + static_cast<uint64_t>(periods));
    child.child.kill_and_wait();
}

// A program named without a directory is found on the search path.
TEST_F(Children, starts_a_program_found_on_the_search_path) {
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "greeter") << "#!/bin/sh\n" << greets << "exec cat <&3 >/dev/null\n";
    ::chmod((bin / "greeter").c_str(), 0755);
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    auto s = live::start("greeter", nullptr, dir, {}, "SWIFTLEAF_ENGINE_LOG", nullptr);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(s) << s.error().full_message();
    s->chan = Chan(-1);
    EXPECT_EQ(s->child.wait(), 0);
}

// An engine that greets with another version of the wire is refused with
// both versions and where it was found: an older emberset earlier on the
// search path would misread every message whose layout changed since. A
// greeting that is no engine greeting at all is refused as such.
TEST_F(Children, refuses_an_engine_of_another_wire_version) {
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const std::string other = "cannot start `emberset`: engine handshake: it greeted with other bytes";
    const struct {
        const char* greeting;
        std::string message;
    } cases[] = {
        {"MARBLEGAPC01", "cannot start `emberset`: engine handshake: `emberset` at " + (bin / "emberset").string() +
                             " speaks engine wire version 01, this swiftleaf speaks 02"},
        {"MARBLEGAPC03", "cannot start `emberset`: engine handshake: `emberset` at " + (bin / "emberset").string() +
                             " speaks engine wire version 03, this swiftleaf speaks 02"},
        {"MARBLEGAPS02", other}, // the driver's greeting
        {"MARBLEGAPCv2", other},
        {"HELLO WORLD!", other},
    };
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        std::ofstream(bin / "emberset") << "#!/bin/sh\nprintf '" << c.greeting << "' >&3\nexec cat <&3 >/dev/null\n";
        ::chmod((bin / "emberset").c_str(), 0755);
        auto s = live::start("emberset", nullptr, dir, {"main.tex"}, "SWIFTLEAF_ENGINE_LOG", nullptr);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().full_message(), c.message);
    }
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(Children, dropping_a_child_handle_kills_and_reaps_it) {
    pid_t pid;
    {
        auto c = start(emberset_program(), dir, {"--pdf", "swiftleaf.xdv"}, "SWIFTLEAF_PDF_LOG");
        pid = c.child.id();
        swiftleaf::Child moved = std::move(c.child);
        EXPECT_FALSE(c.child.running());
        EXPECT_EQ(moved.id(), pid);
    }
    // Reaped: the id is no longer our child.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Who asks for prompt wake-ups: the session's processes always (a key
// waits on them and on the relatives whose locks and copies they share),
// the driver's thread only while a key waits, and never what it starts.
TEST(Schedule, of_the_driver_and_the_session) {
    using live::Role;
    struct Case {
        Role role;
        bool key_waits;
        live::Schedule want;
    } cases[] = {
        {Role::Driver, false, {false, true}},
        {Role::Driver, true, {true, true}},
        {Role::Session, false, {true, false}},
        {Role::Session, true, {true, false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(live::schedule_for(c.role, c.key_waits), c.want)
            << "role " << static_cast<int>(c.role) << ", key waits " << c.key_waits;
}

} // namespace
