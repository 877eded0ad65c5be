// TeX log diagnostics: one table of transcripts and the diagnostics they
// must give, and the project-file mapping.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "tex_diagnostics/diagnostics.hpp"
#include "test_support/temp_dir.hpp"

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
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"\n   \n\t\n", ""},
        {"(./main.tex\n! Undefined control sequence.\nl.12 \\foo\nl.13 again\n",
         "E|Undefined control sequence.|./main.tex|12|-\n"},
        {"LaTeX Warning: Reference `x' on page 1 undefined on input line 7.\n",
         "W|Reference `x' on page 1 undefined on input line 7.|-|7|-\n"},
        {"(./a.tex (./pkg.sty\nPackage hyperref Warning: Token not allowed.\n", "W|Token not allowed.|./pkg.sty|-|-\n"},
        {"./chap.tex:4: Missing $ inserted.\n", "E|Missing $ inserted.|./chap.tex|4|-\n"},
        {"main:4: not a file name\n", ""},
        {"warning: 12:3: odd but explicit\n", "W|odd but explicit|12|3|-\n"},
        // A relayed report that holds only its place: the text is on the
        // next line (the engine once began the warning for a byte that is
        // not UTF-8 with a line break).
        {"warning: lat:1:\nInvalid UTF-8 byte or sequence at line 1 replaced by U+FFFD.\n\nwarning: after\n",
         "W|Invalid UTF-8 byte or sequence at line 1 replaced by U+FFFD.|lat|1|-\nW|after|-|-|-\n"},
        {"warning: lat:1: Invalid UTF-8 byte or sequence at line 1 replaced by U+FFFD.\n",
         "W|Invalid UTF-8 byte or sequence at line 1 replaced by U+FFFD.|lat|1|-\n"},
        {"error: sub/x.tex:2:5:\n(not a file) but the text\n", "E|(not a file) but the text|sub/x.tex|2|5\n"},
        // A place-only report never takes a report or a note of ours as its
        // text, and is not lost at the end: it stands as written.
        {"warning: a.tex:1:\nerror: Undefined control sequence.\n",
         "W|a.tex:1:|a.tex|1|-\nE|Undefined control sequence.|-|-|-\n"},
        {"warning: a.tex:1:\n! Undefined control sequence.\nl.1 \\foo\n",
         "W|a.tex:1:|a.tex|1|-\nE|Undefined control sequence.|-|1|-\n"},
        {"warning: a.tex:1:\nwarning: b.tex:2:\nthe text\n", "W|a.tex:1:|a.tex|1|-\nW|the text|b.tex|2|-\n"},
        {"warning: a.tex:1:\n./b.tex:4: Missing $ inserted.\n",
         "W|a.tex:1:|a.tex|1|-\nE|Missing $ inserted.|./b.tex|4|-\n"},
        {"warning: a.tex:1:\nLaTeX Warning: Citation `x' undefined.\n",
         "W|a.tex:1:|a.tex|1|-\nW|Citation `x' undefined.|-|-|-\n"},
        {"note: Running TeX ...\nwarning: chap.tex:7:\n", "W|chap.tex:7:|chap.tex|7|-\n"},
        {"note: Running TeX ...\nwarning: chap.tex:7:\nnote: Running BibTeX ...\nwarning: refs.bib:3: late\n",
         "W|chap.tex:7:|chap.tex|7|-\n"},
        {"warning: chap.tex:7:\nnote: Running TeX ...\nwarning: x.tex:2:\n\n",
         "W|chap.tex:7:|chap.tex|7|-\nW|x.tex:2:|x.tex|2|-\n"},
        {"src/x.tex:1:2: Font Warning here\n", "W|Font Warning here|src/x.tex|1|2\n"},
        {"(./main.tex\nerror: no file for explicit errors\ninfo: all fine\n",
         "E|no file for explicit errors|-|-|-\nI|all fine|-|-|-\n"},
        {"error: something bad happened\n--> src/a.tex:3:9\n", "E|something bad happened|src/a.tex|3|9\n"},
        {"--> src/a.tex:3:9\nerror: located later\n", "E|located later|src/a.tex|3|9\n"},
        {"--> src/a.tex:3:9\n./b.tex:5: wins\nerror: no location\n", "E|wins|./b.tex|5|-\nE|no location|-|-|-\n"},
        {"! early\nnote: Running TeX ...\n! first run\nnote: Rerunning TeX because references changed ...\n! second "
         "run\n",
         "E|early|-|-|-\nE|second run|-|-|-\n"},
        {"\x1b[1;31merror: coloured\x1b[0m\n", "E|coloured|-|-|-\n"},
        {"error: something bad happened inside xetex, but no output was logged\n", ""},
        {"(./a.tex (./b.sty) (c\n! where\n", "E|where|c|-|-\n"},
        // Only names TeX can open are files: "(10,2" in a text, "(Font)"
        // before a message's second line and "(see" are not.
        {"(./a.tex (chap (10,2 (Font) (see\n! where\n", "E|where|chap|-|-\n"},
        {"(./a.tex (./b.sty (notafile\n! where\n", "E|where|./b.sty|-|-\n"},
        // The file that ended is the one TeX closed, not a parenthesis in
        // the runaway text it shows.
        {"(./m.tex (ts1cmr.fd)\n)\nRunaway argument?\n{a (10,2) b \\par c \\end {document} \n"
         "! File ended while scanning use of \\textbf .\n<inserted text> \n                \\par \n",
         "E|File ended while scanning use of \\textbf.|./m.tex|-|-\n"},
        // Only a "!" in the first column begins an error: one in the rest
        // of a context line is the document's text. Parentheses in context
        // lines open and close no file.
        {"(./bang.tex\n! Undefined control sequence.\n\\x ->\\undefinedcs \n                  !not an error!\n"
         "l.4 \\def\\x{\\undefinedcs !not an error!}\\x\n                                         \n",
         "E|Undefined control sequence.|./bang.tex|4|-\n"},
        {"(./a.tex (./b.sty\n! Undefined control sequence.\n\\x ->a) \\oops \n              (c\nl.3 \\x\n     (c) d)\n"
         "! next\n",
         "E|Undefined control sequence.|./b.sty|3|-\nE|next|./b.sty|-|-\n"},
        // A paragraph that ended inside an argument: TeX's context line
        // holds only the number of the blank line that ended it.
        {"(./m.tex\nRunaway argument?\n{a \n! Paragraph ended before \\x was complete.\n<to be read again> \n"
         "                   \\par \nl.6 \n    \nI suspect you've forgotten a `}', causing me to apply this\n",
         "E|Paragraph ended before \\x was complete.|./m.tex|6|-\n"},
        {"! twice\n! twice\n", "E|twice|-|-|-\n"},
        {"warning: before\nnote: Running TeX ...\n! in run\nnote: Running BibTeX ...\nwarning: after\n",
         "W|before|-|-|-\nE|in run|-|-|-\n"},
        // TeX's own report and the host's relay of it, with and without
        // the final period, are one error; the relay fills in the line.
        {"note: Running TeX ...\n(main.tex\n! Undefined control sequence.\nl.3 Hello \\undefinedmacro\n"
         "error: main.tex:3: Undefined control sequence\n"
         "error: halted on potentially-recoverable error as specified\n",
         "E|Undefined control sequence.|main.tex|3|-\n"},
        {"! Undefined control sequence.\nerror: ./b.tex:9: Undefined control sequence\n",
         "E|Undefined control sequence.|./b.tex|9|-\n"},
        // A relayed runaway report keeps TeX's "!" mark; the space before
        // TeX's final period does not make another error, nor stays in the
        // message (a robust command's inner name ends in it). The file that
        // ended is the one that closed last; TeX's "Emergency stop" after
        // the error is no error of its own.
        {"note: Running TeX ...\n(main.tex (ts1cmr.fd))\nRunaway argument?\n{world. \\par More text. \\end {document}\n"
         "! File ended while scanning use of \\textbf .\n<inserted text>\n\\par\n"
         "error: !File ended while scanning use of \\textbf \n"
         "! Emergency stop.\n*** (job aborted, no legal \\end found)\nerror: !Emergency stop\n"
         "error: halted on potentially-recoverable error as specified\n",
         "E|File ended while scanning use of \\textbf.|main.tex|-|-\n"},
        // In an \include'd chapter: TeX's context line is the main file's
        // \include, and the host relays that line; the error is the
        // chapter's, where the file ended.
        {"note: Running TeX ...\n(./thesis.tex\n (chap.tex)\nRunaway argument?\n{bold text. \\par End. \n"
         "! File ended while scanning use of \\textbf .\n<inserted text> \n                \\par \n"
         "l.3 \\include{chap}\n\nerror: thesis.tex:3: File ended while scanning use of \\textbf \n",
         "E|File ended while scanning use of \\textbf.|chap.tex|-|-\n"},
        // A package's report goes on in lines marked with its name, up to
        // its help text; the host relays only its first line.
        {"(./main.tex (/data/babel.sty\n! Package babel Error: Unknown option 'frech'. Either you misspelled it\n"
         "(babel)                or the language definition file frech.ldf was not found.\n\n\n"
         "See the babel package documentation for explanation.\nType  H <return>  for immediate help.\n ...\n\n"
         "l.4357 \\ProcessOptions*\n\nValid options are, among others: shorthands=, KeepShorthandsActive,\n"
         "error: /data/babel.sty:4357: Package babel Error: Unknown option 'frech'. Either you misspelled it\n",
         "E|Package babel Error: Unknown option 'frech'. Either you misspelled it or the language definition file "
         "frech.ldf was not found.|/data/babel.sty|4357|-\n"},
        {"Package hyperref Warning: Token not allowed in a PDF string (Unicode):\n"
         "(hyperref)                removing `\\textbf' on input line 5.\n",
         "W|Token not allowed in a PDF string (Unicode): removing `\\textbf' on input line 5.|-|5|-\n"},
        // The line number split over two continuation lines is found; the
        // first one a report gives stands.
        {"Package foo Warning: Something on input line\n(foo)                5.\n",
         "W|Something on input line 5.|-|5|-\n"},
        {"Package foo Warning: At on input line 3\n(foo)                and on input line 9.\n",
         "W|At on input line 3 and on input line 9.|-|3|-\n"},
        // A line TeX broke at 79 characters is read whole, with its line
        // number; one that ends there and goes on with a report of its own
        // is not joined.
        {"LaTeX Warning: Citation `averyveryverylongcitationkeyfortesting' on page 1 unde\nfined on input line 3.\n",
         "W|Citation `averyveryverylongcitationkeyfortesting' on page 1 undefined on input line 3.|-|3|-\n"},
        {"Package natbib Warning: Citation `kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk\n"
         "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkaveryveryverylongkey' on page 3 undefin\n"
         "ed on input line 12.\n",
         "W|Citation `kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"
         "averyveryverylongkey' on page 3 undefined on input line 12.|-|12|-\n"},
        {"LaTeX Warning: Citation `averyveryverylongcitationkeyfortesting' on page 1 unde\n! Undefined control "
         "sequence.\nl.4 \\foo\n",
         "W|Citation `averyveryverylongcitationkeyfortesting' on page 1 unde|-|-|-\nE|Undefined control "
         "sequence.|-|4|-\n"},
        // The same message at two places stays two errors.
        {"(./main.tex\n! Undefined control sequence.\nl.3 x\n! Undefined control sequence.\nl.7 y\n",
         "E|Undefined control sequence.|./main.tex|3|-\nE|Undefined control sequence.|./main.tex|7|-\n"},
        // The closing note alone is the only error there is: it stays.
        {"note: Running TeX ...\nerror: halted on potentially-recoverable error as specified\n",
         "E|halted on potentially-recoverable error as specified|-|-|-\n"},
        {"warning: minor\nerror: halted on potentially-recoverable error as specified\n",
         "W|minor|-|-|-\nE|halted on potentially-recoverable error as specified|-|-|-\n"},
    };
    // The project's files as TeX can open them: a chapter \input without
    // its extension is shown as written.
    auto project = [](std::string_view name) { return name == "c" || name == "chap"; };
    for (const auto& c : cases) EXPECT_EQ(show(parse_tex_diagnostics(c.text, project)), c.expected) << c.text;
}

