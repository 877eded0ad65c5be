// Joining native words, end to end: a run of text that merges with the word
// before it in the list, the pieces of a hyphenated word joined again when
// a box or line is packed, and words joined across interword spaces at
// shipout. An INITEX run ships one page per case, each a box or paragraph of
// Latin Modern words, and the XDV file is decoded to see which words became
// one glyph array, with what text and width, and where the material after
// them landed; the merges of the runs are seen in the lists \showlists
// shows.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "typeset_lists_harness.h"
#include "typeset_output_xdv_reader.h"

namespace {

constexpr int64_t pt = 65536;

struct Drawn {
    int code = 0;     // 254 glyph array with text, 132 rule, 239 special
    std::string text; // the array's text (ASCII here), or the special
    int64_t h = 0;    // horizontal position where it starts
    int64_t width = 0;
};

// What a page draws, in order, with horizontal positions tracked through
// push/pop and the movement registers. Pages here hold no TFM characters.
std::vector<Drawn> drawn_on(const xdvtest::Page &pg)
{
    struct Regs {
        int64_t h = 0, w = 0, x = 0;
    } cur;
    std::vector<Regs> stack;
    std::vector<Drawn> out;
    for (const auto &op : pg.ops) {
        int c = op.code;
        char fam = xdvtest::movement_family(c);
        if (c == 141) {
            stack.push_back(cur);
        } else if (c == 142) {
            if (!stack.empty()) {
                cur = stack.back();
                stack.pop_back();
            }
        } else if (fam == 'r') {
            cur.h += op.args[0];
        } else if (fam == 'w') {
            if (!op.args.empty())
                cur.w = op.args[0];
            cur.h += cur.w;
        } else if (fam == 'x') {
            if (!op.args.empty())
                cur.x = op.args[0];
            cur.h += cur.x;
        } else if (c == 132) {
            out.push_back({c, "", cur.h, op.args[1]});
            cur.h += op.args[1];
        } else if (c == 253 || c == 254) {
            std::string t;
            for (char16_t u : op.units)
                t += u < 128 ? (char) u : '?';
            out.push_back({c, t, cur.h, op.args[0]});
            cur.h += op.args[0];
        } else if (c == 239 && op.text.rfind("pdf:pagesize", 0) != 0) {
            out.push_back({c, op.text, cur.h, 0});
        }
    }
    return out;
}

std::vector<std::string> array_texts(const std::vector<Drawn> &d)
{
    std::vector<std::string> r;
    for (const auto &x : d)
        if (x.code == 254)
            r.push_back(x.text);
    return r;
}

// \message{[wdN:<width of box 0 in sp>]} for page N.
std::map<int, int64_t> box_widths(const std::string &log)
{
    std::map<int, int64_t> r;
    std::string s = ovtest::unwrapped(log);
    for (size_t at = s.find("[wd"); at != std::string::npos; at = s.find("[wd", at + 1)) {
        size_t colon = s.find(':', at);
        size_t end = s.find(']', at);
        if (colon == std::string::npos || end == std::string::npos || colon > end)
            continue;
        r[std::stoi(s.substr(at + 3, colon - at - 3))] = std::stoll(s.substr(colon + 1, end - colon - 1));
    }
    return r;
}

const char *kFonts = "\\XeTeXgenerateactualtext=1 "
                     "\\font\\lm=\"[lmroman10-regular.otf]\" at 10pt "
                     "\\font\\lmb=\"[lmroman10-regular.otf]\" at 12pt "
                     "\\font\\ls=\"[lmroman10-regular.otf]:letterspace=10\" at 10pt "
                     "\\font\\tenrm=cmr10 ";

struct Case {
    const char *name;
    int shaping;                     // \XeTeXinterwordspaceshaping
    const char *box;                 // the box, set into box 0
    std::vector<std::string> arrays; // texts of the glyph arrays, in order
};

TEST(TypesetNativeMerge, joins_words_of_one_font_across_its_interword_space)
{
    REQUIRE_TEXDATA();
    const std::vector<Case> cases = {
        {"merged", 2, "\\hbox{\\lm one two three}", {"one two three"}},
        {"shaping one", 1, "\\hbox{\\lm one two three}", {"one", "two", "three"}},
        {"shaping zero", 0, "\\hbox{\\lm one two three}", {"one", "two", "three"}},
        {"no glue between", 2, "\\hbox{\\lm one\\penalty7 two}", {"onetwo"}},
        {"other font", 2, "\\hbox{\\lm one \\lmb two three}", {"one", "two three"}},
        {"letter spaced", 2, "\\hbox{\\ls one two}", {"one", "two"}},
        {"explicit skip", 2, "\\hbox{\\lm one\\hskip 3.33pt two}", {"one", "two"}},
        {"tfm after word", 2, "\\hbox{\\lm one\\tenrm x\\lm two three}", {"one", "two three"}},
        {"empty box", 2, "\\hbox{}", {}},
    };
    std::string src = kFonts;
    for (size_t k = 0; k < cases.size(); k++)
        src += "\\XeTeXinterwordspaceshaping=" + std::to_string(cases[k].shaping) + " \\setbox0" + cases[k].box +
               "\\message{[wd" + std::to_string(k) + ":\\number\\wd0]}\\shipout\\box0\n";
    auto run = ovtest::run_lists(src);
    ASSERT_EQ(run.exit_code, 0) << run.log;
    auto f = xdvtest::decode(ovtest::read_file(run.dir / "job.xdv"));
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.pages.size(), cases.size());
    auto widths = box_widths(run.log);
    for (size_t k = 0; k < cases.size(); k++) {
        SCOPED_TRACE(cases[k].name);
        auto d = drawn_on(f.pages[k]);
        EXPECT_EQ(array_texts(d), cases[k].arrays);
        // Only the TFM case draws characters; elsewhere the arrays and the
        // spaces between them must make up the whole natural box width.
        if (!d.empty() && std::string(cases[k].name) != "tfm after word") {
            ASSERT_EQ(widths.count((int) k), 1u);
            EXPECT_EQ(d.front().h, 0);
            EXPECT_EQ(d.back().h + d.back().width, widths[(int) k]);
        }
    }
    // The joined word is as wide as the box: three words and two spaces.
    auto merged = drawn_on(f.pages[0]);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].width, widths[0]);
    // And as wide as the separate words and spaces were.
    auto apart = drawn_on(f.pages[2]);
    ASSERT_EQ(apart.size(), 3u);
    EXPECT_EQ(apart[2].h + apart[2].width - apart[0].h, merged[0].width);
}

