// velotype-compile on the bundled LaTeX examples, with the cache filled by
// our orvanite from the TeX data: the PDFs pass qpdf's check, their text has
// resolved references and the bibliography, every font is embedded (the
// standard PostScript fonts too), hyperref's and LaTeX's settings for the
// converter reach the PDF, a state file makes the next compile one pass, and
// SOURCE_DATE_EPOCH makes compiles byte-identical.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/temp_dir.hpp"
#include "test_support/shell_quote.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::slurp;

struct Shell {
    int status;
    std::string out;
};

// Runs a shell command; its standard error joins the output unless
// `err_to` names a file for it.
Shell sh(const std::string& cmd, const std::string& err_to = "&1") {
    std::string full = cmd + " 2>" + err_to;
    Shell r{-1, {}};
    std::FILE* p = ::popen(full.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

using test_support::shell_quote;

class Examples : public ::testing::Test {
protected:
    void SetUp() override {
        const char* texdata = std::getenv("ORVANITE_TEXDATA");
        if (!texdata || !fs::exists(fs::path(texdata) / "xelatex.ini")) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
        bin = ORVANITE_BINARY_DIR;
        // One cache for every run of the test binary: the format is made once.
        cache = bin / "e2e-cache";
        work = test_support::fresh_dir("velotype-e2e");
        fs::create_directories(work / "config");
        env = "ORVANITE_BUNDLE_DIR=" + shell_quote(texdata) + " ORVANITE_CACHE_DIR=" + shell_quote(cache) +
              " XDG_CONFIG_HOME=" + shell_quote(work / "config") + " SOURCE_DATE_EPOCH=1767225600 ";
        examples = fs::path(ORVANITE_TEST_DATA).parent_path().parent_path().parent_path() / "examples" / "latex";
    }
    void TearDown() override { fs::remove_all(work); }

    // A fresh project directory holding the examples.
    fs::path project(const std::string& name) {
        fs::path dir = work / name;
        fs::create_directories(dir);
        for (auto& e : fs::directory_iterator(examples)) fs::copy_file(e.path(), dir / e.path().filename());
        return dir;
    }

    // The digest of the support files the cache was last filled from. The
    // cache keeps the bundles of earlier TeX data beside it, each with its
    // own format.
    std::string bundle_digest() const {
        for (auto& e : fs::directory_iterator(cache / "bundles" / "hashes"))
            if (e.path().extension() != ".lock") {
                std::string digest = slurp(e.path());
                return digest.substr(0, digest.find_first_of(" \n"));
            }
        return {};
    }

    Shell velotype(const fs::path& dir, const std::string& args) {
        return sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "compile" / "velotype-compile") + " " + args);
    }

    fs::path bin, cache, work, examples;
    std::string env;
};

TEST_F(Examples, compile_to_checked_pdfs_and_settle_with_a_state_file) {
    // Fill the cache (bundle files and the LaTeX format) as the outside
    // compiler does.
    fs::path fill = project("fill");
    Shell filled =
        sh("cd " + shell_quote(fill) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile article.tex --outdir out");
    ASSERT_EQ(filled.status, 0) << filled.out;

    struct Doc {
        const char* main;
        std::vector<const char*> text;
    };
    const Doc docs[] = {
        {"article.tex",
         {"Typesetting at the Speed of Typing", "Section 2 describes", "Knuth", "Breaking paragraphs into lines"}},
        {"talk.tex", {"Live Preview", "Why snapshots"}},
        {"figure.tex", {"A picture and a drawing", "sample"}},
    };
    for (const auto& d : docs) {
        fs::path dir = project(std::string("p-") + d.main);
        // velotype-compile reads only bundle files already in the cache; the
        // outside compiler fetches the rest, as a first compile would.
        ASSERT_EQ(sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile " + d.main +
                     " --outdir first")
                      .status,
                  0)
            << d.main;
        fs::create_directories(dir / "out");
        Shell r = velotype(dir, std::string(d.main) + " --outdir out --orvanite /bin/false");
        ASSERT_EQ(r.status, 0) << d.main << "\n" << r.out;
        fs::path pdf = dir / "out" / fs::path(d.main).replace_extension("pdf");
        Shell check = sh("qpdf --check " + shell_quote(pdf));
        EXPECT_EQ(check.status, 0) << check.out;
        Shell text = sh("pdftotext " + shell_quote(pdf) + " -");
        for (const char* t : d.text)
            EXPECT_NE(text.out.find(t), std::string::npos) << d.main << ": " << t << "\n" << text.out;
        EXPECT_EQ(text.out.find("??"), std::string::npos) << d.main;
        Shell fonts = sh("pdffonts " + shell_quote(pdf) + " | tail -n +3 | awk '{print $(NF-4)}' | sort -u");
        EXPECT_EQ(fonts.out, "yes\n") << d.main << ": every font embedded\n" << sh("pdffonts " + shell_quote(pdf)).out;
    }

    // Two compiles of the same project give the same bytes.
    fs::path a = project("same-a"), b = project("same-b");
    fs::create_directories(a / "out");
    fs::create_directories(b / "out");
    ASSERT_EQ(velotype(a, "talk.tex --outdir out --orvanite /bin/false").status, 0);
    ASSERT_EQ(velotype(b, "talk.tex --outdir out --orvanite /bin/false").status, 0);
    EXPECT_EQ(slurp(a / "out" / "talk.pdf"), slurp(b / "out" / "talk.pdf"));

    // A document of ordinary LaTeX gets a state file; the next compile is one
    // pass; a changed structure makes it run in full again.
    fs::path s = project("state");
    fs::create_directories(s / "out");
    std::ofstream(s / "small.tex") << "\\documentclass{article}\n\\begin{document}\n\\section{One}\\label{one}\n"
                                      "See Section~\\ref{one}.\n\\end{document}\n";
    Shell first = velotype(s, "small.tex --outdir out --state state.json --orvanite /bin/false");
    ASSERT_EQ(first.status, 0) << first.out;
    ASSERT_TRUE(fs::exists(s / "state.json")) << first.out;
    EXPECT_NE(first.out.find("Rerunning TeX"), std::string::npos);
    Shell second = velotype(s, "small.tex --outdir out --state state.json --orvanite /bin/false");
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(second.out.find("Rerunning TeX"), std::string::npos) << second.out;
    EXPECT_NE(sh("pdftotext " + shell_quote(s / "out" / "small.pdf") + " -").out.find("See Section 1."), std::string::npos);
    std::ofstream(s / "small.tex") << "\\documentclass{article}\n\\begin{document}\n\\section{One}\\label{one}\n"
                                      "\\section{Two}\\label{two}\nSee Section~\\ref{two}.\n\\end{document}\n";
    Shell third = velotype(s, "small.tex --outdir out --state state.json --orvanite /bin/false");
    ASSERT_EQ(third.status, 0) << third.out;
    EXPECT_NE(third.out.find("Rerunning TeX"), std::string::npos) << third.out;
    EXPECT_NE(sh("pdftotext " + shell_quote(s / "out" / "small.pdf") + " -").out.find("See Section 2."), std::string::npos);
    // Garbage in the state file is ignored and rewritten.
    std::ofstream(s / "state.json") << "{ not json";
    Shell fourth = velotype(s, "small.tex --outdir out --state state.json --orvanite /bin/false");
    ASSERT_EQ(fourth.status, 0) << fourth.out;
    EXPECT_EQ(slurp(s / "state.json").rfind("{\"bundle\":", 0), 0u);

    // A disk that fills while the PDF is written (a file size limit stands
    // in for it, SIGXFSZ ignored; 1 or 2 KiB as the shell counts blocks:
    // room for the .aux, not for the PDF) fails the compile and leaves the
    // output directory exactly as the last good compile left it.
    auto listing = [](const fs::path& d) {
        std::map<std::string, std::string> files;
        for (auto& e : fs::directory_iterator(d)) files[e.path().filename().string()] = slurp(e.path());
        return files;
    };
    auto before = listing(s / "out");
    ASSERT_TRUE(before.count("small.pdf") && before.count("small.aux"));
    std::ofstream(s / "small.tex") << "\\documentclass{article}\n\\begin{document}\n\\section{Three}\\label{three}\n"
                                      "See Section~\\ref{three}.\n\\end{document}\n";
    Shell full = sh("cd " + shell_quote(s) + " && trap '' XFSZ && ulimit -f 2 && " + env +
                    shell_quote(bin / "compile" / "velotype-compile") + " small.tex --outdir out --orvanite /bin/false");
    EXPECT_EQ(full.status, 1) << full.out;
    EXPECT_NE(full.out.find("cannot write"), std::string::npos) << full.out;
    EXPECT_TRUE(listing(s / "out") == before) << "no partial PDF, no new .aux, no temporary file";

    // A truncated format in the cache is rebuilt, not trusted. It is cut in
    // a copy of the cache: the other tests of this binary read the shared
    // format while this one runs. The bundle files are linked, the formats
    // copied.
    fs::path own = work / "own-cache";
    ASSERT_EQ(sh("cp -al " + shell_quote(cache) + " " + shell_quote(own)).status, 0);
    fs::remove_all(own / "formats");
    fs::copy(cache / "formats", own / "formats");
    fs::path format;
    for (auto& e : fs::directory_iterator(own / "formats"))
        if (e.path().extension() == ".fmt" && e.path().filename().string().rfind(bundle_digest() + "-", 0) == 0)
            format = e.path();
    ASSERT_FALSE(format.empty());
    auto full_size = fs::file_size(format);
    fs::resize_file(format, full_size / 2);
    fs::path again = project("truncated-format");
    Shell rebuilt = sh("cd " + shell_quote(again) + " && " + env + "ORVANITE_CACHE_DIR=" + shell_quote(own) + " " +
                       shell_quote(bin / "orvanite" / "orvanite") + " -X compile talk.tex --outdir out");
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.out;
    EXPECT_EQ(fs::file_size(format), full_size);
    EXPECT_TRUE(fs::exists(again / "out" / "talk.pdf"));
}

