// `orvanite -X compile` on small real LaTeX documents of the kinds older
// projects bring along: a .bib entry BibTeX has to skip, a compile that
// fails after BibTeX ran, a main file saved as Latin-1, active `<` and
// `|`, and file names that are unusual. Each row gives the project's files
// and what must hold of the exit status, the messages, the kept files and
// the PDF's text. Documents of each family of the support data
// (languages, publishers' classes, biblatex, ...) compile too.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "orvanite/staged_file.hpp"
#include "orvanite/text.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/shell_quote.hpp"

namespace fs = std::filesystem;

namespace {

struct Shell {
    int status;
    std::string out;
};

Shell sh(const std::string& cmd) {
    Shell r{-1, {}};
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
using test_support::shell_quote;
#pragma GCC diagnostic pop

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

const char kBibliography[] = "\\documentclass{article}\n"
                             "\\begin{document}\n"
                             "See \\cite{knuth} and \\cite{lamport}.\n"
                             "\\bibliographystyle{plain}\n"
                             "\\bibliography{refs}\n"
                             "\\end{document}\n";

// The active characters of a bra-ket notation: `<` takes its argument up
// to an active `|`.
const char kBraKet[] = "\\def<#1|#2>{\\ensuremath{\\langle#1\\vert#2\\rangle}}\n"
                       "\\def|{\\ensuremath{\\vert}}\n";

struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // the project: name, bytes; main is doc.tex
    int status;
    std::vector<std::string> messages; // each on stderr
    std::vector<std::string> once;     // each exactly once on stderr
    std::vector<std::string> kept;     // in the output directory afterwards
    std::vector<std::string> text;     // pdftotext finds each (status 0)
};

// The environment of a compile over the TeX data, or nothing when the data
// or a tool is missing (the test is skipped).
std::optional<std::string> compile_env() {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (texdata == nullptr || !fs::exists(fs::path(texdata) / "xelatex.ini")) return std::nullopt;
    for (const char* tool : {"qpdf", "pdftotext"})
        if (sh(std::string("command -v ") + tool + " >/dev/null").status != 0) return std::nullopt;
    // The cache the velotype-compile end-to-end test fills too: one format.
    return "ORVANITE_BUNDLE_DIR=" + shell_quote(texdata) +
           " ORVANITE_CACHE_DIR=" + shell_quote(fs::path(ORVANITE_BINARY_DIR) / "e2e-cache") + " SOURCE_DATE_EPOCH=1767225600 ";
}

const fs::path kOrvanite = fs::path(ORVANITE_BINARY_DIR) / "orvanite" / "orvanite";

TEST(OrvaniteCompile, real_documents_compile_or_fail_with_messages_that_can_be_followed) {
    auto env_or = compile_env();
    if (!env_or) GTEST_SKIP() << "needs ORVANITE_TEXDATA, qpdf and pdftotext";
    const std::string& env = *env_or;
    const fs::path bin = ORVANITE_BINARY_DIR;

    const Case cases[] = {
        // A `.` where a `,` belongs: BibTeX skips the rest of the entry and
        // still writes the bibliography, and so the document is made.
        {"bibtex_data_error",
         {{"doc.tex", kBibliography},
          {"refs.bib", "@book{knuth,\n  author = {Donald E. Knuth},\n  title = {The {\\TeX}book}.\n"
                       "  publisher = {Addison-Wesley},\n  year = 1984\n}\n\n"
                       "@article{lamport,\n  author = {Leslie Lamport},\n  title = {A Document Preparation System},\n"
                       "  journal = {Software},\n  year = 1986\n}\n"}},
         0,
         {"warning: BibTeX reported errors; the bibliography leaves out what it skipped\n"},
         {"warning: refs.bib:3: I was expecting a `,' or a `}'; I'm skipping whatever remains of this entry\n"},
         {"doc.pdf"},
         {"See [1] and [2].", "[1] Donald E. Knuth. The TEXbook.",
          "[2] Leslie Lamport. A document preparation system."}},
        // A biblatex entry set names its members only in the pass after
        // BibTeX's first run: BibTeX runs again, and what it skipped is said
        // once.
        {"entry_set_with_a_data_error",
         {{"doc.tex", "\\documentclass{article}\n\\usepackage[backend=bibtex]{biblatex}\n"
                      "\\addbibresource{refs.bib}\n\\begin{document}\nSee \\cite{pair}.\n\\printbibliography\n"
                      "\\end{document}\n"},
          {"refs.bib", "@set{pair, entryset={alpha,beta}}\n"
                       "@article{alpha, author={Ann Alpha}, title={First}, journal={J}, year={2001}}\n"
                       "@article{beta, author={Bob Beta}, title={Second}, journal={J}, year={2002}}\n"
                       "@book{broken, author={X}, title={Y}.\n year=1984}\n"}},
         0,
         {},
         {"warning: refs.bib:4: I was expecting a `,' or a `}'; I'm skipping whatever remains of this entry\n",
          "warning: BibTeX reported errors; the bibliography leaves out what it skipped\n"},
         {"doc.pdf"},
         {"See [1].", "Ann Alpha. “First”. In: J (2001); Bob Beta. “Second”."}},
        // The error comes in the second pass, from the bibliography: the
        // transcript and BibTeX's log are both kept where the message says.
        {"failure_after_bibtex_keeps_both_transcripts",
         {{"doc.tex", kBibliography},
          {"refs.bib",
           "@book{knuth, author = {Donald E. Knuth}, title = {\\undefinedmacro}, publisher = {AW}, year = 1984}\n"
           "@book{lamport, author = {Leslie Lamport}, title = {LaTeX}, publisher = {AW}, year = 1986}\n"}},
         1,
         {"error: doc.bbl:", ": Undefined control sequence"},
         {"error: TeX reported errors; see out/doc.log\n"},
         {"doc.log", "doc.blg"},
         {}},
        // Latin-1 in comments, on two lines, over two passes: TeX reads each
        // such byte as U+FFFD, and the compile says so once.
        {"latin1_source",
         {{"doc.tex",
           "\\documentclass{article}\n% R\xe9sum\xe9 \xe9"
           "crit en fran\xe7"
           "ais\n\\begin{document}\n"
           "\\section{One}\\label{one}\nSection~\\ref{one} says caf\\'e.\n% fin \xe0 la ligne\n\\end{document}\n"}},
         0,
         {"warning: doc.tex:2: Invalid UTF-8 byte or sequence at line 2 replaced by U+FFFD (5 in all: the source is "
          "not UTF-8 text)\n"},
         {"Invalid UTF-8"},
         {"doc.pdf"},
         {"Section 1 says café."}},
        // Made active once the document has begun, the notation works.
        {"active_angle_and_bar_in_the_document",
         {{"doc.tex", std::string("\\documentclass{article}\n\\usepackage{hyperref}\n"
                                  "\\AtBeginDocument{\\catcode`\\<=\\active \\catcode`\\|=\\active}\n"
                                  "\\begingroup\\catcode`\\<=\\active \\catcode`\\|=\\active\n") +
                          "\\gdef<#1|#2>{\\ensuremath{\\langle#1\\vert#2\\rangle}}\n\\gdef|{\\ensuremath{\\vert}}\n"
                          "\\endgroup\n\\begin{document}\nBra-ket <a|b> and |.\n\\end{document}\n"}},
         0,
         {},
         {},
         {"doc.pdf"},
         {"Bra-ket ⟨a|b⟩ and |."}},
        // Made active in the preamble, `<` is active too when LaTeX reads
        // its backend file at \begin{document}: that file's own `<<` PDF
        // dictionaries then call the document's macro, which looks for its
        // `|` in vain. The macros fail, not the engine.
        {"active_angle_in_the_preamble_reaches_the_backend_file",
         {{"doc.tex", std::string("\\documentclass{article}\n\\usepackage{hyperref}\n"
                                  "\\catcode`\\<=\\active \\catcode`\\|=\\active\n") +
                          kBraKet + "\\begin{document}\nBra-ket <a|b>.\n\\end{document}\n"}},
         1,
         {"error: l3backend-xetex.def:113: Argument of < has an extra }.\n", "see out/doc.log\n"},
         {},
         {"doc.log"},
         {}},
        // A file named with a line break would forge the records that name
        // it one to a line: it is refused, and the message shows the break.
        {"line_break_in_an_input_name",
         {{"doc.tex", "\\documentclass{article}\n\\begin{document}\nText.\n"
                      "\\makeatletter\\@@input{x^^JInput:7:forged}\\makeatother\n\\end{document}\n"},
          {"x\nInput:7:forged.tex", "Forged.\n"}},
         1,
         {"error: doc.tex:4: File name `x^^JInput:7:forged' holds a line break.\n"},
         {},
         {"doc.log"},
         {}},
    };

    fs::path work = test_support::fresh_dir("orvanite-compile-e2e");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = work / c.name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [name, bytes] : c.files) std::ofstream(dir / name, std::ios::binary) << bytes;
        Shell r = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") +
                     " -X compile doc.tex --outdir out 2>&1 >/dev/null");
        EXPECT_EQ(r.status, c.status) << r.out;
        for (const auto& m : c.messages)
            EXPECT_NE(r.out.find(m), std::string::npos) << "wants " << m << " in\n" << r.out;
        for (const auto& m : c.once) EXPECT_EQ(count(r.out, m), 1u) << "wants once " << m << " in\n" << r.out;
        for (const auto& k : c.kept) EXPECT_TRUE(fs::is_regular_file(dir / "out" / k)) << k << "\n" << r.out;
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(dir / "out" / "doc.pdf"));
            continue;
        }
        fs::path pdf = dir / "out" / "doc.pdf";
        Shell check = sh("qpdf --check " + shell_quote(pdf) + " 2>&1");
        EXPECT_EQ(check.status, 0) << check.out;
        Shell text = sh("pdftotext -enc UTF-8 " + shell_quote(pdf) + " - 2>&1");
        for (const auto& t : c.text)
            EXPECT_NE(text.out.find(t), std::string::npos) << "wants " << t << " in\n" << text.out;
    }
    fs::remove_all(work);
}