TEST(TypesetNativeMerge, moves_nodes_without_width_behind_the_joined_word_in_order)
{
    REQUIRE_TEXDATA();
    std::string src = std::string(kFonts) + "\\XeTeXinterwordspaceshaping=2 "
                                            "\\shipout\\hbox{\\lm one \\special{A}\\penalty7\\special{B}two "
                                            "\\write-1{W}three\\special{C} \\hskip 2pt four}\n";
    auto run = ovtest::run_lists(src);
    ASSERT_EQ(run.exit_code, 0) << run.log;
    auto f = xdvtest::decode(ovtest::read_file(run.dir / "job.xdv"));
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.pages.size(), 1u);
    auto d = drawn_on(f.pages[0]);
    // "three" is followed by a special and then glue that is not the font's
    // space, so the run ends there; the special inside stays behind it.
    std::vector<std::pair<int, std::string>> got;
    for (const auto &x : d)
        got.push_back({x.code, x.text});
    std::vector<std::pair<int, std::string>> want = {
        {254, "one two three"}, {239, "A"}, {239, "B"}, {239, "C"}, {254, "four"}};
    EXPECT_EQ(got, want);
    // The specials sit where the joined word ends.
    ASSERT_EQ(d.size(), want.size());
    EXPECT_EQ(d[1].h, d[0].h + d[0].width);
    EXPECT_EQ(d[3].h, d[0].h + d[0].width);
    // The \write moved with them and was still performed.
    EXPECT_NE(run.log.find("\nW\n"), std::string::npos) << run.log;
}