// The PostScript standard fonts through psnfss: pdftex.map gives each the
// URW font file ("ptmr8r NimbusRomNo9L-Regu ... <8r.enc <utmr8a.pfb"), so
// the PDF embeds a subset of each, as of any other Type 1 font; T1 and OT1
// text reaches them through virtual fonts, and the text still extracts.
TEST_F(Examples, psnfss_documents_embed_the_standard_fonts_as_subsets) {
    struct Doc {
        const char* name;
        const char* preamble;
        const char* body;
        std::vector<const char*> fonts; // embedded under a subset tag
        std::vector<const char*> text;
    };
    const Doc docs[] = {
        {"times",
         "\\usepackage[T1]{fontenc}\\usepackage{times}",
         "Roman text, \\textbf{bold}, \\textit{italic} and na\\\"ive.",
         {"NimbusRomNo9L-Regu", "NimbusRomNo9L-Medi", "NimbusRomNo9L-ReguItal"},
         {"Roman text, bold, italic and na\xC3\xAFve."}},
        {"mathptmx",
         "\\usepackage{mathptmx}",
         "Times with math $x^2+\\sum_i y_i$.",
         {"NimbusRomNo9L-Regu", "NimbusRomNo9L-ReguItal", "StandardSymL"},
         {"Times with math"}},
        {"helvet",
         "\\usepackage[T1]{fontenc}\\usepackage{helvet}\\renewcommand{\\familydefault}{\\sfdefault}",
         "Sans serif text and \\textbf{bold sans}.",
         {"NimbusSanL-Regu", "NimbusSanL-Bold"},
         {"Sans serif text and bold sans."}},
        {"courier",
         "\\usepackage[T1]{fontenc}\\usepackage{courier}",
         "\\texttt{Typewriter text} and \\texttt{\\textit{slanted}}.",
         {"NimbusMonL-Regu", "NimbusMonL-ReguObli"},
         {"Typewriter text"}},
        {"pifont",
         "\\usepackage[T1]{fontenc}\\usepackage{mathptmx}\\usepackage[scaled]{helvet}\\usepackage{courier}"
         "\\usepackage{pifont}",
         "Times and $\\alpha+\\sum_i y_i$, \\textsf{sans \\textbf{bold}}, \\texttt{typewriter}, "
         "\\ding{43}\\ding{51} and \\Pisymbol{psy}{97}.",
         {"NimbusRomNo9L-Regu", "StandardSymL", "NimbusSanL-Regu", "NimbusSanL-Bold", "NimbusMonL-Regu", "Dingbats"},
         {"Times and", "sans bold, typewriter,"}},
    };
    fs::path dir = work / "psnfss";
    fs::create_directories(dir / "out");
    for (const auto& d : docs) {
        std::ofstream(dir / (std::string(d.name) + ".tex")) << "\\documentclass{article}\n"
                                                            << d.preamble << "\n\\begin{document}\n"
                                                            << d.body << "\n\\end{document}\n";
        // The outside compiler fills the cache with what the document reads;
        // velotype-compile then converts it alone.
        Shell first = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile " + d.name +
                         ".tex --outdir first");
        ASSERT_EQ(first.status, 0) << d.name << "\n" << first.out;
        Shell r = velotype(dir, std::string(d.name) + ".tex --outdir out --orvanite /bin/false");
        ASSERT_EQ(r.status, 0) << d.name << "\n" << r.out;
        EXPECT_EQ(r.out.find(".map"), std::string::npos) << d.name << ": no font map warnings\n" << r.out;
        EXPECT_EQ(r.out.find(".pfb"), std::string::npos) << d.name << ": no font file warnings\n" << r.out;
        fs::path pdf = dir / "out" / (std::string(d.name) + ".pdf");
        Shell check = sh("qpdf --check " + shell_quote(pdf));
        EXPECT_EQ(check.status, 0) << d.name << "\n" << check.out;
        Shell fonts = sh("pdffonts " + shell_quote(pdf));
        // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
        for (const char* f : d.fonts)
            EXPECT_NE(fonts.out.find("+" + std::string(f) + " "), std::string::npos) << d.name << ": " << f << "\n"
                                                                                     << fonts.out;
#pragma GCC diagnostic pop
        // Every font is embedded, and as a subset: a six-letter tag, then
        // "yes" under both "emb" and "sub".
        Shell listed = sh("pdffonts " + shell_quote(pdf) + " | tail -n +3 | awk '{print $1, $(NF-4), $(NF-3)}'");
        std::istringstream lines(listed.out);
        int n = 0;
        for (std::string line; std::getline(lines, line); n++)
            EXPECT_TRUE(std::regex_match(line, std::regex("[A-Z]{6}\\+\\S+ yes yes"))) << d.name << ": " << line;
        EXPECT_GE(n, static_cast<int>(d.fonts.size())) << d.name << "\n" << fonts.out;
        Shell text = sh("pdftotext " + shell_quote(pdf) + " -");
        for (const char* t : d.text)
            EXPECT_NE(text.out.find(t), std::string::npos) << d.name << ": " << t << "\n" << text.out;
    }
}

