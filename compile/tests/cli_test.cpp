// velotype-compile's command line and hand-over to the outside compiler,
// driven as a program with a stand-in compiler that records its arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "orvanite/app_dirs.hpp"
#include "orvanite/xetex_format.hpp"
#include "test_support/temp_dir.hpp"
#include "records/index_names.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::slurp;

// A state file as a compile saves one.
const std::string kStateRecord = "{\"bundle\":\"" + std::string(64, 'c') +
                                 "\",\"input\":\"main.tex\",\"source\":\"Missing\",\"dependencies\":{},"
                                 "\"files\":{}}";

class Handover : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test_support::fresh_dir("velotype-cli");
        fs::create_directories(dir / "out");
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "cache");
        std::ofstream(dir / "main.tex") << "\\documentclass{article}\n\\begin{document}\nHi.\n\\end{document}\n";
        std::ofstream(dir / "state.json") << kStateRecord;
        fs::path fake = dir / "fake-orvanite";
        std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << (dir / "args").string()
                            << "'\nexit 7\n";
        ::chmod(fake.c_str(), 0755);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A cache the compile accepts (fresh lock, an index, no format needed
    // before the attempt fails).
    void make_cache() {
        std::string url =
            "https://bundles.orvanite.invalid/default_bundle_v" + std::to_string(orvanite::kFormatSerial) + ".tar";
        fs::path hashes = dir / "cache" / "bundles" / "hashes";
        fs::create_directories(hashes);
        std::string digest(64, 'c');
        std::ofstream(hashes / orvanite::app_dirs::sanitize(url)) << digest << "\n";
        fs::path lock = hashes / orvanite::app_dirs::sanitize(url);
        lock.replace_extension("lock");
        auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
        std::ofstream(lock) << now << "\n";
        fs::create_directories(dir / "cache" / "bundles" / "data" / digest);
        std::ofstream(dir / "cache" / "bundles" / "data" / (digest + ".index")) << records::IndexNames::header() << "article.cls 1\n";
    }

    struct Result {
        int status;
        std::string out, err;
    };
    Result run(const std::string& args, const std::string& env = "") {
        std::string cmd = "cd '" + dir.string() + "' && XDG_CONFIG_HOME='" + (dir / "config").string() +
                          "' ORVANITE_CACHE_DIR='" + (dir / "cache").string() + "' ORVANITE_BUNDLE_RELAY= " + env +
                          " '" + ORVANITE_BINARY_DIR + "/compile/velotype-compile' " + args + " >out.txt 2>err.txt";
        int raw = std::system(cmd.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "out.txt"), slurp(dir / "err.txt")};
    }

    fs::path dir;
};