TEST(TypesetNativeMerge, keeps_a_set_line_at_its_width)
{
    REQUIRE_TEXDATA();
    // A stretched and a shrunk box, each written joined (shaping 2) and apart
    // (shaping 0): the rule at the end must land at the same place, and the
    // joined word must span the words plus the set spaces.
    const char *boxes[] = {"\\hbox spread 2pt{\\lm one two three\\vrule width 1pt height 1pt}",
                           "\\hbox spread -0.5pt{\\lm one two three\\vrule width 1pt height 1pt}",
                           "\\hbox to 100pt{\\lm one two three\\vrule width 1pt height 1pt}"};
    std::string src = kFonts;
    for (const char *b : boxes)
        for (int shaping : {2, 0})
            src += "\\XeTeXinterwordspaceshaping=" + std::to_string(shaping) + " \\shipout" + b + "\n";
    auto run = ovtest::run_lists(src);
    ASSERT_EQ(run.exit_code, 0) << run.log;
    auto f = xdvtest::decode(ovtest::read_file(run.dir / "job.xdv"));
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.pages.size(), 6u);
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(boxes[k]);
        auto joined = drawn_on(f.pages[2 * k]);
        auto apart = drawn_on(f.pages[2 * k + 1]);
        ASSERT_EQ(joined.size(), 2u);
        ASSERT_EQ(apart.size(), 4u);
        EXPECT_EQ(joined[0].text, "one two three");
        EXPECT_EQ(joined[1].code, 132);
        EXPECT_EQ(apart[3].code, 132);
        // Each space is rounded on its own when joined, and as a running
        // total when written apart: at most one unit apart per space.
        EXPECT_NEAR(joined[1].h, apart[3].h, 2);
        EXPECT_EQ(joined[0].h + joined[0].width, joined[1].h);
    }
    // The rule closes a box of exactly 100pt.
    auto fixed = drawn_on(f.pages[4]);
    EXPECT_NEAR(fixed[1].h + fixed[1].width - fixed[0].h, 100 * pt, 2);
}

// Which word a run of text merges with, after whatever a command left at the
// list's tail. Each case comes after 150 words, so that the run finds the
// node before the tail from where the runs before it stopped, in a box and in
// a paragraph. Expected: a word interrupted by commands that leave nothing
// behind (or whose leavings were taken off again) is one array; anything
// left between two runs keeps them apart; and a run does not merge with a
// word whose predecessor lies in a discretionary's replacement text (the
// nodes after it that its replace count covers), nor with the word right
// after such a text when that word's predecessor is the text's last node;
// and the last node of such a text is not taken off the list.
// The list is seen as \showlists shows it before it is packed, since the
// packer joins again the words a discretionary separates.
TEST(TypesetNativeMerge, a_run_merges_with_the_word_the_walk_from_the_head_allows)
{
    REQUIRE_TEXDATA();
    struct Row {
        const char *input;
        std::vector<std::string> last_words; // the texts of the list's last native words, in order
    };
    const std::vector<Row> rows = {
        {"ab\\relax cd", {"abcd"}},
        {"ab{}cd\\relax ef", {"abcdef"}},
        {"ab \\unskip cd", {"abcd"}},
        {"ab\\kern1pt\\unkern cd", {"abcd"}},
        {"ab\\penalty7\\unpenalty cd", {"abcd"}},
        {"ab\\hbox{}\\setbox2\\lastbox cd", {"abcd"}},
        {"ab\\special{x}cd", {"ab", "cd"}},
        {"ab\\vadjust{}cd", {"ab", "cd"}},
        {"ab$\\relax$cd", {"ab", "cd"}},
        {"ab\\discretionary{}{}{}cd", {"ab", "cd"}},
        {"ab\\discretionary{}{}{\\kern1pt cd}ef", {"ab", "cd", "ef"}},
        {"ab\\discretionary{}{}{x}cd\\relax ef", {"ab", "x", "cd", "ef"}},
        {"ab\\discretionary{}{}{\\kern1pt x}\\kern0pt cd\\relax ef", {"ab", "x", "cdef"}},
        {"ab\\relax cd \\unskip\\relax ef\\relax gh", {"abcdefgh"}},
        {"ab\\discretionary{}{}{\\hbox{y}}\\setbox2\\lastbox cd", {"ab", "y", "cd"}},
    };
    std::string prefix;
    for (int k = 0; k < 150; k++)
        prefix += k % 3 == 0 ? "one " : k % 3 == 1 ? "two " : "three ";
    std::string src = std::string(kFonts) + "\\showboxbreadth=10000 "
                                            "\\font\\tensy=cmsy10 \\font\\tenex=cmex10 "
                                            "\\textfont2=\\tensy \\scriptfont2=\\tensy \\scriptscriptfont2=\\tensy "
                                            "\\textfont3=\\tenex \\scriptfont3=\\tenex \\scriptscriptfont3=\\tenex "
                                            "\\catcode`\\$=3 \\hsize=300pt \\parfillskip=0pt plus 1fil "
                                            "\\tolerance=10000 \\baselineskip=12pt\n";
    for (const auto &row : rows) {
        src += "\\setbox0\\hbox{\\lm " + prefix + row.input + "\\showlists}\n";
        src += "\\setbox0\\vbox{\\lm " + prefix + row.input + "\\showlists\\par}\n";
    }
    auto run = ovtest::run_lists(src);
    // \showlists is the only complaint.
    for (size_t at = run.log.find("\n! "); at != std::string::npos; at = run.log.find("\n! ", at + 1))
        EXPECT_EQ(run.log.compare(at, 6, "\n! OK."), 0) << run.log.substr(at, 200);
    // The native words of each list shown, those inside its boxes included.
    std::vector<std::vector<std::string>> lists;
    std::istringstream log(run.log);
    bool in_list = false;
    for (std::string line; std::getline(log, line);) {
        if (line.rfind("###", 0) == 0) {
            in_list = line.find("horizontal mode entered") != std::string::npos;
            if (in_list)
                lists.emplace_back();
            continue;
        }
        size_t dots = line.find_first_not_of('.');
        if (in_list && dots != std::string::npos && line.compare(dots, 4, "\\lm ") == 0)
            lists.back().push_back(line.substr(dots + 4));
    }
    ASSERT_EQ(lists.size(), 2 * rows.size()) << run.log;
    for (size_t k = 0; k < lists.size(); k++) {
        const Row &row = rows[k / 2];
        SCOPED_TRACE(std::string(row.input) + (k % 2 == 0 ? " in a box" : " in a paragraph"));
        const auto &words = lists[k];
        if (words.size() < 150 + row.last_words.size()) {
            ADD_FAILURE() << words.size() << " words";
            continue;
        }
        std::vector<std::string> last(words.end() - (std::ptrdiff_t) row.last_words.size(), words.end());
        EXPECT_EQ(last, row.last_words);
        EXPECT_EQ(words[words.size() - row.last_words.size() - 1], "three");
    }
}

