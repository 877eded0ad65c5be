/* End-to-end harness for the TeX engine tests: writes a small .tex program
 * into a fresh directory, runs `orvanite -X tex` on it (INITEX by default, or
 * with a format), and hands back the exit status, the terminal output, the
 * standard error and the transcript. Every engine test file may use it. */
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "test_support/shell_quote.hpp"

namespace ovtest {

struct TexRun {
    int exit_code = -1;
    std::string out;           // terminal output (standard output)
    std::string err;           // standard error
    std::string log;           // the transcript JOB.log, empty when none was written
    std::filesystem::path dir; // the run's directory (input and outputs)
};

struct TexOptions {
    bool ini = true;
    std::string job = "job";             // the input file is JOB.tex
    std::string format;                  // --format FILE (a path) when not empty
    std::vector<std::string> extra_args; // e.g. --halt-on-error
    std::filesystem::path dir;           // reuse this directory when set
};

inline std::string read_file(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A new run directory of this process's own, named by mkdtemp so that one
// another account left under the same name (a run as root, then one as an
// ordinary user) is never in the way; every one is removed when the
// process ends.
inline std::filesystem::path fresh_dir()
{
    static struct Made {
        std::vector<std::filesystem::path> dirs;
        ~Made()
        {
            std::error_code ec;
            for (const auto &d : dirs)
                std::filesystem::remove_all(d, ec);
        }
    } made;
    std::string name = (std::filesystem::temp_directory_path() / "ovtex-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr)
        throw std::filesystem::filesystem_error("cannot make a run directory", name,
                                                std::error_code(errno, std::generic_category()));
    made.dirs.emplace_back(name);
    return name;
}

inline std::string orvanite_program() { return std::string(ORVANITE_BINARY_DIR) + "/orvanite/orvanite"; }

using test_support::shell_quote;

// Runs one pass over `source` (written as JOB.tex in the run directory).
inline TexRun run_tex(const std::string &source, const TexOptions &opt = {})
{
    TexRun r;
    r.dir = opt.dir.empty() ? fresh_dir() : opt.dir;
    {
        std::ofstream f(r.dir / (opt.job + ".tex"), std::ios::binary);
        f << source;
    }
    std::string cmd =
        "cd " + shell_quote(r.dir.string()) + " && SOURCE_DATE_EPOCH=0 " + shell_quote(orvanite_program()) + " -X tex";
    if (opt.ini)
        cmd += " --ini";
    if (!opt.format.empty())
        cmd += " --format " + shell_quote(opt.format);
    // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    for (auto &a : opt.extra_args)
        cmd += " " + shell_quote(a);
#pragma GCC diagnostic pop
    cmd += " --outdir " + shell_quote(r.dir.string()) + " " + shell_quote(opt.job + ".tex");
    cmd += " </dev/null >" + shell_quote((r.dir / "stdout.txt").string()) + " 2>" +
           shell_quote((r.dir / "stderr.txt").string());
    int status = std::system(cmd.c_str());
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(r.dir / "stdout.txt");
    r.err = read_file(r.dir / "stderr.txt");
    if (std::filesystem::exists(r.dir / (opt.job + ".log")))
        r.log = read_file(r.dir / (opt.job + ".log"));
    return r;
}

// The transcript with line breaks removed, so that a \message that the
// printer wrapped at the line width can still be found as one piece.
inline std::string unwrapped(const std::string &log)
{
    std::string s;
    for (char c : log)
        if (c != '\n')
            s += c;
    return s;
}

// One line of a table of small programs: `setup` runs first, then `expr` is
// expanded inside \message{[name:...]} and the transcript must show
// [name:expect].
struct MessageCase {
    const char *name;
    const char *setup;
    const char *expr;
    const char *expect;
};

// Runs a whole table in one INITEX run after `preamble` and checks every
// case, that no error was reported and that the run ended spotless.
template <std::size_t N>
inline void expect_messages(const char *preamble, const MessageCase (&cases)[N])
{
    std::string src = preamble;
    for (const auto &c : cases)
        src += std::string(c.setup) + "\\message{[" + c.name + ":" + c.expr + "]}\n";
    src += "\\end\n";
    auto r = run_tex(src);
    ASSERT_FALSE(r.log.empty()) << r.out << r.err;
    std::string log = unwrapped(r.log);
    for (const auto &c : cases) {
        std::string want = std::string("[") + c.name + ":" + c.expect + "]";
        EXPECT_NE(log.find(want), std::string::npos) << "case " << c.name << " wants " << want;
    }
    EXPECT_EQ(log.find("! "), std::string::npos) << r.log;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

} // namespace ovtest
