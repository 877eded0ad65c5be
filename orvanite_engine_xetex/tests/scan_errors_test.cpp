/* Errors of the scanners, assignments and the main loop, end to end: each
 * error prints its classic message with context and help in the transcript,
 * the run goes on with the substituted value, and the run's outcome and exit
 * status follow the worst event. Also the interaction modes, the error
 * limit, halting on the first error, the end of a job inside groups and
 * conditionals. (Overflowing tables are in the input-file tests.) */
#include "scan_harness.h"

namespace {

const char *kPreamble = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\^=7\n";

// One row of the error table. The rows become lines of a single job, so registers, codes and the
// interaction mode set by one row are still in force for the next.
struct ErrorCase {
    const char *name;
    const char *input;   // one line; errors in it are recoverable
    const char *message; // must appear in the transcript
    // Put inside the braces of \message, so \the\count1 prints the register as the error left it.
    // Rows with nothing to read back use the plain text ok, which shows only that the run got past
    // the error.
    const char *after;   // a \message after the line, expanded
    // The substituted value, not the one asked for. For example, `\ab is no single character, so
    // TeX takes the code of the digit 0, which is 48. In "ff the lowercase letters are no hex
    // digits, so the number is 0 and ff stays behind as text, giving 0ff.
    const char *value;   // what that message must show
};

// The order of rows matters. negate_min_int leaves -2147483648 in \count1, and the six rows after
// it read that value, so a row put between them must not touch \count1. Limits are tested just
// past the edge: 16384pt is 2^30sp, one more than the largest dimension, and becomes
// 16383.99998pt. interaction_bad expects 2 because the refused value 4 leaves the \scrollmode set
// at the top of the job in force.
const ErrorCase kErrors[] = {
    {"missing_number", "\\count1=\\relax", "! Missing number, treated as zero.", "\\the\\count1", "0"},
    {"number_too_big", "\\count1=2147483648999", "! Number too big.", "\\the\\count1", "2147483647"},
    {"hex_lowercase", "\\edef\\x{\\number\"ff}", "! Missing number, treated as zero.", "\\x", "0ff"},
    {"improper_alpha", "\\count1=`\\ab", "! Improper alphabetic constant.", "\\the\\count1", "48"},
    {"dimen_too_large", "\\dimen1=16384pt", "! Dimension too large.", "\\the\\dimen1", "16383.99998pt"},
    {"neg_too_large", "\\dimen1=-16384pt", "! Dimension too large.", "\\the\\dimen1", "-16383.99998pt"},
    {"bad_unit", "\\dimen1=3\\relax", "! Illegal unit of measure (pt inserted).", "\\the\\dimen1", "3.0pt"},
    {"filll_plus", "\\skip1=0pt plus 1filll l", "! Illegal unit of measure (replaced by filll).", "\\the\\skip1",
     "0.0pt plus 1.0filll"},
    {"expr_overflow", "\\count1=\\numexpr 2147483647+1\\relax", "! Arithmetic overflow.", "\\the\\count1", "0"},
    // The most negative integer negates to itself, as in TeX; an expression
    // or a dimension made from it is out of range.
    {"negate_min_int", "\\count1=-2147483647 \\advance\\count1-1 \\count2=-\\count1", "", "\\the\\count2",
     "-2147483648"},
    {"numexpr_negate_min_int", "\\count3=\\numexpr-\\count1\\relax", "! Arithmetic overflow.", "\\the\\count3", "0"},
    {"sp_from_min_int", "\\dimen1=\\count1 sp", "! Dimension too large.", "\\the\\dimen1", "-16383.99998pt"},
    {"negated_sp_from_min_int", "\\dimen1=-\\count1 sp", "! Dimension too large.", "\\the\\dimen1", "16383.99998pt"},
    {"dimexpr_sp_from_min_int", "\\dimen1=\\dimexpr\\count1 sp\\relax", "! Dimension too large.", "\\the\\dimen1",
     "-16383.99998pt"},
    {"skip_from_min_int", "\\skip1=-\\count1 sp", "! Dimension too large.", "\\the\\skip1", "-16383.99998pt"},
    {"pt_from_min_int", "\\dimen1=\\count1 pt", "! Dimension too large.", "\\the\\dimen1", "-16383.99998pt"},
    {"expr_missing_paren", "\\count1=\\numexpr (1+2\\relax", "! Missing ) inserted for expression.", "\\the\\count1",
     "3"},
    {"expr_missing_operand", "\\count1=\\numexpr 1+\\relax", "! Missing number, treated as zero.", "\\the\\count1",
     "1"},
    {"multiply_overflow", "\\count1=2147483647 \\multiply\\count1 by 2", "! Arithmetic overflow.", "\\the\\count1",
     "2147483647"},
    {"divide_by_zero", "\\count1=5 \\divide\\count1 by 0", "! Arithmetic overflow.", "\\the\\count1", "5"},
    {"bad_register", "\\count-1=5", "! Bad register code (-1).", "\\the\\count0", "5"},
    {"bad_char_code", "\\catcode`\\Q=16", "! Invalid code (16), should be in the range 0..15.", "\\the\\catcode`\\Q",
     "0"},
    {"delcode_limit", "\\delcode`\\a=\"1000000", "! Invalid code (16777216), should be at most 16777215.",
     "\\the\\delcode`\\a", "0"},
    {"class_4096_refused", "\\XeTeXinterchartoks 4096 0={x}", "! Bad character class (4096).", "ok", "ok"},
    {"prefix_on_nonassignment", "\\global\\message{p}", "! You can't use a prefix with `\\message'.", "ok", "ok"},
    {"long_on_count", "\\long\\count1=7", "! You can't use `\\long' or `\\outer' or `\\protected' with `\\count'.",
     "\\the\\count1", "7"},
    {"missing_cs", "\\def 1{}", "! Missing control sequence inserted.", "ok", "ok"},
    {"advance_hbox", "\\advance\\hbox", "! You can't use `\\hbox' after \\advance.", "ok", "ok"},
    {"the_ignorespaces", "\\count1=1 \\message{\\the\\ignorespaces}", "! You can't use `\\ignorespaces' after \\the.",
     "ok", "ok"},
    {"count_font", "\\count1=\\nullfont", "! Missing number, treated as zero.", "\\the\\count1", "0"},
    {"mag_error", "\\mathcode`\\a=\"8001", "! Invalid code (32769), should be in the range 0..32768.",
     "\\the\\mathcode`\\a", "0"},
    {"umathcode_number", "\\count1=\\Umathcode`\\a", "! Can't use \\Umathcode as a number (try \\Umathcodenum).",
     "\\the\\count1", "0"},
    {"bad_active_math", "\\Umathcodenum`\\a=\"21FFFFF", "! Bad active XeTeX math code (35651583).",
     "\\the\\Umathcodenum`\\a", "2097151"},
    {"interaction_bad", "\\interactionmode=4", "! Bad interaction mode (4).", "\\the\\interactionmode", "2"},
    {"too_many_braces", "}", "! Too many }'s.", "ok", "ok"},
    {"extra_endgroup", "\\endgroup", "! Extra \\endgroup.", "ok", "ok"},
    {"endgroup_in_brace", "{\\endgroup", "! Missing } inserted.", "\\the\\currentgrouplevel", "0"},
    {"brace_in_begingroup", "\\begingroup}\\endgroup", "! Extra }, or forgotten \\endgroup.",
     "\\the\\currentgrouplevel", "0"},
    {"font_at_zero", "\\font\\x=cmr10 at 0pt", "! Improper `at' size (0.0pt), replaced by 10pt.", "", ""},
    {"fontdimen_missing", "\\dimen1=\\fontdimen0\\nullfont", "! Font \\nullfont has only", "\\the\\dimen1", "0.0pt"},
    {"errmessage", "\\errmessage{custom trouble}", "! custom trouble.", "ok", "ok"},
    {"illegal_vadjust", "\\vadjust", "! You can't use `\\vadjust' in vertical mode.", "ok", "ok"},
    {"lastpenalty_in_vmode", "\\lastpenalty", "! You can't use `\\lastpenalty' in vertical mode.", "ok", "ok"},
    {"endcsname_extra", "\\endcsname", "! Extra \\endcsname.", "ok", "ok"},
    {"misplaced_tab", "\\catcode`\\&=4 &", "! Misplaced alignment tab character &.", "ok", "ok"},
    {"superscript_vmode", "^", "! Missing $ inserted.", "", ""},
};

// Builds one job from the table, runs it once, then looks up each row's message and value in the
// transcript. A row that ends the run early would therefore fail the rows after it too.
TEST(scan_errors, each_error_is_reported_and_the_run_goes_on)
{
    // In \scrollmode an error does not stop to ask the terminal for an answer, so the job can run
    // through the whole table.
    std::string src = std::string(kPreamble) + "\\scrollmode\n";
    for (const auto &c : kErrors) {
        if (std::string(c.name) == "font_at_zero" || std::string(c.name) == "superscript_vmode")
            continue; // these need typesetting that does not exist yet
        // The newline ends the faulty line before the check starts. The row's name in the brackets
        // keeps its result apart from those of other rows, many of which print the same value.
        src += std::string(c.input) + "\n\\message{[" + c.name + ":" + c.after + "]}\n";
    }
    src += "\\end\n";
    auto r = ovtest::run_tex(src);
    // Without a transcript every lookup below would fail, so the test stops here and shows the
    // program's output instead.
    ASSERT_FALSE(r.log.empty()) << r.out << r.err;
    for (const auto &c : kErrors) {
        // Must leave out the same rows as the loop that builds the job; otherwise it would look
        // for output that was never asked for.
        if (std::string(c.name) == "font_at_zero" || std::string(c.name) == "superscript_vmode")
            continue;
        // Several rows share a message, and it is sought anywhere in the transcript. The bracketed
        // value checked next is what belongs to this row alone.
        EXPECT_NE(r.log.find(c.message), std::string::npos) << c.name << ": wants " << c.message;
        std::string want = std::string("[") + c.name + ":" + c.value + "]";
        // TeX breaks long transcript lines at a fixed width, which can split the bracketed text,
        // so the search runs on the unwrapped log.
        EXPECT_NE(ovtest::unwrapped(r.log).find(want), std::string::npos) << c.name << ": wants " << want;
    }
    EXPECT_EQ(r.exit_code, 1) << "a run with errors ends with status 1";
}

TEST(scan_errors, message_has_context_and_help)
{
    // \relax cannot start a number, so TeX puts it back and uses 0. That is why it appears under
    // <to be read again>, indented to where the line above it stops, followed by the input line
    // itself.
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\count1=\\relax\n\\end\n");
    // the heading, the two context lines, and the help lines
    EXPECT_NE(r.log.find("! Missing number, treated as zero.\n<to be read again> \n                   \\relax \n"
                         "l.2 \\count1=\\relax\n"),
              std::string::npos)
        << r.log;
    EXPECT_NE(r.log.find("A number should have been here; I inserted `0'.\n"
                         "(If you can't figure out why I needed to see a number,\n"
                         "look up `weird error' in the index to The TeXbook.)\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(r.exit_code, 1);
}

TEST(scan_errors, batchmode_silences_the_terminal_but_not_the_transcript)
{
    // Only BBB is sent while \batchmode is on; AAA and CCC on either side show that the terminal
    // works before and after it.
    auto r = ovtest::run_tex(std::string(kPreamble) +
                             "\\message{AAA}\\batchmode\\message{BBB}\\errorstopmode\\message{CCC}\\end\n");
    EXPECT_NE(r.out.find("AAA"), std::string::npos);
    EXPECT_EQ(r.out.find("BBB"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CCC"), std::string::npos);
    EXPECT_NE(r.log.find("BBB"), std::string::npos) << r.log;
    // Changing the mode is no error, so the status stays 0.
    EXPECT_EQ(r.exit_code, 0);
}

TEST(scan_errors, messages_share_a_line_until_it_is_full)
{
    // The text "a b " and the 60 x's fill at least 64 columns. A space and 30 y's would bring that
    // to 95 or more, past TeX's usual 79, so the y's must start a new line.
    std::string longer(60, 'x'), next(30, 'y');
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\message{a}\\message{b}\\message{" + longer + "}\\message{" +
                             next + "}\\end\n");
    EXPECT_NE(r.out.find("a b " + longer + "\n" + next), std::string::npos) << r.out;
}

TEST(scan_errors, hundred_errors_end_the_run)
{
    // Each \ten makes ten errors and it is called eleven times, 110 in all, so the limit of 100 is
    // reached before the calls run out and the last line is never executed.
    auto r = ovtest::run_tex(
        std::string(kPreamble) +
        "\\def\\ten{\\count1=\\relax\\count1=\\relax\\count1=\\relax\\count1=\\relax"
        "\\count1=\\relax\\count1=\\relax\\count1=\\relax\\count1=\\relax"
        "\\count1=\\relax\\count1=\\relax}\n"
        "\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\n\\def\\r{done}\\message{[\\r]}\\end\n");
    // Status 3 marks a run that was cut short, as opposed to 1 for a run that met errors but
    // reached \end.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.log.find("(That makes 100 errors; please try again.)"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("[done]"), std::string::npos);
    EXPECT_NE(r.err.find("error: halted after 100 potentially-recoverable errors"), std::string::npos) << r.err;
}

TEST(scan_errors, halt_on_error_stops_at_the_first)
{
    ovtest::TexOptions opt;
    opt.extra_args = {"--halt-on-error"};
    // The error context copies the source line into the transcript, including the \message that
    // follows. Writing [\r] there instead of [done] means [done] can appear only if the \message
    // was really executed.
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\def\\r{done}\\count1=\\relax\\message{[\\r]}\\end\n", opt);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.log.find("[done]"), std::string::npos);
    EXPECT_NE(r.err.find("halted on potentially-recoverable error as specified"), std::string::npos) << r.err;
}

TEST(scan_errors, end_inside_groups_and_conditionals_is_reported)
{
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\begingroup\n{\n\n\n\\iftrue\n\\end\n");
    EXPECT_NE(r.log.find("(\\end occurred inside a group at level 2)"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("(\\end occurred when \\iftrue on line 6 was incomplete)"), std::string::npos) << r.log;
    // Unfinished groups and conditionals are only noted in the transcript; they do not count as
    // errors, so the status is 0.
    EXPECT_EQ(r.exit_code, 0);
}

} // namespace
