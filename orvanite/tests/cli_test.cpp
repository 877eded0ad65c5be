// End-to-end checks of the `orvanite` program's dispatch.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Runs the program with a shell-quoted argument string; stderr merged or dropped.
Outcome run(const std::string& args, bool merge_stderr) {
    std::string cmd = std::string("'") + ORVANITE_BINARY_DIR + "/orvanite/orvanite' " + args +
                      (merge_stderr ? " 2>&1" : " 2>/dev/null");
    Outcome o{-1, {}};
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return o;
    std::array<char, 512> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
    int raw = ::pclose(p);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return o;
}

} // namespace

TEST(OrvaniteCli, help_lists_every_engine_command) {
    auto o = run("--help", false);
    EXPECT_EQ(o.status, 0);
    for (const char* word : {"-X", "tex", "bibtex", "pdf"}) EXPECT_NE(o.out.find(word), std::string::npos) << word;
}

TEST(OrvaniteCli, unknown_engine_and_bad_usage_exit_2) {
    auto unknown = run("-X nosuch file.tex", true);
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.out.find("unknown command `nosuch`"), std::string::npos) << unknown.out;

    for (const char* args : {"", "compile", "-X"}) {
        auto o = run(args, false);
        EXPECT_EQ(o.status, 2) << args;
        EXPECT_EQ(o.out, "") << "usage goes to stderr";
    }
}