// fontspec names a font by family: families that only the TeX data holds
// (no system package installs them) are found there by both programs and
// embedded, with the member italic chooses; a family found
// nowhere stops on fontspec's own error.
TEST_F(Examples, fonts_named_by_family_are_found_in_the_support_data) {
    struct Doc {
        const char* name;
        const char* family;
        const char* body;
        std::vector<const char*> fonts; // embedded under a subset tag
        const char* text;
    };
    const Doc docs[] = {
        {"talos", "Talos", "Roman and \\textit{italic}.", {"Talos-Regular", "Talos-Italic"}, "Roman and italic."},
        {"nowhere", "No Such Family", "Never typeset.", {}, nullptr},
    };
    fs::path dir = work / "families";
    fs::create_directories(dir / "out");
    for (const auto& d : docs) {
        SCOPED_TRACE(d.name);
        std::ofstream(dir / (std::string(d.name) + ".tex"))
            << "\\documentclass{article}\n\\usepackage{fontspec}\n\\setmainfont{" << d.family
            << "}\n\\begin{document}\n" << d.body << "\n\\end{document}\n";
        Shell first = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile " + d.name +
                         ".tex --outdir first");
        if (d.text == nullptr) {
            EXPECT_EQ(first.status, 1) << first.out;
            EXPECT_NE(first.out.find("fontspec Error: The font \"" + std::string(d.family) + "\" cannot be found"),
                      std::string::npos)
                << first.out;
            continue;
        }
        ASSERT_EQ(first.status, 0) << first.out;
        // velotype-compile finds the family alone, in the cache's files.
        Shell r = velotype(dir, std::string(d.name) + ".tex --outdir out --orvanite /bin/false");
        ASSERT_EQ(r.status, 0) << r.out;
        for (const char* out : {"first", "out"}) {
            fs::path pdf = dir / out / (std::string(d.name) + ".pdf");
            EXPECT_EQ(sh("qpdf --check " + shell_quote(pdf)).status, 0) << out;
            Shell fonts = sh("pdffonts " + shell_quote(pdf) + " | tail -n +3 | awk '{print $1, $(NF-4)}'");
            for (const char* f : d.fonts)
                EXPECT_TRUE(std::regex_search(fonts.out, std::regex("[A-Z]{6}\\+" + std::string(f) + "(-Identity-H)? yes\n")))
                    << out << ": " << f << "\n" << fonts.out;
            Shell text = sh("pdftotext " + shell_quote(pdf) + " -");
            EXPECT_NE(text.out.find(d.text), std::string::npos) << out << "\n" << text.out;
        }
    }
}

// A name with a folder inside the TeX tree (the pgfornament-han manual's
// `\input{han/han56.pgf}`) finds the file whose tree path it ends, in both
// programs; a folder the file never lay in finds nothing.
TEST_F(Examples, names_with_a_folder_find_the_file_of_the_tree_they_end) {
    const char* preamble =
        "\\documentclass{article}\n\\usepackage{pgf}\n"
        "\\def\\m #1 #2 {\\pgfpathmoveto{\\pgfqpoint{#1pt}{#2pt}}}\n"
        "\\def\\l #1 #2 {\\pgfpathlineto{\\pgfqpoint{#1pt}{#2pt}}}\n"
        "\\def\\c #1 #2 #3 #4 #5 #6 {\\pgfpathcurveto{\\pgfqpoint{#1pt}{#2pt}}"
        "{\\pgfqpoint{#3pt}{#4pt}}{\\pgfqpoint{#5pt}{#6pt}}}\n"
        "\\def\\s{\\pgfusepath{fill}}\n";
    struct Doc {
        const char* name;
        const char* input;
        bool found;
    } docs[] = {
        {"folder", "han/han56.pgf", true},
        {"longer", "pgfornament-han/han/han56.pgf", true},
        {"elsewhere", "pgfhan/han56.pgf", false},
    };
    fs::path dir = work / "folders";
    fs::create_directories(dir / "out");
    for (const Doc& d : docs) {
        SCOPED_TRACE(d.name);
        std::ofstream(dir / (std::string(d.name) + ".tex"))
            << preamble << "\\begin{document}\n\\begin{pgfpicture}\\input{" << d.input
            << "}\\end{pgfpicture}\nOrnament drawn.\n\\end{document}\n";
        Shell first = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") +
                         " -X compile " + d.name + ".tex --outdir first");
        if (!d.found) {
            EXPECT_EQ(first.status, 1) << first.out;
            EXPECT_NE(first.out.find("File `" + std::string(d.input) + "' not found"), std::string::npos) << first.out;
            continue;
        }
        ASSERT_EQ(first.status, 0) << first.out;
        // velotype-compile serves the file from the cache alone.
        Shell r = velotype(dir, std::string(d.name) + ".tex --outdir out --orvanite /bin/false");
        ASSERT_EQ(r.status, 0) << r.out;
        for (const char* out : {"first", "out"}) {
            fs::path pdf = dir / out / (std::string(d.name) + ".pdf");
            EXPECT_EQ(sh("qpdf --check " + shell_quote(pdf)).status, 0) << out;
            EXPECT_NE(sh("pdftotext " + shell_quote(pdf) + " -").out.find("Ornament drawn."), std::string::npos) << out;
        }
    }
}

// hyperref and LaTeX's backend write the converter's settings as specials
// of their own prefix ("dvipdfmx:config C 0x0010", "... z 0"): the PDF
// obeys them and the compile says nothing about them. With goto checking
// off, destinations keep their names whether a link uses them or not, and
// every link still finds its destination in the name tree.
TEST_F(Examples, hyperref_and_backend_settings_reach_the_pdf) {
    struct Doc {
        const char* name;
        const char* source;
        std::vector<std::string> dests; // names in the Dests tree
        int links;                      // links to named destinations
        const char* header;             // the PDF starts with it
        bool compressed;                // Flate streams and object streams
    };
    const Doc docs[] = {
        {"links",
         "\\documentclass{article}\n\\usepackage{amsmath}\n\\usepackage{hyperref}\n\\begin{document}\n"
         "\\section{One}\\label{one}\nSee Section~\\ref{one}, \\eqref{eq} and \\cite{knuth}.\n"
         "\\begin{equation}\\label{eq} a = b \\end{equation}\n\\section{Two}\nNothing refers here.\n"
         "\\begin{thebibliography}{9}\\bibitem{knuth} D. Knuth, The \\TeX book.\\end{thebibliography}\n"
         "\\end{document}\n",
         {"Doc-Start", "page.1", "section.1", "section.2", "equation.1.1", "cite.knuth"},
         3,
         "%PDF-1.5",
         true},
        {"uncompressed",
         "\\DocumentMetadata{uncompress, pdfversion=1.7}\n\\documentclass{article}\n\\usepackage{hyperref}\n"
         "\\begin{document}\nA \\href{https://example.org/}{link}.\n\\end{document}\n",
         {"Doc-Start", "page.1"},
         0,
         "%PDF-1.7",
         false},
    };
    fs::path dir = work / "hyperref";
    fs::create_directories(dir / "out");
    for (const auto& d : docs) {
        SCOPED_TRACE(d.name);
        std::ofstream(dir / (std::string(d.name) + ".tex")) << d.source;
        Shell first = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile " + d.name +
                         ".tex --outdir first");
        ASSERT_EQ(first.status, 0) << first.out;
        Shell r = velotype(dir, std::string(d.name) + ".tex --outdir out --orvanite /bin/false");
        ASSERT_EQ(r.status, 0) << r.out;
        for (const Shell* s : {&first, &r}) {
            EXPECT_EQ(s->out.find("Unparsed material"), std::string::npos) << s->out;
            EXPECT_EQ(s->out.find("special"), std::string::npos) << s->out;
        }
        fs::path pdf = dir / "out" / (std::string(d.name) + ".pdf");
        Shell check = sh("qpdf --check " + shell_quote(pdf));
        EXPECT_EQ(check.status, 0) << check.out;
        std::string bytes = slurp(pdf);
        EXPECT_EQ(bytes.rfind(d.header, 0), 0u) << bytes.substr(0, 16);
        EXPECT_EQ(bytes.find("/FlateDecode") != std::string::npos, d.compressed);
        EXPECT_EQ(bytes.find("/ObjStm") != std::string::npos, d.compressed);

        auto json = nlohmann::json::parse(sh("qpdf --json=2 " + shell_quote(pdf), "/dev/null").out, nullptr, false);
        ASSERT_FALSE(json.is_discarded());
        const auto& objects = json["qpdf"][1];
        auto deref = [&](const nlohmann::json& v) -> const nlohmann::json& {
            if (v.is_string() && v.get<std::string>().size() > 2 && v.get<std::string>().back() == 'R')
                return objects["obj:" + v.get<std::string>()]["value"];
            return v;
        };
        // The Dests name tree, leaves and inner nodes.
        std::set<std::string> names;
        std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& node) {
            const auto& n = deref(node);
            if (n.contains("/Names"))
                for (std::size_t i = 0; i + 1 < n["/Names"].size(); i += 2) names.insert(n["/Names"][i]);
            if (n.contains("/Kids"))
                for (const auto& kid : n["/Kids"]) walk(kid);
        };
        const auto& root = deref(objects["trailer"]["value"]["/Root"]);
        ASSERT_TRUE(root.contains("/Names"));
        walk(deref(root["/Names"])["/Dests"]);
        for (const auto& name : d.dests) EXPECT_EQ(names.count("u:" + name), 1u) << name;
        int links = 0;
        for (const auto& [key, object] : objects.items()) {
            const auto& value = object.contains("value") ? object["value"] : object;
            if (!value.is_object() || value.value("/Subtype", "") != "/Link" || !value.contains("/A")) continue;
            const auto& action = deref(value["/A"]);
            if (action.value("/S", "") != "/GoTo") continue;
            links++;
            EXPECT_EQ(names.count(action["/D"].get<std::string>()), 1u) << action.dump();
        }
        EXPECT_EQ(links, d.links);
    }
}