// The pieces a word was cut into at its hyphen points, and a compound cut
// after its hyphen, are one word again on every line they share, with the
// hyphen at the end of a line broken inside them: written left to right
// in a left-to-right paragraph, and in a right-to-left one (where the line
// is reversed for writing) as whole words in reversed order, also inside a
// left-to-right segment nested in it. Each paragraph is shipped on a page
// of its own; the texts of its glyph arrays are listed in writing order,
// line after line.
TEST(TypesetNativeMerge, joins_the_hyphenated_pieces_of_a_word_on_each_line_in_either_direction)
{
    REQUIRE_TEXDATA();
    struct Row {
        const char *name;
        const char *hsize;     // 1pt breaks at every space and hyphen point; null: an \hbox
        const char *paragraph; // after \noindent
        std::vector<std::string> arrays;
        const char *setup = ""; // before the paragraph starts
    };
    const std::vector<Row> rows = {
        {"left to right", "300pt", "a standard typesetting", {"a", "standard", "typesetting"}},
        {"right to left",
         "300pt",
         "\\beginR a standard typesetting, scrambled\\endR",
         {"scrambled", "typesetting,", "standard", "a"}},
        {"right to left to the paragraph end",
         "300pt",
         "\\beginR a standard typesetting",
         {"typesetting", "standard", "a"}},
        {"left to right inside right to left",
         "300pt",
         "\\beginR a \\beginL standard typesetting\\endL\\ scrambled\\endR",
         {"scrambled", "standard", "typesetting", "a"}},
        {"compound right to left", "300pt", "\\beginR a well-known word\\endR", {"word", "well-known", "a"}},
        {"no hyphenation",
         "300pt",
         "\\beginR a standard typesetting\\endR",
         {"typesetting", "standard", "a"},
         "\\lefthyphenmin=62 "},
        {"left to right across lines", "1pt", "a standard", {"a", "stan-", "dard"}},
        {"right to left across lines",
         "1pt",
         "\\beginR a standard scrambled word\\endR",
         {"a", "stan-", "dard", "scram-", "bled", "word"}},
        {"right to left across lines to the paragraph end",
         "1pt",
         "\\beginR a typesetting",
         {"a", "type-", "set-", "ting"}},
        // Words the packer finds apart in a box: joined across an empty
        // discretionary, not when one lies in a replacement text.
        {"box", nullptr, "ab\\discretionary{}{}{}cd", {"abcd"}},
        {"replacement text in a box", nullptr, "ab\\discretionary{}{}{\\kern1pt cd}ef", {"ab", "cd", "ef"}},
    };
    std::string src = std::string(kFonts) + "\\XeTeXinterwordspaceshaping=0 \\TeXXeTstate=1 \\hyphenchar\\lm=`- ";
    for (char c = 'a'; c <= 'z'; c++)
        src += std::string("\\lccode`") + c + "=`" + c + " ";
    src += "\\hyphenation{stan-dard type-set-ting scram-bled}\n"
           "\\lefthyphenmin=1 \\righthyphenmin=1 \\pretolerance=-1 \\tolerance=10000 \\hbadness=10000 "
           "\\hfuzz=16383pt \\parfillskip=0pt plus 1fil \\baselineskip=12pt\n";
    for (const auto &row : rows)
        if (row.hsize == nullptr)
            src += std::string("\\shipout\\hbox{\\lm ") + row.paragraph + "}\n";
        else
            src += std::string("\\setbox0\\vbox{\\hsize=") + row.hsize + " \\lm " + row.setup + "\\noindent " +
                   row.paragraph + "\\par}\\shipout\\box0\n";
    auto run = ovtest::run_lists(src);
    ASSERT_EQ(run.exit_code, 0) << run.log;
    EXPECT_EQ(run.log.find("problem"), std::string::npos) << run.log;
    auto f = xdvtest::decode(ovtest::read_file(run.dir / "job.xdv"));
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.pages.size(), rows.size());
    // A joined word is shaped as a whole: as wide as the word never cut.
    std::map<std::string, int64_t> width_of;
    for (size_t k = 0; k < rows.size(); k++) {
        SCOPED_TRACE(rows[k].name);
        auto d = drawn_on(f.pages[k]);
        EXPECT_EQ(array_texts(d), rows[k].arrays);
        for (const auto &x : d) {
            if (x.code == 254 && !width_of.emplace(x.text, x.width).second) {
                EXPECT_EQ(x.width, width_of[x.text]) << x.text;
            }
        }
    }
}