TEST(Diagnostics, errors_without_a_line_are_placed_in_the_file_that_loads_the_missing_one) {
    struct Case {
        const char* log;
        const char* text;
        const char* expected;
    };
    const char* missing_log =
        "note: Running TeX ...\n(main.tex (article.cls (size10.clo))\n\n"
        "! LaTeX Error: File `nosuchpackagex.sty' not found.\n\nType X to quit or <RETURN> to proceed,\n"
        "Enter file name: error: halted on potentially-recoverable error as specified\n";
    const char* open_log = "note: Running TeX ...\n(main.tex (ts1cmr.fd))\nRunaway argument?\n"
                           "{world. \\par More text. \\emph {a} b \\end {document}\n"
                           "! File ended while scanning use of \\textbf .\n<inserted text>\n\\par\n"
                           "error: !File ended while scanning use of \\textbf \n";
    // The cases keep pointers into these logs: a deque, whose strings stay
    // where they are as it grows.
    auto chapter_log = [](const std::string& shown) {
        static std::deque<std::string> logs;
        logs.push_back("note: Running TeX ...\n(main.tex (article.cls (size10.clo))\n (" + shown +
                       "\n\n! LaTeX Error: File `nosuchfile.tex' not found.\n\nType X to quit or <RETURN> to "
                       "proceed,\nEnter file name: error: terminal input forbidden\n");
        return logs.back().c_str();
    };
    const char* kChapterMain = "\\documentclass{article}\n\\begin{document}\n\\input{chap}\n\\end{document}\n";
    const char* options_log =
        "note: Running TeX ...\n(./main.tex (/data/babel.sty\n"
        "! Package babel Error: Unknown option 'frech'. Either you misspelled it\n"
        "(babel)                or the language definition file frech.ldf was not found.\n\n"
        "See the babel package documentation for explanation.\n ...\n\nl.4357 \\ProcessOptions*\n\n"
        "! Undefined control sequence.\nl.77 \\ProcessOptions\\relax\\oops\n";
    const char* ended_log = "note: Running TeX ...\n(./main.tex\n (chap.tex)\nRunaway argument?\n{bold text. \\par End. \n"
                            "! File ended while scanning use of \\textbf .\n<inserted text> \n\\par \n"
                            "l.3 \\input{chap}\n";
    // LaTeX's report of an undeclared option, after "\ProcessOptions\relax"
    // (amssymb) and in a package another one handed the option on to
    // (graphicx to graphics), where TeX's context is the next line.
    auto unknown_option_log = [](const std::string& files, const std::string& package, const std::string& context) {
        static std::deque<std::string> logs;
        logs.push_back("note: Running TeX ...\n(./main.tex " + files + "\n! LaTeX Error: Unknown option `x' for package `" +
                       package +
                       "'.\n\nSee the LaTeX manual or LaTeX Companion for explanation.\nType  H <return>  for immediate "
                       "help.\n ...                                              \n\n" +
                       context + "\nThe option `x' was not declared in package `" + package +
                       "', perhaps you\nmisspelled its name. Try typing  <return>  to proceed.\n\n");
        return logs.back().c_str();
    };
    // An option no key of a package's family takes, reported by keyval
    // while the package processes its options with a command of its own
    // or of kvoptions.
    auto keyval_log = [](const std::string& files, const std::string& context) {
        static std::vector<std::string> logs;
        logs.push_back("note: Running TeX ...\n(./main.tex " + files +
                       "\n\n! Package keyval Error: nosuchoption undefined.\n\nSee the keyval package documentation "
                       "for explanation.\nType  H <return>  for immediate help.\n ...                              "
                       "                \n                                                  \n" +
                       context + "\nTry typing  <return>  to proceed.\nIf that doesn't work, type  X <return>  to "
                                 "quit.\n\n) (l3backend-xetex.def\n");
        return logs.back().c_str();
    };
    const Case cases[] = {
        {unknown_option_log("(/data/amssymb.sty", "amssymb", "l.33 \\ProcessOptions\\relax\n                          "),
         "\\documentclass{article}\n\\usepackage[x]{amssymb}\n",
         "E|LaTeX Error: Unknown option `x' for package `amssymb'.|main.tex|2|-\n"},
        {unknown_option_log("(/data/graphicx.sty (/data/graphics.sty", "graphics", "l.99 \\if\n        !\\Gin@driver!"),
         "\\documentclass{article}\n\\usepackage{amsmath}\n\\usepackage[draft, x]{graphicx}\n",
         "E|LaTeX Error: Unknown option `x' for package `graphics'.|main.tex|3|-\n"},
        {keyval_log("(geometry.sty", "l.1005 \\ProcessOptionsKV[p]{Gm}\n                               %"),
         "\\documentclass{article}\n\\usepackage[nosuchoption]{geometry}\n",
         "E|Package keyval Error: nosuchoption undefined.|main.tex|2|-\n"},
        {keyval_log("(hyperref.sty (ltxcmds.sty) (iftex.sty)",
                    "l.4045 \\ProcessKeyvalOptions{Hyp}\n                                 "),
         "\\documentclass{article}\n\\usepackage{amsmath}\n\\usepackage[colorlinks, nosuchoption]{hyperref}\n",
         "E|Package keyval Error: nosuchoption undefined.|main.tex|3|-\n"},
        {missing_log, "\\documentclass{article}\n\\usepackage{amsmath}\n\\usepackage{nosuchpackagex}\n",
         "E|LaTeX Error: File `nosuchpackagex.sty' not found.|main.tex|3|-\n"},
        // One of a list, after a commented-out mention.
        {missing_log,
         "\\documentclass{article}\n% \\usepackage{nosuchpackagex}\n\\usepackage[x]{a, nosuchpackagex,b}\n",
         "E|LaTeX Error: File `nosuchpackagex.sty' not found.|main.tex|3|-\n"},
        // Loaded by another file: no line to give.
        {missing_log, "\\documentclass{article}\n\\usepackage{other}\n",
         "E|LaTeX Error: File `nosuchpackagex.sty' not found.|main.tex|-|-\n"},
        // The runaway text starts on line 3; white space differs.
        {open_log,
         "\\documentclass{article}\n\\begin{document}\nHello \\textbf{world.\n\nMore text. "
         "\\emph{a}\nb\n\\end{document}\n",
         "E|File ended while scanning use of \\textbf.|main.tex|3|-\n"},
        {open_log, "\\begin{document}\nnothing alike\n",
         "E|File ended while scanning use of \\textbf.|main.tex|-|-\n"},
        // Inside a chapter, named by the log as \input gave it or with its
        // path: placed in the chapter's text; in one whose text is not
        // known, left alone.
        {chapter_log("chap"), kChapterMain, "E|LaTeX Error: File `nosuchfile.tex' not found.|chap.tex|3|-\n"},
        {chapter_log("./chap.tex"), kChapterMain,
         "E|LaTeX Error: File `nosuchfile.tex' not found.|chap.tex|3|-\n"},
        {chapter_log("./part.tex"), kChapterMain, "E|LaTeX Error: File `nosuchfile.tex' not found.|./part.tex|-|-\n"},
        // An error while a package processes the options the document
        // gave is on the document's \usepackage line; another one in the
        // package stays where TeX shows it.
        {options_log, "\\documentclass{article}\n\\usepackage[T1]{fontenc}\n\\usepackage[frech]{babel}\n",
         "E|Package babel Error: Unknown option 'frech'. Either you misspelled it or the language definition file "
         "frech.ldf was not found.|main.tex|3|-\nE|Undefined control sequence.|/data/babel.sty|77|-\n"},
        {options_log, "\\documentclass{article}\n\\usepackage{other}\n",
         "E|Package babel Error: Unknown option 'frech'. Either you misspelled it or the language definition file "
         "frech.ldf was not found.|/data/babel.sty|4357|-\nE|Undefined control sequence.|/data/babel.sty|77|-\n"},
        // A brace left open in a chapter: placed in the chapter.
        {ended_log, kChapterMain, "E|File ended while scanning use of \\textbf.|chap.tex|1|-\n"},
    };
    // The chapter's text as the server finds it from the name in the log.
    auto chapter = [](std::string_view file) -> std::optional<SourceFile> {
        if (file == "chap.tex") return SourceFile{"chap.tex", "Some \\textbf{bold\ntext.\n\nEnd.\n"};
        if (file != "chap" && file != "./chap.tex") return std::nullopt;
        return SourceFile{"chap.tex", "Chapter text.\nMore.\n\\input{nosuchfile}\nEnd.\n"};
    };
    const SourceText source = chapter;
    for (const auto& c : cases) {
        auto ds = parse_tex_diagnostics(c.log, opened_sources(source));
        locate_in_main(ds, c.log, "main.tex", c.text, source);
        EXPECT_EQ(show(ds), c.expected) << c.text;
    }
}

