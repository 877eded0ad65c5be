/* Values read by the scanners, checked end to end: one INITEX run evaluates a
 * table of expressions with \message{[name:...]} and the transcript must show
 * each expected value. Numbers, units, glue, expressions, registers and
 * assignment prefixes all meet here. */
#include "scan_harness.h"

namespace {

// Feeds each row of the table below to TeX as a line of its own: setup runs first, expr is
// expanded within \message, and the bracketed result is looked up in the joined transcript. The
// run loads no format, so the categories of braces, # and ^ are set here ahead of the rows;
// without the brace codes \message{...} itself could not be read. The rows share one run, so what
// a setup changes outside a group stays in force below it: neg_register leaves \count1 at 7, and
// interactionmode leaves \scrollmode on. A new row should therefore set the registers it reads and
// have a unique name.
const char *kPreamble =
    "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\^=7\n";

using ValueCase = ovtest::MessageCase;

// Expected values follow TeX's arithmetic: 65536sp = 1pt, 1in = 72.27pt.
const ValueCase kCases[] = {
    {"hex_max", "", "\\number\"7FFFFFFF", "2147483647"},
    {"oct_max", "", "\\number'17777777777", "2147483647"},
    {"dec_max", "", "\\number2147483647", "2147483647"},
    {"two_minus", "", "\\number--5", "5"},
    {"minus_space_plus_minus", "", "\\number- +-+-5", "-5"},
    {"neg_register", "\\count1=7 ", "\\number-\\count1", "-7"},
    {"alpha_a", "", "\\number`\\a", "97"},
    {"alpha_brace", "", "\\number`{", "123"},
    {"one_space_eaten", "", "\\number12 3", "123"},
    {"pt_fraction", "\\dimen0=1.5pt ", "\\number\\dimen0", "98304"},
    {"comma_fraction", "\\dimen0=1,5pt ", "\\number\\dimen0", "98304"},
    {"dot_fraction", "\\dimen0=.5pt ", "\\number\\dimen0", "32768"},
    {"seventeen_digits", "\\dimen0=1.99999999999999999999pt ", "\\number\\dimen0", "131072"},
    {"near_max", "\\dimen0=16383.99999pt ", "\\number\\dimen0", "1073741823"},
    {"inch", "\\dimen0=1in ", "\\number\\dimen0", "4736286"},
    {"inch_the", "\\dimen0=1in ", "\\the\\dimen0", "72.26999pt"},
    {"cm", "\\dimen0=1cm ", "\\number\\dimen0", "1864679"},
    {"bp", "\\dimen0=1bp ", "\\number\\dimen0", "65781"},
    {"sp", "\\dimen0=3sp ", "\\number\\dimen0", "3"},
    {"sp_fraction", "\\dimen0=1.5sp ", "\\number\\dimen0", "1"},
    {"upper_units", "\\dimen0=2PT ", "\\the\\dimen0", "2.0pt"},
    {"true_mag", "\\mag=2000 \\dimen0=1truept \\mag=1000 ", "\\number\\dimen0", "32768"},
    {"internal_unit", "\\dimen1=2pt \\dimen0=3\\dimen1 ", "\\the\\dimen0", "6.0pt"},
    {"fil_space_l", "\\skip0=0pt plus 1fil l ", "\\the\\skip0", "0.0pt plus 1.0fill"},
    {"glue_full", "\\skip0=1pt plus 2fil minus 3fill ", "\\the\\skip0",
     "1.0pt plus 2.0fil minus 3.0fill"},
    {"numexpr_round", "", "\\the\\numexpr 7/2\\relax", "4"},
    {"numexpr_round_neg", "", "\\the\\numexpr -7/2\\relax", "-4"},
    {"numexpr_muldiv", "", "\\the\\numexpr 2*3/4\\relax", "2"},
    {"numexpr_parens", "", "\\the\\numexpr (1+2)*(3+4)\\relax", "21"},
    {"numexpr_scale", "", "\\the\\numexpr 1000000*3000/7000\\relax", "428571"},
    {"dimexpr", "", "\\the\\dimexpr 1pt*3/2\\relax", "1.5pt"},
    {"glueexpr_stretch", "", "\\the\\glueexpr 1pt plus 1fil - 0pt plus 2fill\\relax",
     "1.0pt plus 2.0fill"},
    {"gluestretch", "", "\\the\\gluestretch\\glueexpr 1pt plus 3pt\\relax", "3.0pt"},
    {"gluestretchorder", "", "\\the\\gluestretchorder\\glueexpr 1pt plus 3fill\\relax", "2"},
    {"advance_wrap", "\\count1=2147483647 \\advance\\count1 by 1 ", "\\the\\count1",
     "-2147483648"},
    {"divide_trunc", "\\count1=-7 \\divide\\count1 by 2 ", "\\the\\count1", "-3"},
    {"multiply_skip", "\\skip1=1pt plus 2fil minus 3pt \\multiply\\skip1 by 2 ", "\\the\\skip1",
     "2.0pt plus 4.0fil minus 6.0pt"},
    {"advance_skip_orders", "\\skip1=1pt plus 2pt \\advance\\skip1 by 0pt plus 1fil ",
     "\\the\\skip1", "1.0pt plus 1.0fil"},
    {"advance_skip_zero_fil", "\\skip1=1pt plus 2pt \\advance\\skip1 by 0pt plus 0fil ",
     "\\the\\skip1", "1.0pt plus 2.0pt"},
    {"skip_self_cancel", "\\skip1=1pt plus 2pt \\advance\\skip1 by -\\skip1 ", "\\the\\skip1",
     "0.0pt"},
    {"sparse_count", "\\count300=5 \\advance\\count300 by 2 ", "\\the\\count300", "7"},
    {"sparse_toks", "\\toks300={a b} ", "\\the\\toks300", "a b"},
    {"countdef_sparse", "\\countdef\\c=4000 \\c=12 ", "\\the\\count4000", "12"},
    {"group_restores", "\\count1=1 {\\count1=2 }", "\\the\\count1", "1"},
    {"global_survives", "\\count1=1 {\\global\\count1=2 }", "\\the\\count1", "2"},
    {"globaldefs", "\\count1=1 {\\globaldefs=1 \\count1=3 }", "\\the\\count1", "3"},
    {"gdef_local", "\\def\\x{a}{\\globaldefs=-1 \\gdef\\x{b}}", "\\x", "a"},
    {"global_long_order", "{\\long\\global\\def\\y{ok}}", "\\y", "ok"},
    {"chardef", "\\chardef\\z=65 ", "\\number\\z", "65"},
    {"catcode_read", "", "\\number\\catcode`\\\\", "0"},
    {"sfcode_A", "", "\\number\\sfcode`\\A", "999"},
    {"mathcode_a", "", "\\number\\mathcode`\\a", "29025"},
    {"mathcode_store", "\\mathcode`\\b=\"7161 ", "\\number\\Umathcodenum`\\b", "31457377"},
    {"mathcode_active", "\\mathcode`\\c=\"8000 ", "\\number\\mathcode`\\c", "32768"},
    {"delcode_neg", "\\delcode`\\d=-1 ", "\\number\\delcode`\\d", "-1"},
    {"charclass_keeps_sf", "\\XeTeXcharclass`\\e=3 \\sfcode`\\e=999 ",
     "\\number\\XeTeXcharclass`\\e,\\number\\sfcode`\\e", "3,999"},
    {"toks_share", "\\toks1={xy}\\toks2=\\toks1 ", "\\the\\toks2", "xy"},
    {"let_futurelet", "\\def\\z{\\relax}\\futurelet\\w\\relax\\z", "\\meaning\\w", "macro:->\\relax "},
    {"afterassignment", "\\def\\aa{\\count2=9 }\\afterassignment\\aa\\count3=1 ",
     "\\the\\count2", "9"},
    {"eTeXversion", "", "\\the\\eTeXversion", "2"},
    {"XeTeXversion", "", "\\the\\XeTeXversion", "0"},
    {"grouplevel", "", "\\the\\currentgrouplevel", "0"},
    {"strcmp_less", "", "\\strcmp{abc}{abd}", "-1"},
    {"strcmp_more", "", "\\strcmp{b}{ab}", "1"},
    {"strcmp_equal", "", "\\strcmp{}{}", "0"},
    {"the_font", "", "\\expandafter\\meaning\\the\\font", "select font nullfont"},
    {"fontdimen_grow", "\\fontdimen9\\nullfont=3pt ", "\\the\\fontdimen9\\nullfont", "3.0pt"},
    {"hyphenchar", "\\hyphenchar\\nullfont=`\\- ", "\\the\\hyphenchar\\nullfont", "45"},
    {"parshape", "\\parshape 2 1pt 2pt 3pt 4pt ", "\\the\\parshape,\\the\\parshapedimen3",
     "2,3.0pt"},
    {"interlinepenalties", "\\interlinepenalties 3 1 2 3 ",
     "\\the\\interlinepenalties0,\\the\\interlinepenalties2,\\the\\interlinepenalties9", "3,2,3"},
    {"lastnodetype_empty", "", "\\the\\lastnodetype", "-1"},
    {"uppercase", "\\uppercase{\\def\\u{abc}}", "\\u", "ABC"},
    {"interactionmode", "\\scrollmode", "\\the\\interactionmode", "2"},
    {"aftergroup_order", "\\def\\x{\\count5=1 }\\def\\y{\\advance\\count5 by 10 }{\\aftergroup\\x\\aftergroup\\y}",
     "\\the\\count5", "11"},
    {"primitive_meaning",
     "{\\let\\count=\\undefined \\primitive\\count1=42 \\xdef\\pv{\\the\\primitive\\count1}}", "\\pv", "42"},
    {"ignorespaces", "\\def\\z{\\ignorespaces}\\z   \\count6=3 ", "\\the\\count6", "3"},
    {"lowercase_keeps_cs", "\\lowercase{\\def\\Q{ABC\\Q}}", "\\meaning\\Q", "macro:->abc\\Q "},
    {"mutoglue", "\\muskip1=3mu plus 1fill ", "\\the\\mutoglue\\muskip1", "3.0pt plus 1.0fill"},
};

// Similar rows follow different rounding rules, so an expected value cannot be copied from a
// neighbour. Unit conversion drops the remainder: 1in is 72.27 times 65536, or 4736286.72, kept as
// 4736286sp and printed as 72.26999pt. \numexpr rounds to the nearest integer with halves away
// from zero (7/2 gives 4, -7/2 gives -4), while \divide truncates (-7 by 2 gives -3). In
// numexpr_scale the product 3000000000 is past the 32-bit limit, yet the result is 428571, because
// a multiplication followed by a division is one scaling step. \advance wraps instead: 2147483647
// plus 1 shows -2147483648.
TEST(scan_values, every_case_shows_its_value) {
    // The row count is deduced from the array, so a new row needs no other change. The helper also
    // rejects "! " in the transcript and a nonzero exit status, so a row that makes TeX report an
    // error fails the test even when its value is right, and no expected text may contain those
    // two characters. Glue rows turn on the order of infinity: a nonzero amount of higher order
    // replaces the lower one, so plus 2pt advanced by 1fil becomes 1.0fil, while 0fil leaves
    // 2.0pt. In glueexpr_stretch the replacing 2fill stays positive despite the subtraction.
    ovtest::expect_messages(kPreamble, kCases);
}

}  // namespace