// A document that writes a file under its own name, or over a chapter it
// read: velotype-compile cannot keep that in a record and hands the compile
// over, with the intermediates to be kept in the document's directory; the
// main file and the chapter stay as they were.
TEST_F(Examples, a_compile_handed_over_keeps_the_files_it_read) {
    struct Case {
        const char* name;
        std::string writes; // what \openout names
    };
    const std::string chapter = "Chapter text.\n";
    for (const Case& c : {Case{"writes-itself", "doc.tex"}, Case{"writes-its-chapter", "chapter"}}) {
        SCOPED_TRACE(c.name);
        fs::path dir = work / c.name;
        fs::create_directories(dir);
        const std::string doc = "\\documentclass{article}\n\\begin{document}\n\\input{chapter}\n"
                                "\\immediate\\openout1=" +
                                c.writes + "\\immediate\\write1{written}\\immediate\\closeout1\n\\end{document}\n";
        std::ofstream(dir / "doc.tex") << doc;
        std::ofstream(dir / "chapter.tex") << chapter;
        Shell r = velotype(dir, "doc.tex --outdir .");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("note: handing the compile to orvanite"), std::string::npos) << r.out;
        EXPECT_EQ(slurp(dir / "doc.tex"), doc);
        EXPECT_EQ(slurp(dir / "chapter.tex"), chapter);
        EXPECT_TRUE(fs::is_regular_file(dir / "doc.pdf")) << r.out;
    }
}

// Where a chapter's .aux may go in the output directory, in both
// compilers: under a folder that is the output directory's own, made when
// missing; never through a link (to a folder, or as the file itself), and
// never out of the output directory by its name. Where a folder cannot be
// used, the chapter's .aux is not kept, one warning names it, and the
// compile still succeeds. A file TeX writes in a folder that the main .aux
// does not read is not a chapter's, and is not kept.
TEST_F(Examples, chapter_files_are_kept_only_in_folders_of_the_output_directory) {
    const std::string planted = "\\newwrite\\x\\immediate\\openout\\x=chap/planted.aux"
                                "\\immediate\\write\\x{planted}\\immediate\\closeout\\x\n";
    auto writes = [](const std::string& name) {
        return "\\newwrite\\x\\immediate\\openout\\x=" + name + "\\immediate\\write\\x{x}\\immediate\\closeout\\x\n";
    };
    struct Case {
        const char* what;
        std::string body;                         // after \include{chap/one}
        std::function<void(const fs::path&)> set; // the project, before the compile
        bool compiles;
        const char* warning; // the one warning, if any
        std::vector<std::string> kept, absent;    // below out/
        // Names refused as TeX writes them: velotype-compile cannot record
        // them and hands such a compile to orvanite, which refuses them.
        bool orvanite_only = false;
    };
    const fs::path away = work / "away";
    const Case cases[] = {
        {"a link to a folder elsewhere", planted,
         [&](const fs::path& p) { fs::create_directory_symlink(away, p / "out" / "chap"); }, true,
         "warning: `out/chap/one.aux` is not kept: `out/chap` is a symbolic link", {}, {}},
        {"a plain file", "",
         [](const fs::path& p) { std::ofstream(p / "out" / "chap") << "mine"; }, true,
         "warning: `out/chap/one.aux` is not kept: `out/chap` is not a folder", {}, {}},
        {"a real folder, made when missing", planted, [](const fs::path&) {}, true, nullptr, {"chap/one.aux"},
         {"chap/planted.aux"}},
        {"a linked .aux, replaced", "",
         [&](const fs::path& p) {
             fs::create_directories(p / "out" / "chap");
             fs::create_symlink(away / "one.aux", p / "out" / "chap" / "one.aux");
         },
         true, nullptr, {"chap/one.aux"}, {}},
        {"an absolute name", writes((away / "abs.aux").string()), [](const fs::path&) {}, false, nullptr, {}, {},
         true},
        {"a name that climbs out", writes("../up.aux"), [](const fs::path&) {}, false, nullptr, {}, {}, true},
        {"a folder's name that climbs out", writes("chap/../../up.aux"), [](const fs::path&) {}, false, nullptr, {},
         {}, true},
    };
    const struct {
        const char* name;
        std::string command;
    } compilers[] = {
        {"orvanite", shell_quote(bin / "orvanite" / "orvanite") + " -X compile --keep-intermediates --outdir out"},
        // A hand-over goes to our orvanite, found beside this program.
        {"velotype-compile", shell_quote(bin / "compile" / "velotype-compile") + " --outdir out"},
    };
    int n = 0;
    for (const auto& c : cases)
        for (const auto& compiler : compilers) {
            if (c.orvanite_only && &compiler != &compilers[0]) continue;
            SCOPED_TRACE(std::string(c.what) + ", " + compiler.name);
            fs::path dir = work / ("chapters-" + std::to_string(n++));
            fs::create_directories(dir / "chap");
            fs::create_directories(dir / "out");
            fs::remove_all(away);
            fs::create_directories(away);
            std::ofstream(away / "one.aux") << "theirs";
            std::ofstream(dir / "chap" / "one.tex") << "\\section{One}\\label{one}\nOne.\n";
            std::ofstream(dir / "main.tex") << "\\documentclass{article}\n\\begin{document}\n\\include{chap/one}\n"
                                            << c.body << "\\end{document}\n";
            c.set(dir);
            Shell r = sh("cd " + shell_quote(dir) + " && " + env + compiler.command + " main.tex");
            EXPECT_EQ(r.status == 0, c.compiles) << r.out;
            if (c.compiles) {
                EXPECT_TRUE(fs::is_regular_file(dir / "out" / "main.pdf")) << r.out;
            }
            std::size_t warnings = 0;
            for (std::size_t at = 0; (at = r.out.find(" is not kept", at)) != std::string::npos; at++) warnings++;
            EXPECT_EQ(warnings, c.warning ? 1u : 0u) << r.out;
            if (c.warning) {
                EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
            }
            // Nothing reached the folder elsewhere, or out of the project.
            EXPECT_EQ(slurp(away / "one.aux"), "theirs");
            EXPECT_EQ(std::distance(fs::directory_iterator(away), fs::directory_iterator()), 1) << r.out;
            EXPECT_FALSE(fs::exists(work / "up.aux"));
            EXPECT_FALSE(fs::exists(dir / "up.aux"));
            if (fs::is_regular_file(fs::symlink_status(dir / "out" / "chap"))) {
                EXPECT_EQ(slurp(dir / "out" / "chap"), "mine");
            }
            for (const auto& name : c.kept)
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out" / name))) << name << "\n" << r.out;
            for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(dir / "out" / name)) << name;
        }
}