// A word joined from more pieces than one native word can hold (65,535
// units of text) is joined as far as a node holds it, and the pieces after
// that make words of their own: no text is lost and the arrays fill the box.
TEST(TypesetNativeMerge, joins_no_more_pieces_than_a_word_holds)
{
    REQUIRE_TEXDATA();
    auto run = ovtest::run_lists(
        "\\XeTeXgenerateactualtext=1 \\font\\lm=\"[lmroman10-regular.otf]\" at 0.1pt \\hyphenchar\\lm=-1 "
        "\\count1=0 \\def\\r{\\ifnum\\count1<70000 \\advance\\count1 1 ab\\discretionary{}{}{}\\expandafter\\r\\fi}"
        "\\hbadness=10000 \\setbox0\\hbox{\\lm\\r}\\message{[wd0:\\number\\wd0]}\\shipout\\box0");
    ASSERT_EQ(run.exit_code, 0) << run.log;
    auto f = xdvtest::decode(ovtest::read_file(run.dir / "job.xdv"));
    ASSERT_EQ(f.error, "");
    ASSERT_EQ(f.pages.size(), 1u);
    auto d = drawn_on(f.pages[0]);
    std::vector<size_t> lengths;
    for (const auto &x : d)
        lengths.push_back(x.text.size());
    EXPECT_EQ(lengths, (std::vector<size_t>{65534, 65534, 8932}));
    std::string all;
    for (const auto &x : d)
        all += x.text;
    std::string want;
    for (int k = 0; k < 70000; k++)
        want += "ab";
    EXPECT_EQ(all.size(), want.size());
    EXPECT_TRUE(all == want); // too long to print
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back().h + d.back().width, box_widths(run.log)[0]);
}

} // namespace
