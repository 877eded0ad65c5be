// What the benchmarks that drive programs share: the build tree whose
// programs they run, medians, and requests to a `swiftleaf serve` child
// timed as an editor sees them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "swiftleaf/service/commands.hpp"
#include "test_support/piped_child.hpp"
#include "test_support/bench_stats.hpp"
#include "test_support/shell_quote.hpp"

namespace swiftleaf_bench {

// The build tree whose swiftleaf/, emberset/, compile/ and orvanite/
// programs are measured: SWIFTLEAF_BENCH_PROGRAMS, else this one, so that
// the same benchmark measures an older build beside this one.
inline std::filesystem::path programs() {
    const char* dir = std::getenv("SWIFTLEAF_BENCH_PROGRAMS");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(ORVANITE_BINARY_DIR);
}

// The environment of the programs measured: the TeX data, a cache in this
// build directory, a fixed date, and the engine and compiler of the same
// build as the server.
inline test_support::PipedChild::Options program_options() {
    const std::filesystem::path bin = ORVANITE_BINARY_DIR;
    test_support::PipedChild::Options o;
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    o.env["ORVANITE_BUNDLE_DIR"] = texdata ? texdata : "";
    o.env["ORVANITE_CACHE_DIR"] = (bin / "bench-cache").string();
    o.env["SOURCE_DATE_EPOCH"] = test_support::kBenchDate;
    o.env["SWIFTLEAF_ENGINE"] = (programs() / "emberset" / "emberset").string();
    o.env["VELOTYPE_ORVANITE_BIN"] = (programs() / "orvanite" / "orvanite").string();
    o.env["SWIFTLEAF_CACHE"] = (bin / "bench-tool-cache").string();
    return o;
}

using test_support::shell_quote;

using test_support::median;

// The value at fraction `f` (0 the least, 1 the greatest) of `v`, by the
// library's ordering (a stray NaN sorts last); 0 for none.
inline double quantile(const std::vector<double>& v, double f) { return v.empty() ? 0 : swiftleaf::quantile(f, v); }

// Sends requests of one main file to a server and waits for each reply.
class TimedRequests {
public:
    using Clock = std::chrono::steady_clock;

    TimedRequests(test_support::PipedChild& server, std::string main) : server_(server), main_(std::move(main)) {}

    // Sends `request` with the next id and the main file; the wall time to
    // its reply in milliseconds, and when it was sent. A reply that does
    // not come or is not "ok" is counted in `refused`.
    std::pair<double, Clock::time_point> ask(nlohmann::json request) {
        request["id"] = ++id_;
        request["main"] = main_;
        auto sent = Clock::now();
        std::optional<std::string> line;
        if (server_.write_line(request.dump())) line = server_.read_line();
        double took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (!line || nlohmann::json::parse(*line).value("ok", false) != true) refused++;
        return {took, sent};
    }

    std::size_t refused = 0;

private:
    test_support::PipedChild& server_;
    std::string main_;
    uint64_t id_ = 0;
};

} // namespace swiftleaf_bench