// A document that TeX stops on (a package that does not exist, in the main
// file or in a chapter) is handed over with that error and its place; the
// outside compiler says it too, and leaves the bundle files it read in the
// cache, so that the next compile of the document meets the same error
// instead of a file missing from the cache. The cache is the test's own:
// the packages are fetched by these compiles alone.
TEST_F(Examples, a_compile_that_tex_stops_is_handed_over_with_the_error_that_stopped_it) {
    fs::path dir = work / "stopped";
    fs::create_directories(dir / "out");
    std::string own = "ORVANITE_CACHE_DIR=" + shell_quote(work / "cache") + " ";
    std::ofstream(dir / "primer.tex") << "\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n";
    ASSERT_EQ(sh("cd " + shell_quote(dir) + " && " + env + own + shell_quote(bin / "orvanite" / "orvanite") +
                 " -X compile primer.tex --outdir first")
                  .status,
              0);
    std::ofstream(dir / "pkg.tex") << "\\documentclass{article}\n\\usepackage{xspace}\n\\usepackage{nosuchpkgxyz}\n"
                                      "\\begin{document}\nText.\n\\end{document}\n";
    std::ofstream(dir / "chap.tex") << "Chapter text.\nMore of it.\n\\input{nosuchfile}\nEnd.\n";
    std::ofstream(dir / "book.tex") << "\\documentclass{article}\n\\usepackage{multicol}\n\\begin{document}\n"
                                       "\\input{chap}\n\\end{document}\n";
    const struct {
        const char* main;
        const char* missing; // the bundle file the first compile fetches
        std::string error;
    } cases[] = {
        {"pkg.tex", "xspace.sty", "pkg.tex:3: LaTeX Error: File `nosuchpkgxyz.sty' not found."},
        {"book.tex", "multicol.sty", "chap.tex:3: LaTeX Error: File `nosuchfile.tex' not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.main);
        const std::string command =
            "cd " + shell_quote(dir) + " && " + env + own + shell_quote(bin / "compile" / "velotype-compile") + " " + c.main + " --outdir out";
        Shell first = sh(command);
        EXPECT_EQ(first.status, 1) << first.out;
        EXPECT_NE(first.out.find(std::string("`") + c.missing + "` is not in the support-file cache yet"),
                  std::string::npos)
            << first.out;
        EXPECT_NE(first.out.find("\nerror: " + c.error + "\nerror: TeX stopped there: terminal input forbidden\n"),
                  std::string::npos)
            << first.out;
        Shell again = sh(command);
        EXPECT_EQ(again.status, 1) << again.out;
        EXPECT_NE(again.out.find("note: handing the compile to orvanite: TeX stopped on an error: " + c.error +
                                 " (terminal input forbidden)\n"),
                  std::string::npos)
            << again.out;
        EXPECT_EQ(again.out.find("support-file cache"), std::string::npos) << again.out;
    }
}

// What velotype-compile prints. A compile hands over with one note that
// says why, never with the abandoned TeX run's own output; warnings come
// once, in UTF-8, with their text after their file and line, after the
// hand-over as well; a bundle without the CJK font maps gives no warnings
// about them.
TEST_F(Examples, compile_messages_are_the_users_concern_only) {
    fs::path dir = work / "messages";
    fs::create_directories(dir / "out");
    // Latin Modern has no capital sharp s; the undefined reference makes the
    // outside compiler run TeX twice.
    std::ofstream(dir / "warn.tex") << "\\documentclass{article}\n\\begin{document}\n"
                                       "Gro\xC3\x9F, GRO\xE1\xBA\x9E, see \\ref{nowhere}.\n\\end{document}\n";
    Shell filled =
        sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile warn.tex --outdir first");
    ASSERT_EQ(filled.status, 0) << filled.out;
    const std::string missing = "There is no \xE1\xBA\x9E (U+1E9E) in font";
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    };

    // Standard error alone: the terminal output of each TeX pass, which
    // names the character too, is on standard output.
    auto stderr_of = [&](const std::string& cmd) {
        Shell r = sh(cmd, shell_quote(work / "stderr.txt"));
        return Shell{r.status, slurp(work / "stderr.txt")};
    };
    Shell direct = stderr_of("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "compile" / "velotype-compile") +
                             " warn.tex --outdir out --orvanite /bin/false");
    ASSERT_EQ(direct.status, 0) << direct.out;
    EXPECT_EQ(count(direct.out, missing), 1u) << direct.out;
    EXPECT_EQ(direct.out.find(".map"), std::string::npos) << direct.out;

    // A chapter saved as Latin-1: the warning has its text after the file
    // and line, on one line.
    std::ofstream(dir / "lat.tex") << "Caf\xE9 au lait.\n";
    std::ofstream(dir / "latin.tex") << "\\documentclass{article}\n\\begin{document}\n\\input{lat}\n\\end{document}\n";
    ASSERT_EQ(
        sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile latin.tex --outdir first")
            .status,
        0);
    Shell latin = stderr_of("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "compile" / "velotype-compile") +
                            " latin.tex --outdir out --orvanite /bin/false");
    ASSERT_EQ(latin.status, 0) << latin.out;
    EXPECT_EQ(count(latin.out, "warning: lat:1: Invalid UTF-8 byte or sequence at line 1 replaced by U+FFFD.\n"), 1u)
        << latin.out;

    // A user configuration file makes velotype-compile hand every compile
    // over; the outside compiler's passes say each warning once.
    fs::create_directories(work / "handing" / "orvanite");
    std::ofstream(work / "handing" / "orvanite" / "config.toml") << "\n";
    std::string handing = "cd " + shell_quote(dir) + " && " + env + "XDG_CONFIG_HOME=" + shell_quote(work / "handing") + " " +
                          shell_quote(bin / "compile" / "velotype-compile") + " warn.tex --outdir out";
    EXPECT_EQ(count(sh(handing + " 2>/dev/null").out,
                    "note: handing the compile to orvanite: the support-file cache is not ready\n"),
              1u);
    Shell handed = stderr_of(handing);
    ASSERT_EQ(handed.status, 0) << handed.out;
    EXPECT_EQ(count(handed.out, missing), 1u) << handed.out;

    // A class listed by the bundle but not fetched yet: TeX cannot read it,
    // and the compile goes to the outside compiler (here a stand-in that
    // shows its arguments) with a note naming the file, and nothing of
    // TeX's own complaint.
    fs::path data = cache / "bundles" / "data" / bundle_digest();
    ASSERT_TRUE(fs::is_directory(data)) << data;
    std::error_code ec;
    fs::remove(data / "amsart.cls", ec);
    std::ofstream(dir / "ams.tex") << "\\documentclass{amsart}\n\\begin{document}\nText.\n\\end{document}\n";
    Shell cold = velotype(dir, "ams.tex --outdir out --log-records --orvanite /bin/echo");
    EXPECT_EQ(cold.status, 0) << cold.out;
    const std::string note = "note: handing the compile to echo: `amsart.cls` is not in the support-file cache yet\n";
    std::size_t nul = cold.out.find('\0');
    ASSERT_NE(nul, std::string::npos) << cold.out;
    EXPECT_EQ(cold.out.compare(nul + 1, note.size(), note), 0) << cold.out;
    EXPECT_NE(cold.out.find("-X compile ams.tex --print --keep-intermediates --outdir out", nul), std::string::npos)
        << cold.out;
    EXPECT_EQ(cold.out.find("amsart.cls' not found"), std::string::npos) << cold.out;
    EXPECT_EQ(cold.out.find("Enter file name"), std::string::npos) << cold.out;
    EXPECT_EQ(cold.out.find("This is "), std::string::npos) << cold.out;

    // A TeX error: the note gives TeX's first error; TeX's own report of it
    // is not shown.
    std::ofstream(dir / "bad.tex") << "\\documentclass{article}\n\\begin{document}\n\\nosuchmacro\n\\end{document}\n";
    Shell bad = velotype(dir, "bad.tex --outdir out --orvanite /bin/echo");
    EXPECT_NE(
        bad.out.find("note: handing the compile to echo: TeX reported an error: bad.tex:3: Undefined control sequence"),
        std::string::npos)
        << bad.out;
    EXPECT_EQ(bad.out.find("! Undefined control sequence"), std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find("\\nosuchmacro"), std::string::npos) << bad.out;
}

