/* Shipping out, end to end: small INITEX documents ship boxes of rules,
 * specials and characters, and the XDV file is decoded byte by byte to check
 * the preamble, the page framing, positions, the movement compression, the
 * font definitions and the postamble with its pointers. */
#include "scan_harness.h"
#include "typeset_output_xdv_reader.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

const char *kPre = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n";
constexpr int64_t pt = 65536;

std::string texdata()
{
    const char *d = std::getenv("ORVANITE_TEXDATA");
    return d ? d : "";
}

xdvtest::File run_and_decode(const std::string &body, ovtest::TexRun *out = nullptr,
                             std::vector<std::string> extra = {})
{
    ovtest::TexOptions opt;
    opt.extra_args = std::move(extra);
    auto r = ovtest::run_tex(std::string(kPre) + body + "\\end\n", opt);
    if (out)
        *out = r;
    std::string bytes = ovtest::read_file(r.dir / "job.xdv");
    return xdvtest::decode(bytes);
}

// The structural properties every finished file has.
void expect_well_formed(const xdvtest::File &f)
{
    ASSERT_EQ(f.error, "");
    EXPECT_EQ(f.id, 7);
    EXPECT_EQ(f.num, 25400000);
    EXPECT_EQ(f.den, 473628672);
    EXPECT_EQ(f.comment, "orvanite");
    EXPECT_EQ(f.total_pages, (int) f.pages.size());
    ASSERT_FALSE(f.pages.empty());
    EXPECT_EQ(f.pages[0].prev, -1);
    for (size_t k = 1; k < f.pages.size(); k++)
        EXPECT_EQ(f.pages[k].prev, (int32_t) f.pages[k - 1].offset);
    EXPECT_EQ(f.post_last_bop, (int32_t) f.pages.back().offset);
    EXPECT_EQ(f.post_post_ptr, (int32_t) f.post_offset);
    EXPECT_EQ(f.trailer_id, 7);
    EXPECT_GE(f.padding, 4);
    EXPECT_LE(f.padding, 7);
    EXPECT_EQ(f.length % 4, 0u);
    for (const auto &p : f.pages) {
        ASSERT_FALSE(p.ops.empty());
        EXPECT_EQ(p.ops[0].code, 239);
        EXPECT_EQ(p.ops[0].text.rfind("pdf:pagesize ", 0), 0u);
    }
}

