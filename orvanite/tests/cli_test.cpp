// End-to-end checks of the `orvanite` program's dispatch.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../orvanite_engine_vuredudi/tests/xdv_builder.hpp"

namespace {

// The `status` field is the program's exit code, or -1 when the pipe could not be opened or the
// program did not exit normally, so neither case can pass for an expected 0 or 2.
struct Outcome {
    int status;
    std::string out;
};

// Runs the program with a shell-quoted argument string; stderr merged or dropped.
Outcome run(const std::string& args, bool merge_stderr) {
    // Only the program's path is quoted here. `args` reaches the shell as it stands, so callers
    // put their own single quotes around paths. The pipe carries stdout alone, hence `2>&1` where
    // a test wants to read the messages.
    std::string cmd = std::string("'") + ORVANITE_BINARY_DIR + "/orvanite/orvanite' " + args +
                      (merge_stderr ? " 2>&1" : " 2>/dev/null");
    Outcome o{-1, {}};
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return o;
    std::array<char, 512> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) o.out.append(buf.data(), n);
    // The loop above has read to end of file, so the program is not left blocked on a full pipe
    // while `pclose` waits for it. The result is a wait status, not an exit code, and has to be
    // decoded.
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
        // With stderr dropped, `out` holds stdout alone, so any usage text printed there would
        // make the comparison with "" fail.
        auto o = run(args, false);
        EXPECT_EQ(o.status, 2) << args;
        EXPECT_EQ(o.out, "") << "usage goes to stderr";
    }
}

TEST(OrvaniteCli, a_failed_conversion_leaves_no_pdf_and_keeps_an_earlier_one) {
    namespace fs = std::filesystem;
    // `mkdtemp` replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/ovcli-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    // A page that selects a font no directory has: the conversion fails
    // after the PDF was opened.
    xdvtest::XdvBuilder b;
    b.define_tfm_font(7, "cmr10");
    b.bop().fnt(7).set_char('A').eop();
    auto xdv = b.finish();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the program is started.
    std::ofstream(dir / "bad.xdv", std::ios::binary).write(reinterpret_cast<const char*>(xdv.data()), xdv.size());
    std::string args = "-X pdf '" + (dir / "bad.xdv").string() + "'";
    auto first = run(args, true);
    EXPECT_NE(first.status, 0) << first.out;
    EXPECT_FALSE(fs::exists(dir / "bad.pdf")) << first.out;

    // The second run starts with a PDF already in place; its exact bytes show whether the failed
    // run touched it.
    std::ofstream(dir / "bad.pdf", std::ios::binary) << "earlier";
    auto second = run(args, true);
    EXPECT_NE(second.status, 0) << second.out;
    std::ifstream in(dir / "bad.pdf", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "earlier");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
    // The two are `bad.xdv` and the earlier `bad.pdf`.
    EXPECT_EQ(entries, 2u) << "no temporary file is left behind";
    fs::remove_all(dir);
}

// An output directory to make is made folder by folder, never through a
// link on the way, and the refusal says what stands there.
TEST(OrvaniteCli, an_output_directory_is_never_made_through_a_link) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/ovcli-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    std::ofstream(dir / "main.tex") << "\\documentclass{article}\n\\begin{document}\nHi.\n\\end{document}\n";
    std::ofstream(dir / "plain") << "the author's";
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // The link itself, a folder below the link, and a folder below a regular file. For
    // `dangling/out` the message must name `dangling`, the part that stands in the way, not the
    // whole path.
    const struct {
        const char* outdir;
        const char* refusal;
    } cases[] = {
        {"dangling", "/dangling` is a symbolic link"},
        {"dangling/out", "/dangling` is a symbolic link"},
        {"plain/out", "/plain` is not a folder"},
    };
    for (const char* command : {"-X tex", "-X compile"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(command) + " " + c.outdir);
            auto o = run(std::string(command) + " --outdir '" + (dir / c.outdir).string() + "' '" +
                             (dir / "main.tex").string() + "'",
                         true);
            EXPECT_NE(o.status, 0);
            EXPECT_NE(o.out.find("cannot use the output directory"), std::string::npos) << o.out;
            EXPECT_NE(o.out.find(c.refusal), std::string::npos) << o.out;
        }
    }
    // Checked after all six runs: a folder made through the link would have appeared at its
    // target.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    std::ifstream in(dir / "plain");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the author's");
    fs::remove_all(dir);
}