TEST_F(Handover, missing_output_directory_is_an_error_not_a_fallback) {
    auto r = run("main.tex --outdir nowhere --state state.json --log-records --orvanite ./fake-orvanite");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("error: Missing output directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find('\0'), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "state.json"));
    EXPECT_FALSE(fs::exists(dir / "args"));
}

TEST_F(Handover, bad_command_line_exits_2) {
    EXPECT_EQ(run("main.tex").status, 2); // --outdir is required
    EXPECT_EQ(run("--outdir out").status, 2);
    EXPECT_EQ(run("--help").status, 0);
}

TEST_F(Handover, unusable_cache_falls_back_without_separator) {
    auto r = run("main.tex --outdir out --state state.json --log-records --orvanite ./fake-orvanite");
    EXPECT_EQ(r.status, 7); // the outside compiler's status
    EXPECT_EQ(slurp(dir / "args"), "-X\ncompile\nmain.tex\n--print\n--keep-intermediates\n--outdir\nout\n");
    EXPECT_EQ(r.out, "note: handing the compile to fake-orvanite: the support-file cache is not ready\n");
    EXPECT_FALSE(fs::exists(dir / "state.json"));
}

// The state path is the author's to name, and a fall back removes there
// only a state file: a file of the author's named by mistake, a link or a
// folder stays as it was.
TEST_F(Handover, a_fall_back_removes_at_the_state_path_only_a_state_file) {
    const fs::path state = dir / "state.json";
    const struct {
        const char* what;
        std::function<void()> put;
        bool removed;
    } cases[] = {
        {"a state file", [] {}, true},
        {"the author's text", [&] { std::ofstream(state) << "\\documentclass{article}\n"; }, false},
        {"a JSON file of another kind", [&] { std::ofstream(state) << "{}"; }, false},
        {"a link to a state file",
         [&] {
             fs::rename(state, dir / "elsewhere.json");
             fs::create_symlink("elsewhere.json", state);
         },
         false},
        {"a folder", [&] {
             fs::remove(state);
             fs::create_directory(state);
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(state);
        fs::remove(dir / "elsewhere.json");
        std::ofstream(state) << kStateRecord;
        c.put();
        auto before = fs::symlink_status(state).type();
        auto r = run("main.tex --outdir out --state state.json --clean --orvanite ./fake-orvanite");
        EXPECT_EQ(r.status, 7);
        if (c.removed) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(state)));
            continue;
        }
        EXPECT_EQ(fs::symlink_status(state).type(), before);
        if (fs::is_regular_file(fs::symlink_status(state))) {
            EXPECT_NE(slurp(state), kStateRecord);
        }
        if (fs::exists(dir / "elsewhere.json")) {
            EXPECT_EQ(slurp(dir / "elsewhere.json"), kStateRecord);
        }
    }
}

// Without --orvanite the compiler comes from the lookup swiftleaf uses,
// whose first place is the setting; the option still wins over it.
TEST_F(Handover, falls_back_to_the_compiler_the_setting_names) {
    auto r = run("main.tex --outdir out", "VELOTYPE_ORVANITE_BIN=./fake-orvanite");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(slurp(dir / "args"), "-X\ncompile\nmain.tex\n--print\n--keep-intermediates\n--outdir\nout\n");
    fs::remove(dir / "args");
    r = run("main.tex --outdir out --orvanite ./fake-orvanite", "VELOTYPE_ORVANITE_BIN=/nonexistent/orvanite");
    EXPECT_EQ(r.status, 7);
    EXPECT_TRUE(fs::exists(dir / "args"));
}

TEST_F(Handover, malformed_build_date_falls_back_with_one_separator) {
    make_cache();
    for (const char* value : {"", "+", "-5", " 12", "12 ", "99999999999999999999"}) {
        fs::remove(dir / "args");
        auto r = run("main.tex --outdir out --log-records --orvanite ./fake-orvanite",
                     std::string("SOURCE_DATE_EPOCH='") + value + "'");
        EXPECT_EQ(r.status, 7) << value;
        // The separator, then the one note that says why.
        EXPECT_EQ(r.out,
                  std::string(1, '\0') +
                      "note: handing the compile to fake-orvanite: SOURCE_DATE_EPOCH is not a number of seconds\n")
            << value;
        EXPECT_TRUE(fs::exists(dir / "args")) << value;
    }
}

// TeX takes the job's name from the main file's name as characters: a name
// that is not UTF-8 text is refused at once with a message naming it, not
// handed to the outside compiler, which could not compile it either.
TEST_F(Handover, a_main_file_name_that_is_not_utf8_is_refused_at_once) {
    make_cache();
    std::ofstream(dir / "caf\xE9.tex") << "\\documentclass{article}\n\\begin{document}\nHi.\n\\end{document}\n";
    auto r = run("'caf\xE9.tex' --outdir out --state state.json --orvanite ./fake-orvanite");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: the main file's name `caf\xEF\xBF\xBD.tex` is not UTF-8 text, which TeX cannot take as a "
                     "job name; rename the file\n");
    EXPECT_FALSE(fs::exists(dir / "args"));
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

} // namespace