TEST(TypesetOutputShip, writes_rules_and_specials_at_their_positions)
{
    ovtest::TexRun run;
    auto f =
        run_and_decode("\\count1=7 \\shipout\\hbox{\\vrule width 10pt height 5pt depth 1pt\\special{hello}}\n", &run);
    expect_well_formed(f);
    EXPECT_EQ(run.exit_code, 0) << run.log;
    ASSERT_EQ(f.pages.size(), 1u);
    const auto &pg = f.pages[0];
    EXPECT_EQ(pg.counts[0], 0);
    EXPECT_EQ(pg.counts[1], 7);
    EXPECT_EQ(pg.ops[0].text, "pdf:pagesize default");
    // down to the rule's bottom (height + depth), the rule, back up to the
    // baseline, the special.
    ASSERT_EQ(pg.ops.size(), 5u);
    EXPECT_EQ(xdvtest::movement_family(pg.ops[1].code), 'd');
    EXPECT_EQ(pg.ops[1].args[0], 6 * pt);
    EXPECT_EQ(pg.ops[2].code, 132);
    EXPECT_EQ(pg.ops[2].args[0], 6 * pt);
    EXPECT_EQ(pg.ops[2].args[1], 10 * pt);
    EXPECT_EQ(xdvtest::movement_family(pg.ops[3].code), 'd');
    EXPECT_EQ(pg.ops[3].args[0], -1 * pt);
    EXPECT_EQ(pg.ops[4].code, 239);
    EXPECT_EQ(pg.ops[4].text, "hello");
    EXPECT_EQ(f.max_v, 6 * pt);
    EXPECT_EQ(f.max_h, 10 * pt);
    EXPECT_EQ(f.max_push, 0);
    EXPECT_EQ(f.mag, 1000);
    EXPECT_NE(run.log.find("[0.7]"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Output written on job.xdv (1 page, "), std::string::npos) << run.log;
}

struct MoveCase {
    const char *name;
    std::vector<int> gaps_pt;      // distances between successive rule bottoms
    std::string expected;          // family letters of the vertical movements
    std::vector<int64_t> operands; // operands of the movements that carry one (0 for none)
};

// Rules 1pt high in a \vbox, separated by kerns, make one vertical movement
// each; equal movements are turned into y/z register commands.
TEST(TypesetOutputShip, reuses_equal_movements_through_registers)
{
    const MoveCase cases[] = {
        {"aaba", {10, 10, 20, 10}, "yydy", {10, 0, 20, 0}},
        {"abab", {10, 20, 10, 20}, "yzyz", {10, 20, 0, 0}},
        {"all_different", {10, 20, 30}, "ddd", {10, 20, 30}},
    };
    for (const auto &c : cases) {
        std::string body = "\\shipout\\vbox{";
        for (int g : c.gaps_pt)
            body += "\\kern" + std::to_string(g - 1) + "pt\\hrule height 1pt width 2pt ";
        body += "}\n";
        auto f = run_and_decode(body);
        expect_well_formed(f);
        std::string fam;
        std::vector<int64_t> ops;
        for (const auto &op : f.pages[0].ops) {
            char m = xdvtest::movement_family(op.code);
            if (m == 'd' || m == 'y' || m == 'z') {
                fam += m;
                ops.push_back(op.args.empty() ? 0 : op.args[0] / pt);
            }
        }
        EXPECT_EQ(fam, c.expected) << c.name;
        EXPECT_EQ(ops, c.operands) << c.name;
    }
}

TEST(TypesetOutputShip, chooses_the_shortest_operand_size)
{
    // A movement of k sp right: set by a kern before a rule in an \hbox.
    const struct {
        int sp;
        int code;
    } cases[] = {{127, 143}, {-128, 144}, {32767, 144}, {-32768, 145}, {8388607, 145}, {-8388608, 146}};
    for (const auto &c : cases) {
        auto f = run_and_decode("\\shipout\\hbox{\\kern" + std::to_string(c.sp) + "sp\\vrule width 1pt height 1pt}\n");
        expect_well_formed(f);
        bool found = false;
        for (const auto &op : f.pages[0].ops)
            if (xdvtest::movement_family(op.code) == 'r') {
                EXPECT_EQ(op.code, c.code) << c.sp;
                EXPECT_EQ(op.args[0], c.sp);
                found = true;
            }
        EXPECT_TRUE(found) << c.sp;
    }
}

TEST(TypesetOutputShip, defines_fonts_in_the_page_and_the_postamble)
{
    if (texdata().empty())
        GTEST_SKIP() << "ORVANITE_TEXDATA not set";
    std::string tfm = ovtest::read_file(std::filesystem::path(texdata()) / "cmr10.tfm");
    ASSERT_GT(tfm.size(), 32u);
    uint32_t checksum = ((uint32_t) (unsigned char) tfm[24] << 24) | ((unsigned char) tfm[25] << 16) |
                        ((unsigned char) tfm[26] << 8) | (unsigned char) tfm[27];
    ovtest::TexRun run;
    auto f = run_and_decode("\\font\\tenrm=cmr10 \\font\\big=cmr10 at 20pt "
                            "\\shipout\\hbox{\\tenrm AB\\big A}\\shipout\\hbox{\\tenrm B}\n",
                            &run, {"--bundle", texdata()});
    expect_well_formed(f);
    ASSERT_EQ(f.pages.size(), 2u);
    const auto &ops = f.pages[0].ops;
    // fnt_def1 0, fnt_num_0, 'A', 'B', fnt_def1 1, fnt_num_1, 'A'
    std::vector<int> codes;
    for (size_t k = 1; k < ops.size(); k++)
        codes.push_back(ops[k].code);
    std::vector<int> want = {243, 171, 'A', 'B', 243, 172, 'A'};
    // a movement may precede the characters (down to the baseline)
    codes.erase(std::remove_if(codes.begin(), codes.end(), [](int c) { return xdvtest::movement_family(c) != 0; }),
                codes.end());
    EXPECT_EQ(codes, want);
    EXPECT_EQ(ops[1].code == 243 ? ops[1].args[1] : ops[2].args[1], checksum);
    for (const auto &op : ops)
        if (op.code == 243) {
            EXPECT_EQ(op.text, "cmr10");
            EXPECT_EQ(op.args[3], 10 * pt); // design size
            EXPECT_TRUE(op.args[2] == 10 * pt || op.args[2] == 20 * pt);
        }
    // the second page selects the font again but does not define it
    for (const auto &op : f.pages[1].ops)
        EXPECT_NE(op.code, 243);
    // the postamble defines both, highest number first
    ASSERT_EQ(f.post_fonts.size(), 2u);
    EXPECT_EQ(f.post_fonts[0].args[0], 1);
    EXPECT_EQ(f.post_fonts[1].args[0], 0);
    EXPECT_EQ(f.post_fonts[0].args[2], 20 * pt);
}

TEST(TypesetOutputShip, reports_no_pages_and_writes_no_file)
{
    auto r = ovtest::run_tex(std::string(kPre) + "\\end\n");
    EXPECT_EQ(r.exit_code, 0) << r.log;
    EXPECT_NE(r.log.find("No pages of output."), std::string::npos) << r.log;
    EXPECT_FALSE(std::filesystem::exists(r.dir / "job.xdv"));
}

TEST(TypesetOutputShip, rejects_a_huge_page_and_goes_on)
{
    ovtest::TexRun run;
    auto f = run_and_decode("\\shipout\\vbox{\\kern16000pt\\kern16000pt}"
                            "\\shipout\\hbox{\\vrule width 1pt height 1pt}\n",
                            &run);
    EXPECT_NE(run.log.find("! Huge page cannot be shipped out"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("The following box has been deleted:"), std::string::npos);
    EXPECT_EQ(run.exit_code, 1);
    expect_well_formed(f);
    EXPECT_EQ(f.pages.size(), 1u);
}

TEST(TypesetOutputShip, uses_xxx1_up_to_255_bytes_and_xxx4_above)
{
    std::string s255(255, 'a'), s256(256, 'b');
    auto f = run_and_decode("\\shipout\\hbox{\\special{" + s255 + "}\\special{" + s256 + "}}\n");
    expect_well_formed(f);
    std::vector<const xdvtest::Op *> specials;
    for (const auto &op : f.pages[0].ops)
        if (op.code == 239 || op.code == 242)
            specials.push_back(&op);
    ASSERT_EQ(specials.size(), 3u);
    EXPECT_EQ(specials[1]->code, 239);
    EXPECT_EQ(specials[1]->text, s255);
    EXPECT_EQ(specials[2]->code, 242);
    EXPECT_EQ(specials[2]->text, s256);
}

TEST(TypesetOutputShip, writes_the_page_size_special)
{
    auto f = run_and_decode("\\pdfpagewidth=597.50787pt \\pdfpageheight=845.04684pt "
                            "\\shipout\\hbox{}\\pdfpageheight=0pt \\shipout\\hbox{}\n");
    expect_well_formed(f);
    ASSERT_EQ(f.pages.size(), 2u);
    EXPECT_EQ(f.pages[0].ops[0].text, "pdf:pagesize width 597.50787pt height 845.04684pt");
    EXPECT_EQ(f.pages[1].ops[0].text, "pdf:pagesize default");
}

TEST(TypesetOutputShip, nests_boxes_with_push_and_takes_back_empty_levels)
{
    auto f = run_and_decode("\\shipout\\hbox{\\hbox{\\vrule width 1pt height 1pt}\\hbox{\\special{}}"
                            "\\hbox{\\penalty0}}\n");
    expect_well_formed(f);
    int pushes = 0, pops = 0;
    for (const auto &op : f.pages[0].ops) {
        pushes += op.code == 141;
        pops += op.code == 142;
    }
    // the third box writes nothing: its push is taken back and no pop follows
    EXPECT_EQ(pushes, 2);
    EXPECT_EQ(pops, 2);
    EXPECT_EQ(f.max_push, 1);
}

TEST(TypesetOutputShip, writes_aligned_leader_boxes)
{
    auto f = run_and_decode("\\shipout\\hbox to 100pt{\\leaders\\hbox to 10pt{\\vrule width 1pt height 1pt\\hfil}"
                            "\\hfil}\n");
    expect_well_formed(f);
    int rules = 0;
    for (const auto &op : f.pages[0].ops)
        rules += op.code == 132;
    EXPECT_EQ(rules, 10);
}

TEST(TypesetOutputShip, reverses_right_to_left_segments)
{
    ovtest::TexRun run;
    auto f = run_and_decode("\\TeXXeTstate=1 \\shipout\\hbox{\\beginR\\vrule width 1pt height 1pt\\kern 2pt"
                            "\\vrule width 3pt height 1pt\\endR}\n"
                            "\\shipout\\hbox{\\vrule width 1pt height 1pt\\endL}\n",
                            &run);
    expect_well_formed(f);
    std::vector<int64_t> widths;
    for (const auto &op : f.pages[0].ops)
        if (op.code == 132)
            widths.push_back(op.args[1] / pt);
    EXPECT_EQ(widths, (std::vector<int64_t>{3, 1}));
    EXPECT_NE(run.log.find("\\endL or \\endR problem (0 missing, 1 extra)"), std::string::npos) << run.log;
}

} // namespace

namespace {

// The horizontal position (in TeX's wrapping 32-bit arithmetic) at which
// each rule of a page is set.
std::vector<int32_t> rule_positions(const xdvtest::Page &pg)
{
    std::vector<int32_t> at;
    struct Regs {
        uint32_t h = 0, w = 0, x = 0;
    } r;
    std::vector<Regs> stack;
    for (const auto &op : pg.ops) {
        char family = xdvtest::movement_family(op.code);
        uint32_t arg = op.args.empty() ? 0 : (uint32_t) op.args[0];
        if (family == 'r')
            r.h += arg;
        else if (family == 'w')
            r.h += op.args.empty() ? r.w : (r.w = arg);
        else if (family == 'x')
            r.h += op.args.empty() ? r.x : (r.x = arg);
        else if (op.code == 132 || op.code == 137) {
            at.push_back((int32_t) r.h);
            if (op.code == 132)
                r.h += (uint32_t) op.args[1];
        } else if (op.code == 141)
            stack.push_back(r);
        else if (op.code == 142 && !stack.empty()) {
            r = stack.back();
            stack.pop_back();
        }
    }
    return at;
}

// A right-to-left segment wider than \maxdimen: its width and the positions
// after it wrap around as TeX's 32-bit sums do.
TEST(TypesetOutputShip, places_what_follows_a_reversed_segment_past_maxdimen)
{
    ovtest::TexRun run;
    auto f = run_and_decode("\\dimen0=16383.99999pt \\TeXXeTstate=1 \\shipout\\hbox{\\vrule width1pt height1pt"
                            "\\beginR\\vrule width2pt height1pt\\kern\\dimen0\\kern\\dimen0\\kern\\dimen0\\endR"
                            "\\vrule width3pt height1pt}\n",
                            &run);
    EXPECT_EQ(run.exit_code, 0) << run.log;
    ASSERT_EQ(f.pages.size(), 1u) << run.log;
    const uint32_t max_dimen = 0x3FFFFFFF;
    const int32_t segment_end = (int32_t) (uint32_t) (pt + 2 * pt + 3 * max_dimen);
    // the segment's rule at its right end, the last rule after the segment
    EXPECT_EQ(rule_positions(f.pages[0]),
              (std::vector<int32_t>{0, (int32_t) (uint32_t) (pt + 3 * max_dimen), segment_end}));
}

} // namespace

namespace {

struct ParagraphCase {
    const char *name;
    const char *paragraph;             // rules of distinct widths in points, with segments
    std::vector<int64_t> widths;       // the rules' widths in the order they are written
    std::vector<int32_t> positions_pt; // where each is set, from the box's left edge
};

// Paragraphs that leave right-to-left and left-to-right segments open at
// their end, carry them across lines and nest them: each line is written in
// reading order, nothing of a paragraph is left over for the boxes and
// paragraphs after it, and no \endL or \endR problem is reported.
TEST(TypesetOutputShip, carries_direction_segments_across_lines_and_closes_them_at_the_paragraph_end)
{
    // \hsize is 35pt: rules 10pt and 20pt with a 5pt space fill a line.
    const ParagraphCase cases[] = {
        // the segment takes in the \parfillskip, so the line is set from
        // its right edge
        {"ends_inside_R", "\\beginR\\r{10}\\s\\r{20}", {20, 10}, {0, 25}},
        {"ends_inside_L", "\\beginL\\r{10}\\s\\r{20}", {10, 20}, {0, 15}},
        {"R_spans_lines_and_ends_in_the_paragraph",
         "\\beginR\\r{10}\\s\\r{20}\\s\\r{11}\\endR\\s\\r{12}",
         {20, 10, 11, 12},
         {0, 25, 0, 16}},
        {"R_spans_lines_to_the_paragraph_end",
         "\\beginR\\r{10}\\s\\r{20}\\s\\r{11}\\s\\r{12}",
         {20, 10, 12, 11},
         {0, 25, 7, 24}},
        {"L_nested_in_R_to_the_end",
         "\\beginR\\r{1}\\s\\beginL\\r{2}\\s\\r{3}\\endL\\s\\r{4}",
         {4, 2, 3, 1},
         {10, 19, 26, 34}},
        {"L_nested_in_R_spans_lines",
         "\\beginR\\r{1}\\s\\beginL\\r{2}\\s\\r{20}\\s\\r{3}\\endL\\s\\r{4}",
         {2, 20, 1, 4, 3},
         {0, 8, 34, 23, 32}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ovtest::TexRun run;
        auto f = run_and_decode(
            std::string("\\TeXXeTstate=1 \\hsize=35pt \\parfillskip=0pt plus 1fil \\baselineskip=12pt "
                        "\\tolerance=10000 \\def\\r#1{\\vrule width #1pt height 1pt}\\def\\s{\\hskip 5pt plus 1pt}\n"
                        "\\setbox1\\vbox{\\noindent ") +
                c.paragraph +
                "\\par\n"
                // a box and a paragraph after it: left to right, untouched
                "\\global\\setbox0\\hbox{\\r{7}\\r{8}}\\noindent\\r{5}\\s\\r{6}\\par}\n"
                "\\shipout\\box1 \\shipout\\box0\n",
            &run);
        EXPECT_EQ(run.exit_code, 0) << run.log;
        EXPECT_EQ(run.log.find("problem"), std::string::npos) << run.log;
        ASSERT_EQ(f.pages.size(), 2u) << run.log;
        std::vector<int64_t> widths;
        for (const auto &op : f.pages[0].ops)
            if (op.code == 132 || op.code == 137)
                widths.push_back(op.args[1] / pt);
        std::vector<int64_t> want = c.widths;
        want.insert(want.end(), {5, 6});
        EXPECT_EQ(widths, want);
        std::vector<int32_t> at = rule_positions(f.pages[0]);
        std::vector<int32_t> want_at;
        for (int32_t p : c.positions_pt)
            want_at.push_back(p * (int32_t) pt);
        want_at.insert(want_at.end(), {0, 10 * (int32_t) pt});
        EXPECT_EQ(at, want_at);
        widths.clear();
        for (const auto &op : f.pages[1].ops)
            if (op.code == 132 || op.code == 137)
                widths.push_back(op.args[1] / pt);
        EXPECT_EQ(widths, (std::vector<int64_t>{7, 8}));
    }
}

} // namespace
