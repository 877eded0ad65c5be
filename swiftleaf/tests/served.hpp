// `swiftleaf serve` as the served tests drive it: the program with pipes on
// its standard input and output, and the bundle cache its sessions read,
// filled once from the TeX data for every suite that serves a real document.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support.hpp"
#include "test_support/piped_child.hpp"

namespace swiftleaf_test {

inline std::string bin() { return ORVANITE_BINARY_DIR; }

// A shell command's standard output with its standard error.
inline Shell sh(const std::string& cmd) { return run_shell(cmd + " 2>&1"); }

// `swiftleaf serve` with pipes on its standard input and output.
struct Served {
    test_support::PipedChild child;
    pid_t pid; // -1 once finished

    // The outside compiler and the engine are found as an installation
    // finds them unless a test names them.
    Served(const std::map<std::string, std::string>& env, const fs::path& err)
        : child(bin() + "/swiftleaf/swiftleaf", {"serve"}, {env, {"VELOTYPE_ORVANITE_BIN", "SWIFTLEAF_ENGINE"}, err}),
          pid(child.pid()) {
        EXPECT_GT(pid, 0);
    }
    // The same under a limit on its address space, in MiB, set by the
    // shell that becomes the server.
    Served(const std::map<std::string, std::string>& env, const fs::path& err, int address_mib)
        : child("/bin/sh",
                {"-c", "ulimit -v " + std::to_string(address_mib << 10) + " && exec \"$0\" serve",
                 bin() + "/swiftleaf/swiftleaf"},
                {env, {"VELOTYPE_ORVANITE_BIN", "SWIFTLEAF_ENGINE"}, err}),
          pid(child.pid()) {
        EXPECT_GT(pid, 0);
    }
    void send(const std::string& line) { ASSERT_TRUE(child.write_line(line)); }
    void send(const char* line) { send(std::string(line)); }
    void send(const nlohmann::json& j) { send(j.dump()); }
    // The next reply line; empty at the end of the output.
    std::string line() { return child.read_line().value_or(""); }
    nlohmann::json reply() {
        std::string l = line();
        EXPECT_FALSE(l.empty());
        return l.empty() ? nlohmann::json() : nlohmann::json::parse(l);
    }
    // The next reply if it comes within `limit` (a generous bound: a
    // server that hangs must fail the test rather than hold it).
    nlohmann::json reply_within(std::chrono::seconds limit) {
        std::string l = child.read_line(limit).value_or("");
        EXPECT_FALSE(l.empty()) << "no reply within " << limit.count() << " s";
        return l.empty() ? nlohmann::json() : nlohmann::json::parse(l);
    }
    // Closes the input; the exit status once the server has ended.
    int finish() {
        pid = -1;
        return child.finish();
    }
};

// The fixed time every served test compiles at, so that a page never
// differs by its date.
inline const char kSourceDateEpoch[] = "1767225600";

// The bundle cache of the served tests, in the build tree.
inline fs::path serve_cache() { return fs::path(bin()) / "serve-cache"; }

// Fills the cache from the TeX data in `texdata` (the bundle's files and the
// prepared LaTeX format) by compiling `document` with the Orvanite compiler
// in `fill`, which it removes; test processes run in parallel, so one of
// them makes the format while the others wait for it. What the compiler
// said, with its status.
inline Shell fill_serve_cache(const fs::path& texdata, const fs::path& fill, const std::string& document) {
    fs::path cache = serve_cache();
    fs::create_directories(fill / "config");
    std::ofstream(fill / "main.tex") << document;
    std::string env = "ORVANITE_BUNDLE_DIR=" + shell_quote(texdata) + " ORVANITE_CACHE_DIR=" + shell_quote(cache) +
                      " XDG_CONFIG_HOME=" + shell_quote(fill / "config") + " SOURCE_DATE_EPOCH=" + kSourceDateEpoch +
                      " ";
    fs::create_directories(cache);
    Shell filled{-1, "cannot open " + (cache / "fill.lock").string()};
    int lock = ::open((cache / "fill.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) {
        ::flock(lock, LOCK_EX);
        filled = sh("cd " + shell_quote(fill) + " && " + env + shell_quote(bin() + "/orvanite/orvanite") +
                    " -X compile main.tex --outdir out");
        ::close(lock);
    }
    fs::remove_all(fill);
    return filled;
}

// The environment of a server over that cache, its configuration and tool
// cache in `work`, with the engine and the compiler of the build tree.
inline std::map<std::string, std::string> served_env(const fs::path& texdata, const fs::path& work) {
    return {{"ORVANITE_BUNDLE_DIR", texdata.string()},
            {"ORVANITE_CACHE_DIR", serve_cache().string()},
            {"XDG_CONFIG_HOME", (work / "config").string()},
            {"SWIFTLEAF_CACHE", (work / "tool").string()},
            {"VELOTYPE_ORVANITE_BIN", bin() + "/orvanite/orvanite"},
            {"SWIFTLEAF_ENGINE", bin() + "/emberset/emberset"},
            {"SOURCE_DATE_EPOCH", kSourceDateEpoch}};
}

// The pages of a PDF drawn as grey pixels, one image per page: a glyph
// placed a point off shows.
inline std::vector<std::string> drawn_pages(const std::string& pdf, const fs::path& dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(sh("pdftoppm -r 72 -gray " + shell_quote(pdf) + " " + shell_quote(dir / "p")).status, 0);
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> pages;
    for (const auto& f : files) pages.push_back(slurp(f));
    return pages;
}

// The text pdftotext reads of a PDF, with what it said: every page, or the
// 1-based page `page` alone.
inline std::string pdf_text(const std::string& pdf, std::optional<std::size_t> page = std::nullopt) {
    std::string pages = page ? "-f " + std::to_string(*page) + " -l " + std::to_string(*page) + " " : "";
    return sh("pdftotext " + pages + shell_quote(pdf) + " -").out;
}

// Reaps every child of this process until none is left: what a server left
// behind comes to a test that is its descendants' subreaper (a process that
// never ends keeps this waiting).
inline void reap_children() {
    for (;;) {
        int status = 0;
        if (::waitpid(-1, &status, 0) < 0 && errno != EINTR) break;
    }
}

} // namespace swiftleaf_test
