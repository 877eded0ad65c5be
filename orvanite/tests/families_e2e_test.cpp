// One-page documents that each load a family of the TeX support data a full
// distribution has, over the data scripts/fetch-tex-data lays out: babel's
// languages and their font encodings, polyglossia, publishers' classes,
// biblatex over our BibTeX, PSTricks, TIPA, a critical edition, chess, music
// and Chinese. `orvanite -X compile` makes each into a PDF that qpdf accepts
// and whose text pdftotext finds, and `velotype-compile` then compiles it
// alone from the cache that compile filled. A long German compound in a
// narrow box breaks where the German patterns of the format break it, not
// where the English ones do.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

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

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The compound in a box two centimetres wide: every line ends at a break
// the patterns allow. German patterns give "...gesell-" and "...kapi-",
// English ones "...ge-" and "...sellschaft-".
const char kCompound[] = "\\parbox{2cm}{\\hspace{0pt}Donaudampfschifffahrtsgesellschaftskapit\\\"an}\n";

std::string doc(const std::string& preamble, const std::string& body) {
    return "\\documentclass{article}\n" + preamble + "\\begin{document}\n" + body + "\\end{document}\n";
}

struct Case {
    const char* name;
    std::string source;              // doc.tex
    const char* needs;               // a file only some data sets hold (the row is skipped without it), or null
    std::vector<std::string> text;   // pdftotext -raw finds each
    std::vector<std::string> absent; // and none of these
    bool alone;                      // velotype-compile compiles it without handing it over
};

TEST(SupportFamilies, documents_of_each_family_compile_to_checked_pdfs) {
    const char* texdata = std::getenv("ORVANITE_TEXDATA");
    if (texdata == nullptr || !fs::exists(fs::path(texdata) / "xelatex.ini")) GTEST_SKIP() << "needs ORVANITE_TEXDATA";
    for (const char* tool : {"qpdf", "pdftotext"})
        if (sh(std::string("command -v ") + tool + " >/dev/null").status != 0) GTEST_SKIP() << "needs " << tool;
    ASSERT_TRUE(fs::exists(fs::path(texdata) / "ngerman.ldf"))
        << "the TeX data in " << texdata << " was laid out for an older package set: run scripts/fetch-tex-data "
        << texdata;
    const fs::path bin = ORVANITE_BINARY_DIR;
    // The cache the other end-to-end tests fill: one format for all.
    const std::string env = "ORVANITE_BUNDLE_DIR=" + q(texdata) + " ORVANITE_CACHE_DIR=" + q(bin / "e2e-cache") +
                            " SOURCE_DATE_EPOCH=1767225600 ";

    const Case cases[] = {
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
        // The Fandol faces are CID-keyed, which pdftotext reads only with
        // its language packs: the Latin text is checked.
        {"chinese_ctex", "\\documentclass{ctexart}\n\\begin{document}\nLatin 你好。\n\\end{document}\n", nullptr,
         {"Latin"}, {}, false},
    };

    std::vector<std::string> skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs != nullptr && !fs::exists(fs::path(texdata) / c.needs)) {
            skipped.push_back(c.name);
            continue;
        }
        test_support::TempDir dir("orvanite-families");
        dir.write("doc.tex", c.source);
        Shell r = sh("cd " + q(dir.path()) + " && " + env + q(bin / "orvanite" / "orvanite") +
                     " -X compile doc.tex --outdir out 2>&1 >/dev/null");
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<fs::path> pdfs = {dir / "out" / "doc.pdf"};
        if (c.alone) {
            fs::create_directories(dir / "alone");
            Shell v = sh("cd " + q(dir.path()) + " && " + env + q(bin / "compile" / "velotype-compile") +
                         " doc.tex --outdir alone --orvanite /bin/false 2>&1 >/dev/null");
            EXPECT_EQ(v.status, 0) << v.out;
            pdfs.push_back(dir / "alone" / "doc.pdf");
        }
        for (const fs::path& pdf : pdfs) {
            Shell check = sh("qpdf --check " + q(pdf) + " 2>&1");
            EXPECT_EQ(check.status, 0) << pdf << "\n" << check.out;
            Shell text = sh("pdftotext -raw -enc UTF-8 " + q(pdf) + " - 2>/dev/null");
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