// The TeX data as scripts/fetch-tex-data lays it out by default, with the
// large font collection and preview.sty (scripts/test lays it out apart, as
// ORVANITE_TEXDATA_FULL, for this test and the check of the layout). The
// collection's packages load, and its fonts are found by family: the regular face of EB Garamond,
// whose heavier weights also call themselves "Regular" under their legacy
// family names and come first by file name.
TEST(OrvaniteCompile, the_data_with_the_font_collection_serves_its_packages_and_families) {
    const char* full = std::getenv("ORVANITE_TEXDATA_FULL");
    if (full == nullptr || !fs::exists(fs::path(full) / "xelatex.ini")) GTEST_SKIP() << "needs ORVANITE_TEXDATA_FULL";
    for (const char* tool : {"qpdf", "pdftotext", "pdffonts"})
        if (sh(std::string("command -v ") + tool + " >/dev/null").status != 0) GTEST_SKIP() << "needs " << tool;
    test_support::TempDir dir("orvanite-fonts-extra");
    dir.write("doc.tex", "\\documentclass{article}\n\\usepackage{libertine}\n\\usepackage{preview}\n"
                         "\\setmainfont{EB Garamond}\n\\begin{document}\n"
                         "Garamond text and \\textsf{Biolinum sans}.\n\\end{document}\n");
    const std::string env = "ORVANITE_BUNDLE_DIR=" + shell_quote(full) +
                            " ORVANITE_CACHE_DIR=" + shell_quote(fs::path(ORVANITE_BINARY_DIR) / "e2e-cache-full") +
                            " SOURCE_DATE_EPOCH=1767225600 ";
    Shell r = sh("cd " + shell_quote(dir.path()) + " && " + env + shell_quote(kOrvanite) + " -X compile doc.tex 2>&1 >/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sh("qpdf --check " + shell_quote(dir / "doc.pdf") + " >/dev/null 2>&1").status, 0);
    Shell fonts = sh("pdffonts " + shell_quote(dir / "doc.pdf") + " 2>&1");
    for (const char* f : {"+EBGaramond-Regular-Identity-H ", "+LinBiolinumO-Identity-H "})
        EXPECT_NE(fonts.out.find(f), std::string::npos) << f << "\n" << fonts.out;
    Shell text = sh("pdftotext " + shell_quote(dir / "doc.pdf") + " - 2>&1");
    EXPECT_NE(text.out.find("Garamond text and Biolinum sans."), std::string::npos) << text.out;
}

// The OpenType and TrueType faces Debian ships apart from the font
// collection and the language collections (fonts-* packages, placed in the
// TeX tree by texlive-fonts-extra-links) are found by family name through
// fontspec, all in one document, and by the collection's packages that load
// them under this dialect, one document each; each face is embedded. Of a
// family whose regular and oblique files share one full name (Fira Mono),
// an upright request takes the regular face.
TEST(OrvaniteCompile, the_fonts_debian_ships_apart_are_found_by_family_and_by_their_packages) {
    const char* full = std::getenv("ORVANITE_TEXDATA_FULL");
    if (full == nullptr || !fs::exists(fs::path(full) / "xelatex.ini")) GTEST_SKIP() << "needs ORVANITE_TEXDATA_FULL";
    for (const char* tool : {"qpdf", "pdffonts"})
        if (sh(std::string("command -v ") + tool + " >/dev/null").status != 0) GTEST_SKIP() << "needs " << tool;
    struct Family {
        const char* family;
        const char* package; // the \usepackage line that loads the face, or none
        const char* face;    // its PostScript name, as embedded
    } families[] = {
        {"Caladea", "\\usepackage{caladea}", "Caladea-Regular"},
        {"Carlito", "\\usepackage[sfdefault]{carlito}", "Carlito"},
        {"Clear Sans", "\\usepackage[sfdefault]{ClearSans}", "ClearSans"},
        {"Go", nullptr, "GoRegular"},
        {"Lobster Two", "\\usepackage{LobsterTwo}", "LobsterTwo"},
        {"Charis SIL", "\\usepackage{CharisSIL}", "CharisSIL"},
        {"FontAwesome", "\\usepackage{fontawesome}", "FontAwesome"},
        {"Noto Serif", "\\usepackage{noto}", "NotoSerif-Regular"},
        {"Inter", "\\usepackage[sfdefault]{inter}", "Inter-Regular"},
        {"Lato", "\\usepackage[default]{lato}", "Lato-Regular"},
        {"Open Sans", "\\usepackage[default]{opensans}", "OpenSans"},
        {"Junicode Two Beta", nullptr, "JunicodeTwoBeta-Regular"},
        {"GFS Didot", nullptr, "GFSDidot-Regular"},
        {"Asana Math", nullptr, "Asana-Math"},
        {"STIX", nullptr, "STIX-Regular"},
        {"Accanthis ADF Std No3", "\\usepackage{accanthis}", "AccanthisADFStdNo3-Regular"},
        {"Gentium Plus", nullptr, "GentiumPlus"},
        {"Andika", "\\usepackage[sfdefault]{andika}", "Andika"},
        // Asked for by the language collections.
        {"Amiri", nullptr, "Amiri-Regular"},
        {"GFS Baskerville", nullptr, "GFSBaskerville-Regular"},
        {"GFS Porson", nullptr, "GFSPorson-Regular"},
        {"Kinnari", nullptr, "Kinnari"},
        {"TlwgTypewriter", nullptr, "TlwgTypewriter"},
        {"AR PL KaitiM Big5", nullptr, "ZenKai-Medium"},
        {"UnBatang", nullptr, "UnBatang"},
        {"Padauk", nullptr, "Padauk-Regular"},
    };
    test_support::TempDir dir("orvanite-fonts-apart");
    const std::string env = "ORVANITE_BUNDLE_DIR=" + shell_quote(full) +
                            " ORVANITE_CACHE_DIR=" + shell_quote(fs::path(ORVANITE_BINARY_DIR) / "e2e-cache-full") +
                            " SOURCE_DATE_EPOCH=1767225600 ";
    auto compile = [&](const std::string& name, const std::string& text) {
        dir.write(name + ".tex", text);
        Shell r = sh("cd " + shell_quote(dir.path()) + " && " + env + shell_quote(kOrvanite) + " -X compile " + name +
                     ".tex 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out;
        EXPECT_EQ(sh("qpdf --check " + shell_quote(dir / (name + ".pdf")) + " >/dev/null 2>&1").status, 0) << name;
        return sh("pdffonts " + shell_quote(dir / (name + ".pdf")) + " 2>&1").out;
    };
    std::string by_family = "\\documentclass{article}\n\\usepackage{fontspec}\n";
    for (std::size_t i = 0; i < std::size(families); i++)
        by_family += "\\newfontfamily\\ff" + std::string(1, static_cast<char>('A' + i)) + "{" + families[i].family + "}\n";
    by_family += "\\begin{document}\n";
    for (std::size_t i = 0; i < std::size(families); i++)
        // Font Awesome has icons only: its heart.
        by_family += "{\\ff" + std::string(1, static_cast<char>('A' + i)) + " " +
                     (std::string(families[i].face) == "FontAwesome" ? std::string("\\symbol{\"F004}")
                                                                      : "Text in " + std::string(families[i].family) + ".") +
                     "}\\par\n";
    by_family += "\\end{document}\n";
    // Embedded as a subset; OpenType faces add their encoding to the name.
    auto embeds = [](const std::string& fonts, const std::string& face) {
        return std::regex_search(fonts, std::regex("[A-Z]{6}\\+" + face + "(-Identity-H)? "));
    };
    // Upright text in the upright faces: Amiri's regular file (the data
    // once held only its italics), and Fira Mono's regular file, not the
    // oblique one that carries the same full name and comes first by name.
    const std::string styles = compile("styles", "\\documentclass{article}\n\\usepackage{fontspec}\n"
                                                 "\\setmainfont{Amiri}\n\\setmonofont{Fira Mono}\n\\begin{document}\n"
                                                 "Upright text and \\texttt{mono}.\n\\end{document}\n");
    for (const char* face : {"Amiri-Regular", "FiraMono-Regular"})
        EXPECT_TRUE(embeds(styles, face)) << face << "\n" << styles;
    EXPECT_FALSE(embeds(styles, "FiraMono-Oblique")) << styles;
    const std::string fonts = compile("families", by_family);
    for (const Family& f : families) {
        EXPECT_TRUE(embeds(fonts, f.face)) << f.family << "\n" << fonts;
        if (!f.package) continue;
        std::string name = f.face;
        const std::string body = std::string(f.face) == "FontAwesome" ? "\\faHeart{} \\faGithub" : "Text in the package's face.";
        const std::string of_package =
            compile(name, "\\documentclass{article}\n" + std::string(f.package) + "\n\\begin{document}\n" + body +
                              "\n\\end{document}\n");
        EXPECT_TRUE(embeds(of_package, f.face)) << f.package << "\n" << of_package;
    }
}

// A character beyond U+FFFF in a quoted name once cut the name there, and
// `.tex` was added to what was left: the document's own \openout replaced
// its main file, and \input{w😀x} read w.tex.
TEST(OrvaniteCompile, file_names_keep_characters_beyond_the_basic_plane) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (texdata == nullptr || !fs::exists(fs::path(texdata) / "xelatex.ini")) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
    if (sh("command -v pdftotext >/dev/null").status != 0) GTEST_SKIP() << "needs pdftotext";
    const fs::path bin = ORVANITE_BINARY_DIR;
    const std::string env = "ORVANITE_BUNDLE_DIR=" + shell_quote(texdata) + " ORVANITE_CACHE_DIR=" + shell_quote(bin / "e2e-cache") +
                            " SOURCE_DATE_EPOCH=1767225600 ";
    const std::string main = "\\documentclass{article}\n\\begin{document}\n"
                             "\\immediate\\openout1=\"main\xF0\x9F\x98\x80notes.txt\"\n"
                             "\\immediate\\write1{Written by the document.}\n\\immediate\\closeout1\n"
                             "\\input{w\xF0\x9F\x98\x80x}\n\\end{document}\n";
    fs::path dir = test_support::fresh_dir("orvanite-compile-names");
    std::ofstream(dir / "main.tex", std::ios::binary) << main;
    std::ofstream(dir / "w\xF0\x9F\x98\x80x.tex", std::ios::binary) << "Text from the whole name.\n";
    std::ofstream(dir / "w.tex", std::ios::binary) << "Text from the cut name.\n";

    Shell r = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") +
                 " -X compile main.tex --keep-intermediates 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    auto bytes = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes(dir / "main.tex"), main);
    EXPECT_EQ(bytes(dir / "main\xF0\x9F\x98\x80notes.txt"), "Written by the document.\n");
    Shell text = sh("pdftotext -enc UTF-8 " + shell_quote(dir / "main.pdf") + " - 2>&1");
    EXPECT_NE(text.out.find("Text from the whole name."), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("cut name"), std::string::npos) << text.out;
    fs::remove_all(dir);
}

// With the intermediates kept in the document's directory, a file the
// compile read before TeX wrote it is a source and stays as it was: the
// main file, or a chapter it \input and then wrote (by either name; later
// passes read what it wrote, as TeX writing beside the document would). The
// .aux an earlier compile left there is read only until the compile has
// written its own, and is replaced; a file the document writes before
// anything reads it (as `filecontents` does) is kept as written.
TEST(OrvaniteCompile, never_keeps_a_written_file_over_one_the_compile_read) {
    auto env = compile_env();
    if (!env) GTEST_SKIP() << "needs ORVANITE_TEXDATA, qpdf and pdftotext";
    auto writes = [](const std::string& name, const std::string& text) {
        return "\\immediate\\openout1=" + name + "\\immediate\\write1{" + text + "}\\immediate\\closeout1\n";
    };
    const std::string refs = "\\begin{document}\n\\section{Z}\n\\section{A}\\label{a}\nSee \\ref{b}.\n"
                             "\\section{B}\\label{b}\n";
    const std::string chapter = "Chapter text.\n";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // doc.tex first
        std::map<std::string, std::string> after;               // exact contents afterwards
        std::vector<std::string> refused;                       // each named in a warning
        std::string text;                                       // in the PDF
    };
    const Case cases[] = {
        {"main_file",
         {{"doc.tex", "\\documentclass{article}\n" + writes("doc.tex", "written") + refs + "\\end{document}\n"},
          {"doc.aux", "\\relax\n\\newlabel{a}{{1}{1}}\n\\newlabel{b}{{2}{1}}\n"}},
         {},
         {"doc.tex"},
         "See 3."},
        {"chapter_read_then_written",
         {{"doc.tex", "\\documentclass{article}\n\\begin{document}\n\\input{chapter}\n" + writes("chapter", "written") +
                          "\\end{document}\n"},
          {"chapter.tex", chapter}},
         {{"chapter.tex", chapter}},
         {"chapter.tex"},
         "written"},
        {"chapter_read_then_written_with_its_extension",
         {{"doc.tex", "\\documentclass{article}\n\\begin{document}\n\\input{chapter}\n" +
                          writes("chapter.tex", "written") + "\\end{document}\n"},
          {"chapter.tex", chapter}},
         {{"chapter.tex", chapter}},
         {"chapter.tex"},
         "written"},
        {"written_before_it_is_read",
         {{"doc.tex", "\\documentclass{article}\n" + writes("notes.tex", "Fresh notes.") +
                          "\\begin{document}\n\\input{notes}\n\\end{document}\n"},
          {"notes.tex", "Old notes.\n"}},
         {{"notes.tex", "Fresh notes.\n"}},
         {},
         "Fresh notes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir("orvanite-sources");
        for (const auto& [name, bytes] : c.files) dir.write(name, bytes);
        Shell r = sh("cd " + shell_quote(dir.path()) + " && " + *env + shell_quote(kOrvanite) +
                     " -X compile doc.tex --keep-intermediates 2>&1 >/dev/null");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(test_support::slurp(dir / "doc.tex"), c.files.front().second);
        for (const auto& [name, bytes] : c.after) EXPECT_EQ(test_support::slurp(dir / name), bytes) << name;
        EXPECT_EQ(count(r.out, "is not kept"), c.refused.size()) << r.out;
        for (const auto& name : c.refused)
            EXPECT_NE(r.out.find("warning: `" + name + "` is not kept"), std::string::npos) << r.out;
        EXPECT_NE(test_support::slurp(dir / "doc.aux").find("\\relax"), std::string::npos);
        EXPECT_EQ(test_support::slurp(dir / "doc.aux").find("\\newlabel{b}{{2}{1}}"), std::string::npos);
        Shell text = sh("pdftotext " + shell_quote(dir / "doc.pdf") + " - 2>&1");
        EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    }
}

// A compile killed on the way (by a file size limit here, as by SIGKILL)
// leaves its work directory; a later compile removes it once it has stayed
// unchanged for a while, with the temporaries of a killed delivery.
TEST(OrvaniteCompile, removes_what_killed_compiles_left) {
    auto env = compile_env();
    if (!env) GTEST_SKIP() << "needs ORVANITE_TEXDATA, qpdf and pdftotext";
    test_support::TempDir dir("orvanite-killed");
    fs::create_directories(dir / "tmp");
    dir.write("doc.tex", "\\documentclass{article}\n\\newcount\\lines\\immediate\\openout1=big.txt\n"
                         "\\loop\\immediate\\write1{0123456789012345678901234567890123456789}"
                         "\\advance\\lines 1 \\ifnum\\lines<4000 \\repeat\n"
                         "\\immediate\\closeout1\n\\begin{document}\nKept.\n\\end{document}\n");
    const std::string run = "cd " + shell_quote(dir.path()) + " && " + *env + "TMPDIR=" + shell_quote(dir / "tmp") + " ";
    // A compile that fills the cache and makes the format first, so that
    // the limit meets the compile itself.
    ASSERT_EQ(sh(run + shell_quote(kOrvanite) + " -X compile doc.tex >/dev/null 2>&1").status, 0);
    fs::remove(dir / "doc.pdf");
    Shell killed = sh(run + "sh -c \"ulimit -f 64; exec " + shell_quote(kOrvanite) + " -X compile doc.tex\" 2>&1");
    ASSERT_NE(killed.status, 0) << killed.out;
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir / "tmp")) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u) << "the killed compile's work directory";
    std::string name = left[0].filename().string();
    auto pid = orvanite::leftover_pid(name, "orvanite-compile-");
    ASSERT_TRUE(pid) << name;
    const fs::path delivery = dir / (".doc.pdf.part-q8Ovx3-" + std::to_string(*pid) + "-Ab3xYz");
    dir.write(delivery.filename(), "partial");
    for (const fs::path& p : {left[0], delivery})
        fs::last_write_time(p, fs::last_write_time(p) - orvanite::leftover_quiet_time - std::chrono::minutes(1));

    Shell r = sh(run + shell_quote(kOrvanite) + " -X compile doc.tex 2>&1 >/dev/null");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    EXPECT_FALSE(fs::exists(delivery));
    EXPECT_TRUE(fs::is_regular_file(dir / "doc.pdf"));
}