// A bibliography style that never ends, or grows without end, ends the
// compile of both programs with an error that names the style: BibTeX's
// bounds stop it (velotype-compile hands the compile over, and the outside
// compiler meets the same bound). A compile that hangs fails at the bound
// of the shell command instead of holding the test. One that writes
// without end leaves a transcript no longer than its bound.
TEST_F(Examples, a_bibliography_style_that_never_ends_fails_the_compile_naming_it) {
    fs::path dir = work / "endless-style";
    fs::create_directories(dir / "out");
    std::ofstream(dir / "primer.tex") << "\\documentclass{article}\n\\begin{document}\n\\section{Primer}\n"
                                         "Text in \\textbf{bold} and \\emph{italics}.\n\\end{document}\n";
    // The class and its files are fetched into the cache by a compile that
    // succeeds, so that velotype-compile runs BibTeX itself.
    Shell primed = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile primer.tex");
    ASSERT_EQ(primed.status, 0) << primed.out;
    std::ofstream(dir / "main.tex") << "\\documentclass{article}\n\\begin{document}\nSee \\cite{knuth}.\n"
                                       "\\bibliographystyle{endless}\n\\bibliography{refs}\n\\end{document}\n";
    std::ofstream(dir / "refs.bib") << "@book{knuth, title = {The TeXbook}}\n";

    struct Style {
        const char* body;
        const char* why;
    };
    const Style styles[] = {
        {"{ #1 } { skip$ } while$",
         "one of its functions ran for more than 100000000 steps, as one that loops for ever does"},
        {"\"x\" { #1 } { duplicate$ * } while$", "it needed more than 256 MiB of memory"},
        // 64 Ki unbalanced braces: each width$ writes the text in one
        // warning, not once for every brace.
        {"\"}\" #1 'n := { n #65536 < } { duplicate$ * n n + 'n := } while$ { #1 } { duplicate$ width$ pop$ } "
         "while$",
         "it wrote more than 16 MiB of messages"},
    };
    // Each program's words before the reason: velotype-compile's own
    // BibTeX run is the one that stops first.
    const std::pair<std::string, std::string> programs[] = {
        {shell_quote(bin / "orvanite" / "orvanite") + " -X compile main.tex --outdir out", "caused by: "},
        {shell_quote(bin / "compile" / "velotype-compile") + " main.tex --outdir out",
         "note: handing the compile to orvanite: BibTeX stopped: "}};
    for (const auto& style : styles) {
        std::ofstream(dir / "endless.bst") << "ENTRY{title}{}{}\nINTEGERS{n}\nFUNCTION{book}{ }\nREAD\nFUNCTION{f}{ "
                                           << style.body << " }\nEXECUTE{f}\n";
        for (const auto& [program, before] : programs) {
            Shell r = sh("cd " + shell_quote(dir) + " && " + env + "timeout 300 " + program);
            EXPECT_EQ(r.status, 1) << program << "\n" << r.out;
            EXPECT_NE(r.out.find(before + "the style `endless.bst` was stopped: " + style.why), std::string::npos)
                << program << "\n"
                << r.out;
            EXPECT_FALSE(fs::exists(dir / "out" / "main.pdf")) << program;
            std::error_code ec;
            EXPECT_LE(fs::file_size(dir / "out" / "main.blg", ec), uint64_t(17) << 20) << program;
        }
    }
}

// A paper as it is sent to a journal: its .bbl and not its .bib. Both
// programs typeset with the bibliography the project carries, never put
// BibTeX's empty one over it or into another output folder, and say once
// which database was missing. Without a .bbl the compile goes on as
// before: the citations stay unresolved. A project that names two
// databases and has one of them typesets what BibTeX read from it, not an
// older .bbl, and says which one is missing.
TEST_F(Examples, a_bibliography_kept_without_its_database_is_used_as_it_is) {
    // The journal's style gave other labels than `plain` would.
    const std::string bbl = "\\begin{thebibliography}{KP81}\n\n"
                            "\\bibitem[Knu84]{knuth84}\nDonald~E. Knuth.\n\\newblock {\\em The {\\TeX}book}.\n"
                            "\\newblock Addison-Wesley, 1984.\n\n"
                            "\\bibitem[KP81]{knuthplass81}\nDonald~E. Knuth and Michael~F. Plass.\n"
                            "\\newblock Breaking paragraphs into lines.\n\\newblock {\\em Software}, 11(11), 1981.\n\n"
                            "\\bibitem[Lam94]{lamport94}\nLeslie Lamport.\n\\newblock {\\em {\\LaTeX}}.\n"
                            "\\newblock Addison-Wesley, 1994.\n\n\\end{thebibliography}\n";
    const std::string warning = "warning: the database file refs.bib could not be read; the bibliography main.bbl "
                                "kept in the project is used\n";
    // The bundle files the paper needs are fetched by a compile that has its
    // database, so that velotype-compile runs BibTeX itself.
    fs::path primer = project("kept-bbl-primer");
    ASSERT_EQ(
        sh("cd " + shell_quote(primer) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile article.tex --outdir out")
            .status,
        0);

    const std::string velotype_bin = shell_quote(bin / "compile" / "velotype-compile");
    const std::string orvanite_bin = shell_quote(bin / "orvanite" / "orvanite") + " -X compile";
    struct Case {
        const char* name;
        std::string command; // run in the project on main.tex
        const char* out;     // the output folder, relative to the project
        bool has_bbl;
        const char* cited; // in the PDF's text
        const char* databases = "refs"; // as \bibliography names them; refs.bib is there when two are named
    };
    const Case cases[] = {
        {"velotype_beside", velotype_bin + " main.tex --outdir .", ".", true, "compile [Knu84,"},
        {"orvanite_beside", orvanite_bin + " main.tex --keep-intermediates", ".", true, "compile [Knu84,"},
        {"velotype_elsewhere", velotype_bin + " main.tex --outdir out", "out", true, "Plass [KP81]"},
        {"orvanite_elsewhere", orvanite_bin + " main.tex --outdir out --keep-intermediates", "out", true,
         "Plass [KP81]"},
        {"without_a_bbl", velotype_bin + " main.tex --outdir .", ".", false, "compile [?,"},
        {"velotype_one_of_two", velotype_bin + " main.tex --outdir out", "out", true, "compile [1, 3]", "refs,extra"},
        {"orvanite_one_of_two", orvanite_bin + " main.tex --outdir out --keep-intermediates", "out", true, "compile [1, 3]", "refs,extra"},
    };
    const std::string left_out =
        "warning: the database file extra.bib could not be read; the bibliography leaves out its entries\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = project(std::string("kept-bbl-") + c.name);
        const bool two = std::string(c.databases) != "refs";
        std::string main = slurp(dir / "article.tex");
        main.replace(main.find("\\bibliography{refs}"), 19, std::string("\\bibliography{") + c.databases + "}");
        std::ofstream(dir / "main.tex") << main;
        fs::remove(dir / "article.tex");
        if (!two) fs::remove(dir / "refs.bib");
        if (c.has_bbl) std::ofstream(dir / "main.bbl", std::ios::binary) << bbl;
        fs::create_directories(dir / c.out);
        Shell r = sh("cd " + shell_quote(dir) + " && " + env + c.command, shell_quote(work / "stderr.txt"));
        std::string err = slurp(work / "stderr.txt");
        ASSERT_EQ(r.status, 0) << err;
        // One warning names the database, and it is the one that says why.
        std::size_t naming = 0;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("warning:") && line.find("refs.bib") != std::string::npos) naming++;
        EXPECT_EQ(err.find(warning) != std::string::npos, c.has_bbl && !two) << err;
        EXPECT_EQ(err.find(left_out) != std::string::npos, two) << err;
        if (c.has_bbl && !two) {
            EXPECT_EQ(naming, 1u) << err;
            EXPECT_EQ(slurp(dir / "main.bbl"), bbl);
        }
        // BibTeX's own bibliography goes out only when it is the one typeset.
        if (std::string(c.out) != ".") {
            EXPECT_EQ(fs::exists(dir / c.out / "main.bbl"), two);
        }
        Shell text = sh("pdftotext " + shell_quote(dir / c.out / "main.pdf") + " -");
        EXPECT_NE(text.out.find(c.cited), std::string::npos) << text.out;
    }
}

