// Native fonts under real LaTeX: xelatex.fmt is dumped from the bundle's
// xelatex.ini once, then small documents that load fonts through fontspec,
// set math through unicode-math and switch languages with polyglossia and
// babel are typeset over it and converted to PDF. Each PDF must pass
// qpdf's check and give back its text (accented letters, ligatures
// resolved to their letters, math characters) through pdftotext.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "typeset_lists_harness.h"

namespace {

namespace fs = std::filesystem;

std::string shell(const std::string &cmd, int *status)
{
    std::string out;
    std::FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int raw = ::pclose(p);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

bool have_tool(const char *name)
{
    int st = 0;
    shell(std::string("command -v ") + name, &st);
    return st == 0;
}

class NativeLatex : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (ovtest::texdata_dir().empty() || !fs::exists(fs::path(ovtest::texdata_dir()) / "xelatex.ini"))
            return;
        ovtest::TexOptions opt;
        opt.job = "xelatex";
        opt.extra_args = {"--bundle", ovtest::texdata_dir()};
        ovtest::TexRun r = ovtest::run_tex(ovtest::read_file(fs::path(ovtest::texdata_dir()) / "xelatex.ini"), opt);
        if (r.exit_code == 0 && fs::exists(r.dir / "xelatex.fmt"))
            format_ = new fs::path(r.dir / "xelatex.fmt");
        else
            format_error_ = new std::string(r.out + r.err);
    }
    static void TearDownTestSuite()
    {
        if (format_ != nullptr)
            fs::remove_all(format_->parent_path());
        delete format_;
        delete format_error_;
        format_ = nullptr;
        format_error_ = nullptr;
    }
    void SetUp() override
    {
        REQUIRE_TEXDATA();
        if (!have_tool("qpdf") || !have_tool("pdftotext"))
            GTEST_SKIP() << "needs qpdf and pdftotext";
        ASSERT_NE(format_, nullptr) << "xelatex.fmt was not made: " << (format_error_ ? *format_error_ : "");
    }

    static fs::path *format_;
    static std::string *format_error_;
};

fs::path *NativeLatex::format_ = nullptr;
std::string *NativeLatex::format_error_ = nullptr;

struct LatexCase {
    const char *name;
    const char *preamble;
    const char *body;
    std::vector<const char *> text;       // what pdftotext must find
    const char *needs = nullptr;          // an installed font file the case needs
    std::vector<const char *> fonts = {}; // base fonts pdffonts must list
    bool reading_order = false;           // right-to-left text: the pieces are found in this order
};

// Right-to-left text as pdftotext gives it, reduced to the letters read:
// the presentation forms a shaped Arabic word's glyphs map to become the
// letters they show (NFKC), and the embedding marks pdftotext puts around
// each run of one direction go.
std::string letters_read(const std::string &utf8)
{
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2 *n = icu::Normalizer2::getNFKCInstance(ec);
    if (U_FAILURE(ec))
        return utf8;
    icu::UnicodeString text = n->normalize(icu::UnicodeString::fromUTF8(utf8), ec);
    if (U_FAILURE(ec))
        return utf8;
    icu::UnicodeString kept;
    for (int32_t i = 0; i < text.length(); i++)
        if (text[i] < 0x202A || text[i] > 0x202E)
            kept.append(text[i]);
    std::string back;
    kept.toUTF8String(back);
    return back;
}