// A cache that may not be written (a shared one of root's, or the user's
// own after chmod -R a-w) that holds what a document needs compiles it and
// is left as it was. Tests run as root, whom no mode stops: the cache goes
// by the modes, for root too.
TEST(OrvaniteCompile, compiles_from_a_read_only_cache_and_leaves_it_unchanged) {
    auto env = compile_env();
    if (!env) GTEST_SKIP() << "needs ORVANITE_TEXDATA, qpdf and pdftotext";
    test_support::TempDir dir("orvanite-read-only");
    dir.write("doc.tex", "\\documentclass{article}\n\\begin{document}\nRead only.\n\\end{document}\n");
    const std::string run = "cd " + shell_quote(dir.path()) + " && " + *env;
    // The shared cache, filled for this document, copied whole.
    ASSERT_EQ(sh(run + shell_quote(kOrvanite) + " -X compile doc.tex >/dev/null 2>&1").status, 0);
    const fs::path cache = dir / "cache";
    ASSERT_EQ(sh("cp -a " + shell_quote(fs::path(ORVANITE_BINARY_DIR) / "e2e-cache") + " " + shell_quote(cache)).status, 0);
    ASSERT_EQ(sh("chmod -R a-w " + shell_quote(cache)).status, 0);
    auto snapshot = [&] {
        std::string seen;
        for (const auto& e : fs::recursive_directory_iterator(cache)) {
            struct stat st;
            if (::lstat(e.path().c_str(), &st) != 0) continue;
            seen += e.path().string() + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mtim.tv_sec) +
                    "." + std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode) + "\n";
        }
        return seen;
    };
    const std::string before = snapshot();
    fs::remove(dir / "doc.pdf");
    Shell r = sh(run + "ORVANITE_CACHE_DIR=" + shell_quote(cache) + " " + shell_quote(kOrvanite) + " -X compile doc.tex 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::is_regular_file(dir / "doc.pdf"));
    EXPECT_EQ(snapshot(), before);
    ASSERT_EQ(sh("chmod -R u+w " + shell_quote(cache)).status, 0);
}