// Under a limit on the address space too low for the compile, both
// compilers end with an "out of memory" message of their own and exit 1,
// wherever the system refused (reading the support files' index, in TeX,
// in the converter): never on a signal or an uncaught exception, never
// naming another cause (a cache not ready, a TeX error) and never handing
// the compile to a program that would run under the same limit. A limit
// below what the dynamic loader needs to start a program is passed over.
// Each compile runs in a child under its own limit.
TEST_F(Examples, under_a_memory_limit_both_compilers_say_that_memory_ran_out) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer maps more address space than any of these limits; the gcc build runs this";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the sanitizer maps more address space than any of these limits; the gcc build runs this";
#endif
#endif
    fs::path dir = project("limits");
    ASSERT_EQ(sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") +
                 " -X compile article.tex --outdir first")
                  .status,
              0);
    fs::create_directories(dir / "out");
    const std::string compilers[] = {
        shell_quote(bin / "compile" / "velotype-compile") + " article.tex --outdir out --orvanite /bin/false",
        shell_quote(bin / "orvanite" / "orvanite") + " -X compile article.tex --outdir out",
    };
    int limited = 0;
    for (int mib : {56, 60, 64, 72, 96, 128, 160, 200, 256, 320}) {
        for (const auto& compiler : compilers) {
            SCOPED_TRACE(std::to_string(mib) + " MiB: " + compiler);
            Shell r = sh("cd " + shell_quote(dir) + " && ulimit -v " + std::to_string(mib << 10) + " && exec env " +
                         env + compiler);
            if (r.status == 127 && r.out.find("error while loading shared libraries") != std::string::npos) continue;
            if (r.status == 0) continue;
            limited++;
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_NE(r.out.find("error: out of memory"), std::string::npos) << r.out;
            for (const char* other : {"terminate called", "not ready", "handing the compile", "TeX stopped"})
                EXPECT_EQ(r.out.find(other), std::string::npos) << other << "\n" << r.out;
        }
    }
    EXPECT_GT(limited, 0) << "no limit was too low for the compile";
}

// An empty document fails in both programs with the reason, and
// velotype-compile does not hand it over to say so.
TEST_F(Examples, an_empty_document_fails_saying_it_has_no_pages) {
    fs::path dir = work / "empty";
    fs::create_directories(dir / "out");
    std::ofstream(dir / "primer.tex") << "\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n";
    ASSERT_EQ(
        sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile primer.tex --outdir first")
            .status,
        0);
    std::ofstream(dir / "d.tex") << "\\documentclass{article}\n\\begin{document}\\end{document}\n";
    const std::string error = "error: the document has no pages: TeX wrote \"No pages of output.\"\n";
    for (const std::string& command : {shell_quote(bin / "compile" / "velotype-compile") + " d.tex --outdir out",
                                       shell_quote(bin / "orvanite" / "orvanite") + " -X compile d.tex --outdir out"}) {
        SCOPED_TRACE(command);
        Shell r = sh("cd " + shell_quote(dir) + " && " + env + command);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(error), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("handing"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("d.xdv"), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(dir / "out" / "d.pdf"));
    }
}