TEST_F(NativeLatex, fontspec_unicode_math_and_languages_reach_a_checked_pdf)
{
    const LatexCase cases[] = {
        {"fontspec_by_file_with_features",
         "\\usepackage{fontspec}\n"
         "\\setmainfont{lmroman10-regular.otf}[BoldFont=lmroman10-bold.otf,ItalicFont=lmroman10-italic.otf,"
         "Ligatures=TeX,Numbers=OldStyle]\n"
         "\\setsansfont{lmsans10-regular.otf}\n",
         "fifty affluent. Caf\\'e na\\\"ive été \\textbf{bold} \\textit{italic} --- ``quoted'' \\textsf{Sans}.",
         {"fifty affluent.", "Café naïve été bold italic — “quoted” Sans."}},
        // An installed font by its name, with the family's bold and italic.
        {"fontspec_by_name",
         "\\usepackage{fontspec}\n\\setmainfont{DejaVu Serif}[Ligatures=TeX]\n",
         "Straße für Flüsse: fifty waffles -- \\textbf{bold} \\textit{italic}.",
         {"Straße für Flüsse: fifty waffles – bold italic."},
         "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"},
        // The TeX families by name: found through fontconfig among the
        // system fonts that scripts/install-deps installs (fonts-texgyre,
        // fonts-texgyre-math, fonts-lmodern), with their bold and italic.
        {"fontspec_and_unicode_math_by_family",
         "\\usepackage{unicode-math}\n\\setmainfont{TeX Gyre Pagella}\n\\setmathfont{TeX Gyre Pagella Math}\n",
         "Pagella fifty \\textbf{bold} \\textit{italic}: $\\alpha+\\int_0^1 x\\,dx$.",
         {"Pagella fifty bold italic: 𝛼 + ∫", "𝑥 𝑑𝑥."},
         "/usr/share/texmf/fonts/opentype/public/tex-gyre-math/texgyrepagella-math.otf",
         {"TeXGyrePagella-Regular", "TeXGyrePagella-Bold", "TeXGyrePagella-Italic", "TeXGyrePagellaMath-Regular"}},
        {"latin_modern_by_family",
         "\\usepackage{fontspec}\n\\setmainfont{Latin Modern Roman}\n\\setsansfont{Latin Modern Sans}\n",
         "Modern \\textbf{bold} \\textit{italic} \\textsf{sans}.",
         {"Modern bold italic sans."},
         "/usr/share/texmf/fonts/opentype/public/lm/lmroman10-regular.otf",
         {"LMRoman10-Regular", "LMRoman10-Bold", "LMRoman10-Italic", "LMSans10-Regular"}},
        {"unicode_math",
         "\\usepackage{unicode-math}\n\\setmathfont{latinmodern-math.otf}\n",
         "Euler: $e^{i\\pi}+1=0$ and \\[ \\int_0^1 \\sqrt{x^2+\\alpha}\\,dx \\le \\sum_{k=1}^{n} "
         "\\left(\\frac{a_k}{b_k}\\right)^2 . \\]",
         {"Euler: 𝑒𝑖𝜋 + 1 = 0 and", "√𝑥2 + 𝛼 𝑑𝑥 ≤ ∑", "∫"}},
        {"polyglossia",
         "\\usepackage{polyglossia}\n\\setdefaultlanguage{english}\n\\setotherlanguage{french}\n",
         "Hello. \\begin{french}Bonjour \\`a tous, \\c{c}a va~?\\end{french} \\today.",
         {"Hello. Bonjour à tous, ça va ? January 1, 1970."}},
        {"babel_second_language",
         "\\usepackage[english]{babel}\n\\babelprovide[import]{ngerman}\n",
         "Fine. \\foreignlanguage{ngerman}{Gr\\\"u\\ss e aus K\\\"oln.} \\selectlanguage{ngerman}\\today.",
         {"Fine. Grüße aus Köln. 1. Januar 1970."}},
        // Right-to-left paragraphs: bidi and polyglossia open a segment in
        // every paragraph and leave it to the paragraph's end (the part
        // after a display still inside it). The words come back in reading
        // order only when their glyphs are set from the right.
        {"bidi_right_to_left_paragraphs",
         "\\usepackage{fontspec}\n\\setmainfont{DejaVuSans.ttf}[Script=Arabic]\n\\usepackage{bidi}\n",
         "\\setRL سلام دنیا\n\\[ x+y \\]\nدو سه\n\n\\setLR Hello world\n\n\\setRL کتاب \\LR{and} قلم\\par\\hbox{}",
         {"سلام دنیا", "x+y", "دو سه", "Hello world", "کتاب", "and", "قلم"},
         nullptr,
         {},
         true},
        // Latin words in a right-to-left paragraph, where bidi leaves them
        // in the paragraph's direction (each whole, the words from the
        // right), all hyphenated by the pass that \pretolerance=-1 forces:
        // their pieces on one line make one word again, and in a 1pt wide
        // minipage each line broken in a word ends with its hyphen (which
        // pdftotext takes out, joining the word).
        {"bidi_hyphenated_latin_words",
         "\\usepackage{fontspec}\n\\setmainfont{lmroman10-regular.otf}\n\\usepackage{bidi}\n",
         "\\setRTL\\pretolerance=-1 \\hbadness=10000 \\hfuzz=\\maxdimen\n"
         "An old standard typesetting, scrambled well-known.\n\n"
         "\\begin{minipage}{1pt}A standard typesetting scrambled\\end{minipage}",
         {"well-known. scrambled typesetting, standard old An", "standard", "typesetting", "scrambled"},
         nullptr,
         {},
         true},
        {"polyglossia_arabic",
         "\\usepackage{polyglossia}\n\\setdefaultlanguage{arabic}\n\\setotherlanguage{english}\n"
         "\\newfontfamily\\arabicfont[Script=Arabic]{DejaVuSans.ttf}\n",
         "\\pagestyle{empty}مرحبا بالعالم \\textenglish{Hello} كتاب\n\nسطر ثان",
         {"مرحبا بالعالم", "Hello", "كتاب", "سطر ثان"},
         nullptr,
         {},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs != nullptr && !fs::exists(c.needs))
            continue;
        ovtest::TexOptions opt;
        opt.ini = false;
        opt.format = format_->string();
        opt.extra_args = {"--bundle", ovtest::texdata_dir()};
        std::string src = std::string("\\documentclass{article}\n") + c.preamble + "\\begin{document}\n" + c.body +
                          "\n\\end{document}\n";
        ovtest::TexRun r = ovtest::run_tex(src, opt);
        EXPECT_EQ(r.exit_code, 0) << r.log;
        EXPECT_EQ(r.log.find("Missing character"), std::string::npos) << r.log;
        ASSERT_TRUE(fs::exists(r.dir / "job.xdv")) << r.out << r.err;
        int st = 0;
        std::string conv = shell("cd " + ovtest::shell_quote(r.dir.string()) + " && " +
                                     ovtest::shell_quote(ovtest::orvanite_program()) + " -X pdf --bundle " +
                                     ovtest::shell_quote(ovtest::texdata_dir()) + " -o job.pdf job.xdv",
                                 &st);
        ASSERT_EQ(st, 0) << conv;
        std::string pdf = (r.dir / "job.pdf").string();
        std::string check = shell("qpdf --check " + ovtest::shell_quote(pdf), &st);
        EXPECT_EQ(st, 0) << check;
        std::string text = shell("pdftotext -enc UTF-8 " + ovtest::shell_quote(pdf) + " -", &st);
        EXPECT_EQ(st, 0) << text;
        size_t from = 0;
        if (c.reading_order)
            text = letters_read(text);
        for (const char *t : c.text) {
            size_t at = text.find(t, from);
            EXPECT_NE(at, std::string::npos) << "wants " << t << " in\n" << text.substr(from);
            if (c.reading_order && at != std::string::npos)
                from = at + std::strlen(t);
        }
        if (!c.fonts.empty()) {
            std::string listed = shell("pdffonts " + ovtest::shell_quote(pdf), &st);
            EXPECT_EQ(st, 0) << listed;
            // Subset tags come first: "ABCDEF+Name-Identity-H".
            for (const char *f : c.fonts)
                EXPECT_NE(listed.find(std::string("+") + f + "-"), std::string::npos) << "wants " << f << " in\n"
                                                                                      << listed;
        }
        fs::remove_all(r.dir);
    }
}

} // namespace