// TeX takes the job's name from the main file's name as characters: a name
// that is not UTF-8 text is refused at once, named, before anything runs.
TEST(OrvaniteCompile, refuses_a_main_file_name_that_is_not_utf8) {
    test_support::TempDir dir("orvanite-latin1-name");
    dir.write("caf\xE9.tex", "\\documentclass{article}\n\\begin{document}\nCaf\\'e.\n\\end{document}\n");
    Shell r = sh("cd " + shell_quote(dir.path()) + " && ORVANITE_BUNDLE_DIR=/nonexistent ORVANITE_CACHE_DIR=" + shell_quote(dir / "cache") +
                 " " + shell_quote(kOrvanite) + " -X compile 'caf\xE9.tex' 2>&1");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "error: the main file's name `caf\xEF\xBF\xBD.tex` is not UTF-8 text, which TeX cannot take as "
                     "a job name; rename the file\n");
}

// The TeX data folder as package managers lay it out: a farm of symbolic
// links into a store: the format is made, documents compile. A file there
// with a name that is not UTF-8 (which the bundle index cannot carry) is
// left out of the index with one warning when the index is made. One cache
// serves both: the odd name changes no digest, so the format is made once.
TEST(OrvaniteCompile, compiles_over_a_data_folder_of_links) {
    auto env = compile_env();
    if (!env) GTEST_SKIP() << "needs ORVANITE_TEXDATA, qpdf and pdftotext";
    const fs::path texdata = std::getenv("ORVANITE_TEXDATA");
    test_support::TempDir dir("orvanite-link-farm");
    fs::create_directories(dir / "data");
    for (const auto& e : fs::directory_iterator(texdata))
        if (e.is_regular_file() && e.path().filename().string().front() != '.')
            fs::create_symlink(e.path(), dir / "data" / e.path().filename());
    dir.write("doc.tex", "\\documentclass{article}\n\\begin{document}\nHello from the links.\n\\end{document}\n");
    const fs::path bundles = dir / "cache" / "bundles" / "data";
    struct Case {
        const char* name;
        bool latin1_name;
    };
    for (const Case& c : {Case{"link_farm", false}, Case{"link_farm_with_a_latin1_name", true}}) {
        SCOPED_TRACE(c.name);
        if (c.latin1_name) {
            dir.write("data/caf\xE9.sty", "\\ProvidesPackage{cafe}\n");
            // The index as the first compile made it goes, so that this
            // one makes it again.
            for (const auto& e : fs::directory_iterator(bundles))
                if (e.path().extension() == ".index") fs::remove(e.path());
            fs::remove(dir / "doc.pdf");
        }
        Shell r = sh("cd " + shell_quote(dir.path()) + " && " + *env + "ORVANITE_BUNDLE_DIR=" + shell_quote(dir / "data") +
                     " ORVANITE_CACHE_DIR=" + shell_quote(dir / "cache") + " " + shell_quote(kOrvanite) + " -X compile doc.tex 2>&1");
        ASSERT_EQ(r.status, 0) << r.out;
        Shell text = sh("pdftotext " + shell_quote(dir / "doc.pdf") + " - 2>&1");
        EXPECT_NE(text.out.find("Hello from the links."), std::string::npos) << text.out;
        EXPECT_EQ(count(r.out, "warning: 1 file in the bundle source `" + (dir / "data").string() +
                                   "` left out: its name is not UTF-8 (first: `caf\xEF\xBF\xBD.sty`)\n"),
                  c.latin1_name ? 1u : 0u)
            << r.out;
        std::vector<fs::path> indexes;
        for (const auto& e : fs::directory_iterator(bundles))
            if (e.path().extension() == ".index") indexes.push_back(e.path());
        ASSERT_EQ(indexes.size(), 1u);
        std::string index = test_support::slurp(indexes.front());
        EXPECT_TRUE(orvanite::is_valid_utf8(index));
        EXPECT_NE(("\n" + index).find("\narticle.cls "), std::string::npos);
    }
}