// A main file whose name takes 240 bytes (78 CJK characters of three bytes
// each) compiles in both programs: every temporary beside an output fits
// wherever the output's own name fits. velotype-compile may not hand over,
// so that its own temporaries are the ones tried.
TEST_F(Examples, a_main_file_with_a_long_name_compiles_to_its_pdf) {
    fs::path dir = work / "long";
    fs::create_directories(dir / "out");
    std::string stem = "a";
    for (int i = 0; i < 78; i++) stem += "\xe6\x96\x87"; // 文
    stem += "b";
    const std::string main = stem + ".tex";
    ASSERT_EQ(main.size(), 240u);
    std::ofstream(dir / main) << "\\documentclass{article}\n\\begin{document}\nLong named.\n\\end{document}\n";
    for (const std::string& command :
         {shell_quote(bin / "orvanite" / "orvanite") + " -X compile " + shell_quote(main) + " --outdir first",
          shell_quote(bin / "compile" / "velotype-compile") + " " + shell_quote(main) + " --outdir out --orvanite /bin/false"}) {
        SCOPED_TRACE(command);
        Shell r = sh("cd " + shell_quote(dir) + " && " + env + command);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    for (const char* outdir : {"first", "out"}) {
        fs::path pdf = dir / outdir / (stem + ".pdf");
        EXPECT_NE(sh("pdftotext " + shell_quote(pdf) + " -").out.find("Long named."), std::string::npos) << pdf;
        for (auto& e : fs::directory_iterator(dir / outdir))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
}

// Theses in both compilers. A thesis of three \include'd chapters, two of
// them in folders: each chapter's .aux is kept under its folder, and a
// compile with \includeonly keeps the numbers and references of the
// chapters it leaves out (LaTeX reads them from those files). A biblatex
// entry set over BibTeX names its members only in the pass after BibTeX's
// first run: BibTeX runs again, and the citation and the bibliography show
// them. orvanite runs first and fills the cache for velotype-compile,
// which may not hand over; then orvanite compiles beside the document.
TEST_F(Examples, theses_keep_chapter_numbers_and_entry_sets_in_both_compilers) {
    fs::path dir = work / "thesis";
    fs::create_directories(dir / "chap");
    fs::create_directories(dir / "back");
    const std::string body = "\\begin{document}\n\\include{intro}\n\\include{chap/two}\n\\include{back/three}\n"
                             "\\end{document}\n";
    std::ofstream(dir / "intro.tex") << "\\chapter{Intro}\\label{ch:intro}\nOn to Chapter~\\ref{ch:three}.\n";
    std::ofstream(dir / "chap" / "two.tex")
        << "\\chapter{Two}\\label{ch:two}\nThis is Chapter~\\ref{ch:two}. Back to Chapter~\\ref{ch:intro}, on to "
           "Chapter~\\ref{ch:three}.\n";
    std::ofstream(dir / "back" / "three.tex") << "\\chapter{Three}\\label{ch:three}\nThe end.\n";
    std::ofstream(dir / "sets.tex") << "\\documentclass{article}\n\\usepackage[backend=bibtex]{biblatex}\n"
                                       "\\addbibresource{refs.bib}\n\\begin{document}\nSee \\cite{pair}.\n"
                                       "\\printbibliography\n\\end{document}\n";
    std::ofstream(dir / "refs.bib") << "@set{pair, entryset={alpha,beta}}\n"
                                       "@article{alpha, author={Ann Alpha}, title={First}, journal={J}, year={2001}}\n"
                                       "@article{beta, author={Bob Beta}, title={Second}, journal={J}, year={2002}}\n";
    const struct {
        const char* out;
        std::string command; // followed by the main file
    } compilers[] = {
        {"out-o", shell_quote(bin / "orvanite" / "orvanite") + " -X compile --keep-intermediates --outdir out-o"},
        {"out-v", shell_quote(bin / "compile" / "velotype-compile") + " --outdir out-v --orvanite /bin/false"},
        // Beside the document, last: the chapters' .aux files an earlier
        // compile left there are replaced as the job's own are.
        {".", shell_quote(bin / "orvanite" / "orvanite") + " -X compile --keep-intermediates"},
    };
    auto text_of = [&](const fs::path& pdf) { return sh("pdftotext " + shell_quote(pdf) + " - | tr -s ' \\n' ' '").out; };
    for (const auto& c : compilers) {
        SCOPED_TRACE(c.out);
        fs::create_directories(dir / c.out);
        std::ofstream(dir / "main.tex") << "\\documentclass{report}\n" << body;
        Shell all = sh("cd " + shell_quote(dir) + " && " + env + c.command + " main.tex");
        ASSERT_EQ(all.status, 0) << all.out;
        for (const char* aux : {"intro.aux", "chap/two.aux", "back/three.aux"})
            EXPECT_TRUE(fs::is_regular_file(dir / c.out / aux)) << aux << "\n" << all.out;
        std::ofstream(dir / "main.tex") << "\\documentclass{report}\n\\includeonly{chap/two}\n" << body;
        Shell only = sh("cd " + shell_quote(dir) + " && " + env + c.command + " main.tex");
        ASSERT_EQ(only.status, 0) << only.out;
        EXPECT_EQ(only.out.find("is not kept"), std::string::npos) << only.out;
        std::string text = text_of(dir / c.out / "main.pdf");
        // The chapter's own label too: its .aux, written before the main
        // .aux could read it, is read back and changes in the next pass.
        EXPECT_NE(text.find("Chapter 2 Two This is Chapter 2. Back to Chapter 1, on to Chapter 3."), std::string::npos)
            << text;
        EXPECT_EQ(text.find("Intro"), std::string::npos) << text;

        Shell sets = sh("cd " + shell_quote(dir) + " && " + env + c.command + " sets.tex");
        ASSERT_EQ(sets.status, 0) << sets.out;
        text = text_of(dir / c.out / "sets.pdf");
        EXPECT_NE(text.find("See [1]."), std::string::npos) << text;
        EXPECT_NE(text.find("Ann Alpha. “First”. In: J (2001); Bob Beta. “Second”"), std::string::npos) << text;
    }
}

// A document that writes a scratch file, reads it back and writes it anew
// with other contents in the same pass (as every package manual that shows
// its examples does) runs the passes its references need, in both
// compilers: each read shows what the pass itself had just written. The
// scratch file under the job's name is one velotype-compile can keep; under
// another name orvanite compiles it alone.
TEST_F(Examples, a_scratch_file_written_and_read_back_costs_no_pass) {
    fs::path dir = work / "scratch";
    fs::create_directories(dir / "out-o");
    fs::create_directories(dir / "out-v");
    auto doc = [](const std::string& file, const char* first, const char* second) {
        return "\\documentclass{article}\n\\newwrite\\scratch\n"
               "\\newcommand\\example[1]{\\immediate\\openout\\scratch=" + file +
               "\\immediate\\write\\scratch{#1}\\immediate\\closeout\\scratch\\input{" + file + "}}\n"
               "\\begin{document}\n\\section{One}\\label{one}\n\\example{" + first + "} \\example{" + second +
               "} See Section~\\ref{one}.\n\\end{document}\n";
    };
    const struct {
        const char* main;
        std::string text;
        const char* shown;
    } docs[] = {
        {"job.tex", doc("\\jobname.out", "First.", "Second."), "First. Second. See Section 1."},
        {"same.tex", doc("\\jobname.out", "Again.", "Again."), "Again. Again. See Section 1."},
        {"named.tex", doc("scratch.out", "First.", "Second."), "First. Second. See Section 1."},
    };
    auto passes = [](const std::string& out, const char* line) {
        std::size_t n = 0;
        for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
        return n;
    };
    for (const auto& d : docs) {
        SCOPED_TRACE(d.main);
        std::ofstream(dir / d.main) << d.text;
        Shell o = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") +
                     " -X compile --print --outdir out-o " + d.main);
        ASSERT_EQ(o.status, 0) << o.out;
        EXPECT_EQ(passes(o.out, "Transcript written on"), 2u) << o.out;
        fs::path pdf = fs::path(d.main).replace_extension("pdf");
        std::string text = sh("pdftotext " + shell_quote(dir / "out-o" / pdf) + " - | tr -s ' \\n' ' '").out;
        EXPECT_NE(text.find(d.shown), std::string::npos) << text;
        if (std::string(d.main) == "named.tex") continue;
        Shell v = velotype(dir, std::string(d.main) + " --outdir out-v --orvanite /bin/false");
        ASSERT_EQ(v.status, 0) << v.out;
        EXPECT_EQ(passes(v.out, "Rerunning TeX"), 1u) << v.out;
        text = sh("pdftotext " + shell_quote(dir / "out-v" / pdf) + " - | tr -s ' \\n' ' '").out;
        EXPECT_NE(text.find(d.shown), std::string::npos) << text;
    }
}

// Errors in both compilers, each once, where the author wrote it: a
// misspelt babel option on the document's \usepackage line with all of
// babel's message, an option geometry or hyperref hands keyval that no key
// takes on that line too, an undefined command once, a brace left open in
// an \include'd chapter in that chapter, and a paragraph that ended inside
// an argument on the line that ended it, with TeX's message as TeX words
// it. velotype-compile hands over saying the same; once the outside
// compiler has printed TeX's terminal output, which it flushed last in the
// middle of a line, the errors start lines of their own.
TEST_F(Examples, errors_are_placed_once_where_the_author_wrote_them) {
    fs::path dir = work / "errors";
    fs::create_directories(dir / "out");
    std::ofstream(dir / "chap.tex") << "First line.\nSome \\textbf{bold\ntext.\n\nEnd.\n";
    const struct {
        const char* main;
        const char* text;
        std::string error;
    } cases[] = {
        {"lang.tex",
         "\\documentclass{article}\n\\usepackage{xspace}\n\\usepackage[frech]{babel}\n\\begin{document}\nText.\n"
         "\\end{document}\n",
         "lang.tex:3: Package babel Error: Unknown option 'frech'. Either you misspelled it or the language "
         "definition file frech.ldf was not found."},
        {"undef.tex", "\\documentclass{article}\n\\begin{document}\nText.\n\\foo\nMore.\n\\end{document}\n",
         "undef.tex:4: Undefined control sequence."},
        {"brace.tex", "\\documentclass{article}\n\\begin{document}\n\\include{chap}\n\\end{document}\n",
         "chap.tex:2: File ended while scanning use of \\textbf."},
        {"geo.tex",
         "\\documentclass{article}\n\\usepackage{amsmath}\n\\usepackage[nosuchoption]{geometry}\n"
         "\\begin{document}\nText.\n\\end{document}\n",
         "geo.tex:3: Package keyval Error: nosuchoption undefined."},
        {"hyp.tex",
         "\\documentclass{article}\n\\usepackage[colorlinks,nosuchoption]{hyperref}\n\\begin{document}\nText.\n"
         "\\end{document}\n",
         "hyp.tex:2: Package keyval Error: nosuchoption undefined."},
        {"runaway.tex", "\\documentclass{article}\n\\begin{document}\n\\def\\x#1{}\nText \\x{a\n\nb\n\\end{document}\n",
         "runaway.tex:5: Paragraph ended before \\x was complete."},
    };
    for (const auto& c : cases) std::ofstream(dir / c.main) << c.text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.main);
        Shell o = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "orvanite" / "orvanite") + " -X compile " + c.main +
                         " --outdir out",
                     "&1 >/dev/null");
        EXPECT_EQ(o.status, 1);
        const std::string stem = fs::path(c.main).stem().string();
        EXPECT_EQ(o.out, "error: " + c.error + "\nerror: TeX reported errors; see out/" + stem + ".log\n");
        Shell v = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "compile" / "velotype-compile") + " " + c.main +
                     " --outdir out --orvanite /bin/false");
        EXPECT_NE(v.out.find("note: handing the compile to false: TeX reported an error: " + c.error + "\n"),
                  std::string::npos)
            << v.out;
    }
    Shell v = sh("cd " + shell_quote(dir) + " && " + env + shell_quote(bin / "compile" / "velotype-compile") +
                 " runaway.tex --outdir out --orvanite " + shell_quote(bin / "orvanite" / "orvanite"));
    EXPECT_EQ(v.status, 1);
    const std::size_t end = v.out.find("Transcript written on runaway.log.\n");
    ASSERT_NE(end, std::string::npos) << v.out;
    EXPECT_NE(v.out.find("\nerror: runaway.tex:5: Paragraph ended before \\x was complete.\n", end), std::string::npos)
        << v.out;
    std::istringstream lines(v.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("note: ") && line.find("error: ") != std::string::npos) {
            EXPECT_TRUE(line.starts_with("error: ")) << line;
        }
}

} // namespace