TEST(Diagnostics, file_stack_is_bounded) {
    std::string text;
    for (int i = 0; i < 1100; i++) text += "(f" + std::to_string(i) + ".tex\n";
    text += ")\n! deep\n";
    auto ds = parse_tex_diagnostics(text);
    ASSERT_EQ(ds.size(), 1u);
    EXPECT_EQ(ds[0].file, "f1022.tex"); // 1,024 kept, the 1,025th ignored, one popped
}

TEST(Diagnostics, numbers_parse_within_32_bits) {
    EXPECT_EQ(parse_u32_capture("+7"), 7u);
    EXPECT_EQ(parse_u32_capture("4294967295"), 4294967295u);
    for (const char* bad : {"", "+", "-1", "4294967296", "1a"})
        EXPECT_FALSE(parse_u32_capture(std::string_view(bad))) << bad;
    EXPECT_FALSE(parse_u32_capture(std::nullopt));
}

TEST(Diagnostics, project_files_resolve_inside_the_root) {
    namespace fs = std::filesystem;
    fs::path root = test_support::fresh_dir("texdiag");
    fs::create_directories(root / "sub");
    std::ofstream(root / "chap.tex") << "";
    std::ofstream(root / "sub" / "x.sty") << "";
    EXPECT_EQ(project_file(root, root, "./sub/../chap"), "chap.tex");
    EXPECT_EQ(project_file(root, root, "\"sub\\x.sty\""), "sub/x.sty");
    EXPECT_EQ(project_file(root, root / "sub", "x.sty"), "sub/x.sty");
    EXPECT_FALSE(project_file(root, root, "../outside.tex"));
    EXPECT_FALSE(project_file(root, root, "/etc/passwd"));
    EXPECT_FALSE(project_file(root, root, "missing.tex"));
    // Sources are read only inside the project.
    std::ofstream(root.parent_path() / (root.filename().string() + "-outside.tex")) << "secret";
    EXPECT_EQ(project_source(root, "./sub/x.sty", 100)->name, "sub/x.sty");
    EXPECT_TRUE(project_source(root, "chap", 100));
    for (const std::string& outside : {"../" + root.filename().string() + "-outside", (root / "chap.tex").string(),
                                       std::string("/etc/hostname")})
        EXPECT_FALSE(project_source(root, outside, 100)) << outside;
    fs::remove(root.parent_path() / (root.filename().string() + "-outside.tex"));
    fs::remove_all(root);
}

} // namespace