// The compound in a box two centimetres wide: every line ends at a break
// the patterns allow. German patterns give "...gesell-" and "...kapi-",
// English ones "...ge-" and "...sellschaft-".
const char kCompound[] = "\\parbox{2cm}{\\hspace{0pt}Donaudampfschifffahrtsgesellschaftskapit\\\"an}\n";

std::string doc(const std::string& preamble, const std::string& body) {
    return "\\documentclass{article}\n" + preamble + "\\begin{document}\n" + body + "\\end{document}\n";
}

struct FamilyCase {
    const char* name;
    std::string source;              // doc.tex
    const char* needs;               // a file only some data sets hold (the row is skipped without it), or null
    std::vector<std::string> text;   // pdftotext -raw finds each
    std::vector<std::string> absent; // and none of these
    bool alone;                      // velotype-compile compiles it without handing it over
};

// One-page documents that each load a family of the TeX support data a full
// distribution has: babel's languages and their font encodings,
// polyglossia, publishers' classes, biblatex over our BibTeX, PSTricks, TIPA,
// a critical edition, chess, music, spot colours and Chinese. Each becomes a PDF that qpdf
// accepts and whose text pdftotext finds, and `velotype-compile` then
// compiles some alone from the cache that compile filled. A long German
// compound in a narrow box breaks where the German patterns of the format
// break it, not where the English ones do.
TEST(SupportFamilies, documents_of_each_family_compile_to_checked_pdfs) {
    auto env_or = compile_env();
    if (!env_or) GTEST_SKIP() << "needs ORVANITE_TEXDATA, qpdf and pdftotext";
    const std::string& env = *env_or;
    const fs::path texdata = std::getenv("ORVANITE_TEXDATA");
    ASSERT_TRUE(fs::exists(texdata / "ngerman.ldf"))
        << "the TeX data in " << texdata << " was laid out for an older package set: run scripts/fetch-tex-data "
        << texdata;
    const fs::path bin = ORVANITE_BINARY_DIR;

    const FamilyCase cases[] = {
        {"babel_french", doc("\\usepackage[french]{babel}\n", "Voici un texte fran\\c{c}ais.\n"), nullptr,
         {"Voici un texte français."}, {}, true},
        {"babel_ngerman_hyphenates_german", doc("\\usepackage[ngerman]{babel}\n", kCompound), nullptr,
         {"gesell-\n", "kapi-\n"}, {"sellschaft-\n"}, true},
        {"english_hyphenates_the_same_word_otherwise", doc("", kCompound), nullptr, {"sellschaft-\n"}, {"gesell-\n"},
         false},
        {"babel_brazil", doc("\\usepackage[brazil]{babel}\n", "Ol\\'a mundo.\n"), nullptr, {"Olá mundo."}, {}, false},
        {"babel_italian", doc("\\usepackage[italian]{babel}\n", "Ciao mondo.\n"), nullptr, {"Ciao mondo."}, {},
         false},
        // The Greek font encoding over transliterated input; the PDF's text
        // is the transliteration, as the fonts carry no Unicode names.
        {"babel_greek_lgr",
         doc("\\usepackage[LGR,T1]{fontenc}\n\\usepackage[greek,english]{babel}\n",
             "Greek: \\foreignlanguage{greek}{kal'h m'era}.\n"),
         nullptr, {"Greek:"}, {}, false},
        {"babel_russian",
         doc("\\usepackage{fontspec}\n\\setmainfont{DejaVuSerif.ttf}\n\\usepackage[russian]{babel}\n",
             "Привет, мир.\n"),
         nullptr, {"Привет, мир."}, {}, false},
        {"babel_czech", doc("\\usepackage[czech]{babel}\n", "Ahoj světe.\n"), nullptr, {"Ahoj světe."}, {}, false},
        {"babel_polish", doc("\\usepackage[polish]{babel}\n", "Witaj świecie.\n"), nullptr, {"Witaj świecie."}, {},
         false},
        {"polyglossia_german_hyphenates_german",
         doc("\\usepackage{polyglossia}\n\\setdefaultlanguage{german}\n", std::string("Guten Tag.\n\n") + kCompound),
         nullptr, {"Guten Tag.", "gesell-\n"}, {"sellschaft-\n"}, false},
        {"fonts_extra_libertine", doc("\\usepackage{libertine}\n", "Libertine text.\n"), "libertine.sty",
         {"Libertine text."}, {}, false},
        {"publisher_ieeetran",
         "\\documentclass{IEEEtran}\n\\begin{document}\n\\title{An IEEE paper}\n\\author{A. Author}\n\\maketitle\n"
         "Body text.\n\\end{document}\n",
         nullptr, {"An IEEE paper", "Body text."}, {}, true},
        {"publisher_elsarticle",
         "\\documentclass{elsarticle}\n\\begin{document}\n\\begin{frontmatter}\n\\title{An Elsevier paper}\n"
         "\\end{frontmatter}\nBody text.\n\\end{document}\n",
         nullptr, {"An Elsevier paper", "Body text."}, {}, false},
        // biblatex writes a file the auxiliary record does not hold, so
        // velotype-compile hands such a compile over.
        {"biblatex_over_bibtex",
         doc("\\usepackage[backend=bibtex]{biblatex}\n"
             "\\begin{filecontents*}[overwrite]{refs.bib}\n"
             "@book{knuth,author={Donald Knuth},title={The TeXbook},publisher={Addison-Wesley},year={1984}}\n"
             "\\end{filecontents*}\n\\addbibresource{refs.bib}\n",
             "See \\cite{knuth}.\n\\printbibliography\n"),
         nullptr, {"See [1].", "Donald Knuth. The TeXbook. Addison-Wesley, 1984."}, {}, false},
        // The converter refuses PostScript code, so the line is missing; the
        // text around it is not.
        {"pstricks",
         doc("\\usepackage{pstricks}\n",
             "Before the picture.\n\\begin{pspicture}(0,0)(2,1)\\psline(0,0)(2,1)\\end{pspicture}\n"),
         nullptr, {"Before the picture."}, {}, false},
        {"tipa_t3", doc("\\usepackage{tipa}\n", "Phonetics \\textipa{[f@\"nEtIks]}.\n"), nullptr, {"Phonetics"}, {},
         false},
        {"humanities_reledmac",
         doc("\\usepackage{reledmac}\n",
             "\\beginnumbering\n\\pstart\nCritical \\edtext{text}{\\Afootnote{variant}}.\n\\pend\n\\endnumbering\n"),
         nullptr, {"Critical text.", "variant"}, {}, false},
        {"games_skak", doc("\\usepackage{skak}\n", "Opening: \\newgame\\mainline{1. e4 e5}\n"), nullptr,
         {"Opening:", "e4 e5"}, {}, false},
        {"music_musixtex", doc("\\usepackage{musixtex}\n", "Music here.\n"), nullptr, {"Music here."}, {}, false},
        // The Fandol faces are CID-keyed in the Adobe-GB1 collection: their
        // ToUnicode maps, made from the fonts' own tables, give the text to
        // readers that have no CMap data of that collection.
        {"chinese_ctex",
         "\\documentclass{ctexart}\n\\begin{document}\nLatin 你好。\\textbf{粗体}\\textit{楷体}\n\\end{document}\n", nullptr,
         {"Latin 你好。粗体楷体"}, {}, false},
        // xespotcolor's page colour: the background special names a spot
        // colour space that must outlive the special (and every page).
        {"spot_colour_xespotcolor",
         doc("\\usepackage{xespotcolor}\n\\NewSpotColorSpace{PANTONE}\n"
             "\\AddSpotColor{PANTONE}{PANTONE3005U}{PANTONE\\SpotSpace 3005\\SpotSpace U}{1 0.56 0 0}\n"
             "\\SetPageColorSpace{PANTONE}\n\\definecolor{Blue}{spotcolor}{PANTONE3005U,1.0}\n"
             "\\definecolor{Pale}{spotcolor}{PANTONE3005U,0.2}\n",
             "\\pagecolor{Pale}\nSpot colours: \\textcolor{Blue}{this text is blue}.\n\\newpage\nA second page.\n"),
         "xespotcolor.sty", {"Spot colours: this text is blue.", "A second page."}, {}, false},
        {"chinese_xecjk",
         doc("\\usepackage{xeCJK}\n\\setCJKmainfont{FandolKai-Regular.otf}\n", "xeCJK 汉字可以搜索。\n"), nullptr,
         {"xeCJK 汉字可以搜索。"}, {}, false},
    };

    std::vector<std::string> skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs != nullptr && !fs::exists(texdata / c.needs)) {
            skipped.push_back(c.name);
            continue;
        }
        test_support::TempDir dir("orvanite-families");
        dir.write("doc.tex", c.source);
        Shell r = sh("cd " + shell_quote(dir.path()) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") +
                     " -X compile doc.tex --outdir out 2>&1 >/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<fs::path> pdfs = {dir / "out" / "doc.pdf"};
        if (c.alone) {
            fs::create_directories(dir / "alone");
            Shell v = sh("cd " + shell_quote(dir.path()) + " && " + env + shell_quote(bin / "compile" / "velotype-compile") +
                         " doc.tex --outdir alone --orvanite /bin/false 2>&1 >/dev/null");
            EXPECT_EQ(v.status, 0) << v.out;
            pdfs.push_back(dir / "alone" / "doc.pdf");
        }
        for (const fs::path& pdf : pdfs) {
            Shell check = sh("qpdf --check " + shell_quote(pdf) + " 2>&1");
            EXPECT_EQ(check.status, 0) << pdf << "\n" << check.out;
            Shell text = sh("pdftotext -raw -enc UTF-8 " + shell_quote(pdf) + " - 2>/dev/null");
            for (const auto& t : c.text)
                EXPECT_NE(text.out.find(t), std::string::npos) << "wants " << t << " in " << pdf << "\n" << text.out;
            for (const auto& t : c.absent)
                EXPECT_EQ(text.out.find(t), std::string::npos) << "wants no " << t << " in " << pdf << "\n"
                                                               << text.out;
        }
    }
    for (const auto& s : skipped) std::printf("skipped %s: the data lacks what it loads\n", s.c_str());
}

} // namespace
