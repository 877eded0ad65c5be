/* Math in one process, fonts read from the texdata bundle into the
 * in-memory file system: semantic pagination brackets every formula with
 * specials, and a sweep over formulas of every kind (also the broken ones)
 * runs without the separate program, so that the sanitizer builds check the
 * math code directly. */
#include "scan_memory_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Reads a font file from the directory named by ORVANITE_TEXDATA in one go. A file that can't be
// opened isn't reported here: it gives an empty string, so callers have to check for that.
std::string read_texdata(const std::string &name)
{
    // With the variable unset the name is taken relative to the working directory; both tests skip
    // before it comes to that.
    const char *dir = std::getenv("ORVANITE_TEXDATA");
    std::ifstream in(std::filesystem::path(dir ? dir : "") / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The formulas use \mathchar with family 2 characters, so each origin can be told apart in the
// log: "0230 is the formula (\sy 0), "0231 comes from \everymath (\sy 1) and "0232 is the equation
// number (\sy 2).
TEST(TypesetMathInprocess, formulas_are_bracketed_by_specials)
{
    if (!std::getenv("ORVANITE_TEXDATA"))
        GTEST_SKIP() << "ORVANITE_TEXDATA is not set";
    ovtest::MemoryHooks hooks;
    // TeX deletes a formula unless families 2 and 3 have fonts with enough parameters in all three
    // sizes. One symbol and one extension font, each used for text, script and scriptscript, are
    // enough for that.
    for (const char *f : {"cmsy10.tfm", "cmex10.tfm"}) {
        std::string bytes = read_texdata(f);
        ASSERT_FALSE(bytes.empty()) << f;
        hooks.fs.put(f, bytes);
    }
    // INITEX starts without catcodes for braces and the dollar sign, so they are set before
    // anything else. \showlists stands inside the resumed paragraph, because the special that ends
    // the display has to be seen there, before the paragraph is broken into lines.
    hooks.fs.put(
        "sem.tex",
        "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\$=3 \\batchmode\n"
        "\\showboxdepth=100 \\showboxbreadth=100\n"
        "\\font\\sy=cmsy10 \\font\\ex=cmex10\n"
        "\\textfont2=\\sy \\scriptfont2=\\sy \\scriptscriptfont2=\\sy\n"
        "\\textfont3=\\ex \\scriptfont3=\\ex \\scriptscriptfont3=\\ex\n"
        "\\everymath{\\mathchar\"0231}\n"
        "\\setbox0\\hbox{$\\mathchar\"0230$}\\showbox0\n"
        "\\setbox0\\vbox{\\hsize=100pt\\noindent$$\\mathchar\"0230\\eqno\\mathchar\"0232$$ x\\showlists}\\showbox0\n"
        "\\end\n");
    static orvanite::PlainStatusBackend status(0);
    hooks.fs.primary = "sem.tex";
    orvanite::CoreBridgeLauncher launcher(hooks, status);
    orvanite::TexEngine engine;
    // A fixed date keeps the run independent of the clock.
    engine.build_date = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    engine.initex_mode = true;
    // Without this flag the kmrz specials checked below are not expected; the sweep leaves it
    // alone.
    engine.semantic_pagination = true;
    auto r = engine.process(launcher, "", "sem.tex");
    // A value only means that the engine ran to its end. TeX errors are also a value,
    // TexOutcome::Errors, as the sweep shows.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string log = hooks.fs.get("sem.log");

    // Looks for the pieces one after another, starting at `from`; other text may stand between
    // them. The search isn't bounded by the end of a box, so a piece can also match in later
    // output.
    auto in_order = [&](std::size_t from, std::initializer_list<const char *> pieces) {
        std::size_t at = from;
        for (const char *p : pieces) {
            at = log.find(p, at);
            if (at == std::string::npos)
                return ::testing::AssertionFailure() << "missing `" << p << "' in:\n" << log;
            // Moves past the match, so that a piece listed twice has to occur twice.
            at += std::string(p).size();
        }
        return ::testing::AssertionSuccess();
    };
    // Inline: math node, \everymath material, the start special, the
    // formula, math node, end special.
    std::size_t inline_box = log.find("> \\box0=");
    // Has to stop the test on failure: the search for the second box starts at inline_box + 1, and
    // npos + 1 wraps round to 0.
    ASSERT_NE(inline_box, std::string::npos) << log;
    EXPECT_TRUE(in_order(inline_box, {".\\mathon", ".\\sy 1", ".\\special{kmrz:cs math}", ".\\sy 0", ".\\mathoff",
                                      ".\\special{kmrz:ce math}", "! OK."}));
    // Display: the start special inside the display, none for the equation
    // number, and the end special opening the resumed paragraph before the
    // space that followed the $$.
    std::size_t lists = log.find("### horizontal mode entered");
    // \showlists prints the innermost list first, so the resumed paragraph comes before the
    // vertical list around it. It also runs before the \showbox of the same box, which is why this
    // search can start at the top of the log.
    ASSERT_NE(lists, std::string::npos) << log;
    // The vertical mode heading closes the paragraph's list, so the special and the glue are both
    // found ahead of it.
    EXPECT_TRUE(in_order(lists, {"\\special{kmrz:ce dmath}", "\\glue", "### internal vertical mode"}));
    std::size_t display_box = log.find("> \\box0=", inline_box + 1);
    ASSERT_NE(display_box, std::string::npos) << log;
    EXPECT_TRUE(in_order(display_box, {"\\special{kmrz:cs dmath}", "\\sy 0", "\\sy 2"}));
    // This is the last box shown, so the rest of the log covers it. The display's own "kmrz:cs
    // dmath" doesn't contain "kmrz:cs math", so only a special for an inline formula, such as one
    // around the \eqno part, would match.
    std::string display = log.substr(display_box);
    EXPECT_EQ(display.find("kmrz:cs math"), std::string::npos) << display;
}

// The keys under which the fonts are stored; each is the name in a \font line of sweep.tex plus
// ".tfm", so the two lists have to change together.
const char *kFonts[] = {"cmr10.tfm", "cmr7.tfm",   "cmr5.tfm",  "cmmi10.tfm", "cmmi7.tfm",
                        "cmmi5.tfm", "cmsy10.tfm", "cmsy7.tfm", "cmsy5.tfm",  "cmex10.tfm"};

// Coverage matters more here than exact output: the strings looked for at the end are landmarks,
// showing that the different kinds of formula and error were really reached.
TEST(TypesetMathInprocess, sweep_of_formulas_runs_clean)
{
    if (!std::getenv("ORVANITE_TEXDATA"))
        GTEST_SKIP() << "ORVANITE_TEXDATA is not set";
    ovtest::MemoryHooks hooks;
    for (const char *f : kFonts) {
        std::string bytes = read_texdata(f);
        // A missing font would otherwise show up later as misleading math errors.
        ASSERT_FALSE(bytes.empty()) << f;
        hooks.fs.put(f, bytes);
    }
    // The first two boxes hold valid formulas, the third a row of mistakes in one formula, and the
    // next displays with equation numbers on either side, some too wide for a 10pt line, and one
    // closed by a single $. The last two lines put \nullfont into family 2 and then into one size
    // of family 3, which makes TeX delete the formula. \tensy is restored in between, or the
    // symbol font check would fail first and hide the extension font one.
    hooks.fs.put("sweep.tex",
                 "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\$=3 \\catcode`\\&=4 \\catcode`\\#=6 "
                 "\\catcode`\\^=7 \\catcode`\\_=8 \\batchmode\n"
                 "\\showboxdepth=100 \\showboxbreadth=100\n"
                 "\\font\\tenrm=cmr10 \\font\\sevenrm=cmr7 \\font\\fiverm=cmr5\n"
                 "\\font\\teni=cmmi10 \\font\\seveni=cmmi7 \\font\\fivei=cmmi5\n"
                 "\\font\\tensy=cmsy10 \\font\\sevensy=cmsy7 \\font\\fivesy=cmsy5 \\font\\tenex=cmex10\n"
                 "\\skewchar\\teni='177 \\textfont0=\\tenrm \\scriptfont0=\\sevenrm \\scriptscriptfont0=\\fiverm\n"
                 "\\textfont1=\\teni \\scriptfont1=\\seveni \\scriptscriptfont1=\\fivei\n"
                 "\\textfont2=\\tensy \\scriptfont2=\\sevensy \\scriptscriptfont2=\\fivesy\n"
                 "\\textfont3=\\tenex \\scriptfont3=\\tenex \\scriptscriptfont3=\\tenex\n"
                 "\\thinmuskip=3mu \\medmuskip=4mu plus 2mu minus 4mu \\thickmuskip=5mu plus 5mu\n"
                 "\\scriptspace=0.5pt \\delimiterfactor=901 \\delimitershortfall=5pt \\nulldelimiterspace=1.2pt\n"
                 "\\mathcode`+=\"202B \\mathcode`==\"303D \\delcode`(=\"028300 \\delcode`)=\"029301 "
                 "\\delcode`|=\"26A30C \\delcode`.=0 \\relpenalty=500 \\binoppenalty=700\n"
                 "\\setbox0\\hbox{$x^2_1 {1\\over 2} \\displaystyle{1\\atop 2}\\textstyle"
                 "\\radical\"270370{x} \\left(\\vrule height 30pt depth 20pt\\middle|a+b=c\\right)$}\\showbox0\n"
                 "\\setbox0\\hbox{$\\scriptstyle\\mathchoice{A}{B}{C}{D}\\nonscript\\mskip 18mu\\mkern3mu"
                 "\\displaystyle\\mathchar\"1350\\limits^1_2 \\mathaccent\"705E x^2 \\mathaccent\"70FF y"
                 "\\vcenter{\\hrule height 10pt}\\underline{x}\\overline{x}"
                 "\\mathcode`f=\"0066 ff$}\\showbox0\n"
                 "\\setbox0\\hbox{$x^1^2 x_1_2 x\\limits \\left a\\right) a\\over b\\over c \\accent\"5E x"
                 "\\mathchar\"0541 \\eqno$}\n"
                 "\\setbox0\\vbox{\\hsize=100pt \\noindent\\tenrm AB $$x\\eqno(1)$$ \\par"
                 "\\noindent$$xxx\\leqno(1)$$\\par \\hsize=10pt \\noindent$$xxxx\\eqno(1)$$\\par"
                 "\\noindent$$x$ \\par}\\showbox0\n"
                 "\\textfont2=\\nullfont \\setbox0\\hbox{$x$}\\textfont2=\\tensy\n"
                 "\\scriptfont3=\\nullfont \\setbox0\\vbox{\\noindent$$x\\eqno y$$}\n"
                 "\\end\n");
    static orvanite::PlainStatusBackend status(0);
    hooks.fs.primary = "sweep.tex";
    orvanite::CoreBridgeLauncher launcher(hooks, status);
    orvanite::TexEngine engine;
    engine.build_date = std::chrono::system_clock::time_point(std::chrono::seconds(0));
    engine.initex_mode = true;
    auto r = engine.process(launcher, "", "sweep.tex");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The mistakes are deliberate, so a run without errors would mean that part of the input
    // wasn't reached.
    EXPECT_EQ(*r, orvanite::TexOutcome::Errors);
    std::string log = hooks.fs.get("sweep.log");
    // The order doesn't matter here. The first four are characters in shown boxes: \tenex X is the
    // larger form of "1350 (character P) in display style, and \tenrm ^^K the ligature made from
    // ff. The others are messages: x^1^2 gives the double superscript, a second \over the
    // ambiguity, and \mathchar"0541 asks for character "41 (A) of family 5, which has no font.
    for (const char *m : {"\\sevenrm 2", "\\tensy p", "\\tenex X", "\\tenrm ^^K", "! Double superscript.",
                          "! Ambiguous; you need another { and }.", "5 is undefined (character A).",
                          "! Display math should end with $$.", "! Math formula deleted: Insufficient symbol fonts.",
                          "! Math formula deleted: Insufficient extension fonts."})
        EXPECT_NE(log.find(m), std::string::npos) << m << "\n" << log;
}

} // namespace
