// The driver's thread beside a page-map scan. A scan of a large copy's page
// map (which pages to fault in ahead of the next keystroke) runs on a
// thread of its own while the driver waits for its children; every answer
// of a child must wake the driver at once, even when both threads share
// one processor. Here a copy with 1 GiB of memory is scanned, repeatedly,
// while the driver's thread, held on the same processor as the scan,
// sends a byte to a helper process on another one and waits for it to
// come back. Counters: that round trip's median and greatest time while a
// scan runs (µs), the round trip with no scan (µs), and one scan's time
// (ms). Needs two processors.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "swiftleaf/live/written_pages.hpp"
#include "test_support/bench_stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kArea = std::size_t(1) << 30;
constexpr std::size_t kScans = 20;

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// A process on processor `cpu` that echoes every byte it reads on `fd`
// until it reads none; `other` is the driver's end.
pid_t start_echo(int fd, int other, int cpu) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(other);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)::sched_setaffinity(0, sizeof set, &set);
    char c;
    while (::read(fd, &c, 1) == 1)
        if (::write(fd, &c, 1) != 1) break;
    ::_exit(0);
}

double round_trip_us(int fd) {
    char c = 1;
    auto t0 = Clock::now();
    if (::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) return -1;
    return us(Clock::now() - t0);
}

void BM_driver_wakes_beside_a_page_scan(benchmark::State& state) {
    cpu_set_t all;
    if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) {
        state.SkipWithError("needs two processors");
        return;
    }
    std::vector<int> cpus;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &all)) cpus.push_back(i);
    // A copy whose page tables span the whole area: every page is written
    // before the fork, and one page in 512 after it.
    auto* area = static_cast<char*>(::mmap(nullptr, kArea, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (area == MAP_FAILED) {
        state.SkipWithError("no memory for the copy");
        return;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < kArea; at += page) area[at] = 1;
    int hold[2];
    if (::pipe(hold) != 0) return state.SkipWithError("pipe");
    pid_t copy = ::fork();
    if (copy == 0) {
        ::close(hold[1]);
        for (std::size_t at = 0; at < kArea; at += 512 * page) area[at] = 2;
        char c;
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::munmap(area, kArea);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return state.SkipWithError("socketpair");
    pid_t echo = start_echo(pair[1], pair[0], cpus[1]);
    // The driver's thread and the scan's (which inherits it) on one processor.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[0], &one);
    (void)::sched_setaffinity(0, sizeof one, &one);
    ::usleep(200000); // the copy writes its pages
    std::vector<double> during, idle, scan_ms;
    for (auto _ : state) {
        for (std::size_t k = 0; k < kScans; k++) {
            idle.push_back(round_trip_us(pair[0]));
            swiftleaf::live::WrittenScan scan;
            auto t0 = Clock::now();
            if (!scan.start(copy, swiftleaf::kPrefaultPages)) continue;
            while (scan.running()) during.push_back(round_trip_us(pair[0]));
            scan_ms.push_back(us(Clock::now() - t0) / 1000);
        }
    }
    (void)::sched_setaffinity(0, sizeof all, &all);
    ::close(pair[0]);
    ::close(hold[1]);
    ::waitpid(echo, nullptr, 0);
    ::waitpid(copy, nullptr, 0);
    ::close(pair[1]);
    ::close(hold[0]);
    state.counters["wake_p50_us"] = test_support::median(during);
    state.counters["wake_max_us"] = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    state.counters["idle_wake_p50_us"] = test_support::median(idle);
    state.counters["scan_ms"] = test_support::median(scan_ms);
}
BENCHMARK(BM_driver_wakes_beside_a_page_scan)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
