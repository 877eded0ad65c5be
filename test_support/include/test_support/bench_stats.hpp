// What every benchmark that runs programs reports with: the median of a
// series, the number of rounds an environment variable asks
// for, the machine's load beside each figure, and the environment prefix of
// a program's command line (the TeX data, a cache, a fixed date). Header
// only, and free of the benchmark library, so that any bench can take it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "test_support/shell_quote.hpp"

namespace test_support {

// The date every measured program runs at, so that runs write alike.
inline constexpr const char* kBenchDate = "1781000000";

// The middle value of `v` (the upper of the two middle ones for an even
// count); 0 for none.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The rounds `variable` asks for (at least `least`), else `fallback`.
inline int rounds_from(const char* variable, int fallback, int least = 1) {
    const char* n = std::getenv(variable);
    return n && *n ? std::max(least, std::atoi(n)) : fallback;
}

// The machine's load over the last minute; 0 where it cannot be read.
inline double load_average() {
    double load[1] = {0};
    return ::getloadavg(load, 1) == 1 ? load[0] : 0;
}

// Puts the load beside a benchmark's figures (any state with `counters`).
template <class State> void count_load(State& state) { state.counters["load"] = load_average(); }

// "ORVANITE_BUNDLE_DIR=... ORVANITE_CACHE_DIR=... SOURCE_DATE_EPOCH=... "
// for a shell command line: the TeX data `data`, `cache`, and the fixed
// date.
inline std::string env_prefix(const std::filesystem::path& cache, const std::filesystem::path& data) {
    return "ORVANITE_BUNDLE_DIR=" + shell_quote(data) + " ORVANITE_CACHE_DIR=" + shell_quote(cache) +
           " SOURCE_DATE_EPOCH=" + kBenchDate + " ";
}

// The same over the data ORVANITE_TEXDATA names.
inline std::string env_prefix(const std::filesystem::path& cache) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    return env_prefix(cache, texdata ? texdata : "");
}

// Confines a `perf record --control=fifo:CTL,ACK -D -1` profile to one
// phase of a benchmark's rounds: BENCH_PERF_CTL and BENCH_PERF_ACK name the
// two fifos, BENCH_PERF_PHASE the phase recorded (a bench names its own,
// such as "wait" for the time a request waits for its reply and "pause"
// for the work between replies). `enter(phase)` starts recording when the
// phase is the one asked for and stops it otherwise; without the variables
// it does nothing, so the timings of an ordinary run stay as they are.
class PerfPhases {
public:
    PerfPhases() {
        const char* ctl = std::getenv("BENCH_PERF_CTL");
        const char* ack = std::getenv("BENCH_PERF_ACK");
        const char* phase = std::getenv("BENCH_PERF_PHASE");
        if (!ctl || !ack || !phase) return;
        ctl_ = ::open(ctl, O_WRONLY | O_CLOEXEC);
        ack_ = ::open(ack, O_RDONLY | O_CLOEXEC);
        phase_ = phase;
    }
    ~PerfPhases() {
        enter("");
        if (ctl_ >= 0) ::close(ctl_);
        if (ack_ >= 0) ::close(ack_);
    }
    PerfPhases(const PerfPhases&) = delete;
    PerfPhases& operator=(const PerfPhases&) = delete;

    void enter(const char* phase) {
        if (ctl_ < 0 || ack_ < 0) return;
        bool on = phase_ == phase;
        if (on == on_) return;
        const char* command = on ? "enable\n" : "disable\n";
        if (::write(ctl_, command, std::strlen(command)) < 0) return;
        char ack[8];
        (void)::read(ack_, ack, sizeof ack); // perf answers "ack\n" once the switch is made
        on_ = on;
    }

private:
    int ctl_ = -1, ack_ = -1;
    std::string phase_;
    bool on_ = false;
};

} // namespace test_support
