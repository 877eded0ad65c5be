// TeX log diagnostics: one table of transcripts and the diagnostics they
// must give, and the project-file mapping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "tex_diagnostics/diagnostics.hpp"

using namespace tex_diagnostics;

namespace {

std::string show(const std::vector<TexDiagnostic>& ds) {
    std::string s;
    for (const auto& d : ds) {
        s += d.severity == Severity::Error ? "E|" : d.severity == Severity::Warning ? "W|" : "I|";
        s += d.message + "|" + d.file.value_or("-") + "|" + (d.line ? std::to_string(*d.line) : "-") + "|" +
             (d.column ? std::to_string(*d.column) : "-") + "\n";
    }
    return s;
}

TEST(Diagnostics, transcripts_give_their_diagnostics) {
    struct Case { const char* text; const char* expected; };
    const Case cases[] = {
        {"", ""},
        {"\n   \n\t\n", ""},
        {"(./main.tex\n! Undefined control sequence.\nl.12 \\foo\nl.13 again\n", "E|Undefined control sequence.|./main.tex|12|-\n"},
        {"LaTeX Warning: Reference `x' on page 1 undefined on input line 7.\n",
         "W|Reference `x' on page 1 undefined on input line 7.|-|7|-\n"},
        {"(./a.tex (./pkg.sty\nPackage hyperref Warning: Token not allowed.\n",
         "W|Token not allowed.|./pkg.sty|-|-\n"},
        {"./chap.tex:4: Missing $ inserted.\n", "E|Missing $ inserted.|./chap.tex|4|-\n"},
        {"main:4: not a file name\n", ""},
        {"warning: 12:3: odd but explicit\n", "W|odd but explicit|12|3|-\n"},
        {"src/x.tex:1:2: Font Warning here\n", "W|Font Warning here|src/x.tex|1|2\n"},
        {"(./main.tex\nerror: no file for explicit errors\ninfo: all fine\n",
         "E|no file for explicit errors|-|-|-\nI|all fine|-|-|-\n"},
        {"error: something bad happened\n--> src/a.tex:3:9\n", "E|something bad happened|src/a.tex|3|9\n"},
        {"--> src/a.tex:3:9\nerror: located later\n", "E|located later|src/a.tex|3|9\n"},
        {"--> src/a.tex:3:9\n./b.tex:5: wins\nerror: no location\n", "E|wins|./b.tex|5|-\nE|no location|-|-|-\n"},
        {"! early\nnote: Running TeX ...\n! first run\nnote: Rerunning TeX because references changed ...\n! second run\n",
         "E|early|-|-|-\nE|second run|-|-|-\n"},
        {"\x1b[1;31merror: coloured\x1b[0m\n", "E|coloured|-|-|-\n"},
        {"error: something bad happened inside xetex, but no output was logged\n", ""},
        {"(./a.tex (./b.sty) (c\n! where\n", "E|where|c|-|-\n"},
        {"! twice\n! twice\n", "E|twice|-|-|-\n"},
        {"warning: before\nnote: Running TeX ...\n! in run\nnote: Running BibTeX ...\nwarning: after\n",
         "W|before|-|-|-\nE|in run|-|-|-\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(parse_tex_diagnostics(c.text)), c.expected) << c.text;
}

TEST(Diagnostics, file_stack_is_bounded) {
    std::string text;
    for (int i = 0; i < 1100; i++) text += "(f" + std::to_string(i) + ".tex\n";
    text += ")\n! deep\n";
    auto ds = parse_tex_diagnostics(text);
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].file, "f1022.tex");  // 1,024 kept, the 1,025th ignored, one popped
}

TEST(Diagnostics, numbers_parse_within_32_bits) {
    EXPECT_EQ(parse_u32_capture("+7"), 7u);
    EXPECT_EQ(parse_u32_capture("4294967295"), 4294967295u);
    for (const char* bad : {"", "+", "-1", "4294967296", "1a"}) EXPECT_FALSE(parse_u32_capture(std::string_view(bad))) << bad;
    EXPECT_FALSE(parse_u32_capture(std::nullopt));
}

TEST(Diagnostics, project_files_resolve_inside_the_root) {
    namespace fs = std::filesystem;
    fs::path root = fs::temp_directory_path() / ("texdiag-" + std::to_string(::getpid()));
    fs::create_directories(root / "sub");
    std::ofstream(root / "chap.tex") << "";
    std::ofstream(root / "sub" / "x.sty") << "";
    EXPECT_EQ(project_file(root, root, "./sub/../chap"), "chap.tex");
    EXPECT_EQ(project_file(root, root, "\"sub\\x.sty\""), "sub/x.sty");
    EXPECT_EQ(project_file(root, root / "sub", "x.sty"), "sub/x.sty");
    EXPECT_FALSE(project_file(root, root, "../outside.tex"));
    EXPECT_FALSE(project_file(root, root, "/etc/passwd"));
    EXPECT_FALSE(project_file(root, root, "missing.tex"));
    fs::remove_all(root);
}

} // namespace
