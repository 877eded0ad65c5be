/* The token reader, expansion, macros, conditionals and conversions, checked
 * end to end: one INITEX run expands a table of small programs inside
 * \message{[name:...]} and the transcript must show each expected result. */
#include "scan_harness.h"

namespace {

// INITEX starts with braces, #, ^ and ~ as ordinary characters, so the cases depend on these
// assignments: without them \message would find no opening brace and ^^ would not be reduced. ~ is
// made active because two conditional cases define it as a macro.
const char *kPreamble = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\^=7 \\catcode`\\~=13\n";

using ExpandCase = ovtest::MessageCase;

// A row holds a label, setup, the text expanded inside the message and the expected result. One
// run serves all rows, so setup that changes \endlinechar, \escapechar, \newlinechar or \everyeof
// also puts it back. In hat_one_char, ^^: stands for 58 + 64 = 122. Two lowercase hex digits are
// read as a code, 41 giving 65, but the capital in ^^4A is no such digit, so only ^^4 is reduced:
// 52 + 64 = 116, which is t, and A follows.
const ExpandCase kCases[] = {
    // Token reader: spaces, ^^ notation, names reduced before lookup.
    {"spaces_after_word", "", "\\string\\foo   a", "\\fooa"},
    {"endlinechar_out_of_range", "\\endlinechar=300 %\n\\edef\\x{a\nb}\\endlinechar=13 ", "\\meaning\\x", "macro:->ab"},
    {"empty_line_par", "\\long\\edef\\x{a\n\nb}", "\\meaning\\x", "\\long macro:->a \\par b"},
    {"hat_one_char", "", "\\number`^^:", "122"},
    {"hat_two_hex", "", "\\number`^^41", "65"},
    {"hat_four_hex", "", "\\number`^^^^00e9", "233"},
    {"hat_six_hex", "", "\\number`^^^^^^01f600", "128512"},
    {"hat_upper_is_one_char", "", "\\string ^^4A", "tA"},
    {"hat_reduced_in_name", "\\def\\stringtA{R}", "\\string^^4A", "R"},
    {"hat_inside_name", "\\def\\Ab{OK}", "\\^^41b", "OK"},
    {"astral_single_cs", "\\expandafter\\def\\csname ^^^^^^01f600\\endcsname{SM}", "\\^^^^^^01f600", "SM"},
    // Expansion primitives.
    {"expandafter", "\\def\\a#1{(#1)}\\def\\b{B}", "\\expandafter\\a\\b", "(B)"},
    {"noexpand_undefined", "\\edef\\x{\\noexpand\\undefinedzz}", "\\meaning\\x", "macro:->\\undefinedzz "},
    {"csname_relax", "", "\\expandafter\\meaning\\csname nevermade\\endcsname", "\\relax"},
    {"csname_spaces", "\\expandafter\\def\\csname a b\\endcsname{AB}", "\\csname a b\\endcsname", "AB"},
    {"csname_empty", "\\expandafter\\def\\csname\\endcsname{E}", "\\csname\\endcsname", "E"},
    {"primitive_expandable", "{\\def\\number{N}\\xdef\\pr{\\primitive\\number 12}}", "\\pr", "12"},
    {"expanded", "\\def\\a{A}\\def\\b{\\a\\a}", "\\detokenize\\expandafter{\\expanded{\\b\\noexpand\\a}}", "AA\\a "},
    {"unexpanded_in_edef", "\\def\\a{A}\\edef\\x{\\unexpanded{\\a}\\a}", "\\meaning\\x", "macro:->\\a A"},
    {"protected_in_edef", "\\protected\\def\\p{P}\\edef\\x{\\p}", "\\meaning\\x", "macro:->\\p "},
    // Macro parameters.
    {"undelimited_space", "\\def\\a#1#2{(#1|#2)}", "\\a x y", "(x|y)"},
    {"undelimited_braces", "\\def\\a#1#2{(#1|#2)}", "\\a{x}{y}", "(x|y)"},
    {"delimited", "\\def\\a#1.#2;{(#1|#2)}", "\\a x.y;", "(x|y)"},
    {"delimited_one_group", "\\def\\a#1.{(#1)}", "\\a{x}.", "(x)"},
    {"delimited_group_kept", "\\def\\a#1.{(#1)}", "\\a{x}y.", "({x}y)"},
    {"delimiter_backtrack", "\\def\\a#1ab{(#1)}", "\\a aaab", "(aa)"},
    {"delimiter_backtrack_long", "\\def\\a#1aab{(#1)}", "\\a aaaab", "(aa)"},
    {"hash_brace", "\\def\\a#1#{(#1)}", "\\a x{y}", "(x){y}"},
    {"double_hash", "\\def\\a#1{\\def\\b##1{#1##1}}\\a x", "\\b y", "xy"},
    {"nine_params", "\\def\\a#1#2#3#4#5#6#7#8#9{#9#8#7#6#5#4#3#2#1}", "\\a123456789", "987654321"},
    // Conditionals.
    {"unless_ifx", "", "\\unless\\ifx aa T\\else F\\fi", "F"},
    {"if_noexpand_active", "\\def~{X}", "\\if\\noexpand~\\noexpand~T\\else F\\fi", "T"},
    {"ifcat_active_vs_letter", "\\def~{X}", "\\expandafter\\ifcat\\noexpand~aT\\else F\\fi", "F"},
    {"ifx_undefined_pair", "", "\\ifx\\undefinedA\\undefinedB T\\else F\\fi", "T"},
    {"ifx_long_differs", "\\def\\a{x}\\long\\def\\b{x}", "\\ifx\\a\\b T\\else F\\fi", "F"},
    {"ifx_same_text", "\\def\\a#1{x#1}\\def\\b#1{x#1}", "\\ifx\\a\\b T\\else F\\fi", "T"},
    {"ifnum_space", "", "\\ifnum 1 <2 T\\else F\\fi", "T"},
    {"ifdim", "", "\\ifdim 1pt>0.5pt T\\else F\\fi", "T"},
    {"ifodd_neg", "", "\\ifodd -3 T\\else F\\fi", "T"},
    {"ifcase_middle", "", "\\ifcase 2 a\\or b\\or c\\else d\\fi", "c"},
    {"ifcase_beyond", "", "\\ifcase 5 a\\or b\\else d\\fi", "d"},
    {"ifcase_negative", "", "\\ifcase -1 a\\or b\\else d\\fi", "d"},
    {"ifcsname_no_create", "", "\\ifcsname zzq\\endcsname T\\else F\\fi\\ifdefined\\zzq T\\else F\\fi", "FF"},
    {"ifcsname_astral", "\\expandafter\\def\\csname ^^^^^^01f600\\endcsname{}",
     "\\ifcsname ^^^^^^01f600\\endcsname T\\else F\\fi", "T"},
    {"ifdefined", "\\def\\dd{}", "\\ifdefined\\dd T\\else F\\fi", "T"},
    {"ifeof18", "", "\\ifeof18 T\\else F\\fi", "T"},
    {"ifeof_unopened", "", "\\ifeof3 T\\else F\\fi", "T"},
    {"ifincsname", "", "\\ifincsname T\\else F\\fi", "F"},
    {"ifprimitive", "\\let\\myrelax\\relax", "\\ifprimitive\\relax T\\else F\\fi\\ifprimitive\\myrelax T\\else F\\fi",
     "TF"},
    {"else_during_condition", "", "\\ifnum1=1\\else X\\fi", "\\relax "},
    {"nested_skip", "", "\\iffalse \\ifnum1=1 x\\else y\\fi \\else z\\fi", "z"},
    {"ifmodes", "", "\\ifvmode V\\fi\\ifhmode H\\fi\\ifinner I\\fi", "V"},
    {"ifvoid", "", "\\ifvoid0 T\\else F\\fi\\ifvoid300 T\\else F\\fi", "TT"},
    // Conversions.
    {"number_leading_zeros", "", "\\number 007", "7"},
    {"roman", "", "\\romannumeral 1984", "mcmlxxxiv"},
    {"roman_zero", "", "<\\romannumeral 0>", "<>"},
    {"string_no_escape", "\\escapechar=-1 \\edef\\sx{\\string\\foo}\\escapechar=92 ", "\\sx", "foo"},
    {"meaning_macro", "\\def\\a#1{x#1}", "\\meaning\\a", "macro:#1->x#1"},
    {"meaning_char", "", "\\meaning a", "the letter a"},
    {"meaning_long_outer", "\\long\\outer\\def\\lo{}", "\\expandafter\\meaning\\csname lo\\endcsname",
     "\\long\\outer macro:->"},
    {"ucharcat_letter", "", "\\expandafter\\ifcat\\Ucharcat 65 11 aT\\else F\\fi", "T"},
    {"uchar_space", "", "(\\Uchar 32)", "( )"},
    {"ucharcat_space", "", "(\\Ucharcat 32 10)", "( )"},
    {"ucharcat_active", "", "\\expandafter\\meaning\\Ucharcat\"263A 13", "undefined"},
    {"fontname_null", "", "\\fontname\\nullfont", "nullfont"},
    {"toks_relax_brace", "\\toks0=\\relax{x}", "\\the\\toks0", "x"},
    {"mag_max", "\\mag=32768 \\dimen0=1truept ", "\\the\\mag", "32768"},
    {"etex_revision", "", "\\eTeXrevision", ".6"},
    {"xetex_revision", "", "\\XeTeXrevision", ".999994"},
    {"mdfivesum_empty", "", "\\mdfivesum{}", "D41D8CD98F00B204E9800998ECF8427E"},
    {"jobname", "", "\\jobname", "job"},
    {"creationdate", "", "\\creationdate", "D:19700101000000Z"},
    {"filesize_missing", "", "<\\filesize{nosuchfile.xyz}>", "<>"},
    {"filedump_zero", "", "<\\filedump length 0 {job.tex}>", "<>"},
    // Pseudo files.
    {"scantokens_recat",
     "\\everyeof{\\noexpand}\\endlinechar=-1 \\edef\\st{\\scantokens{a b}}\\endlinechar=13 \\everyeof{}", "\\st",
     "a b"},
    {"scantokens_lines", "\\newlinechar=`\\| \\scantokens{\\def\\sa{1}|\\def\\sb{2}}\\newlinechar=-1 ", "\\sa\\sb",
     "12"},
    {"scantokens_empty", "\\everyeof{E\\noexpand}\\edef\\x{\\scantokens{}}\\everyeof{}", "\\meaning\\x", "macro:->E"},
};

// Two rows need tracing by hand. In delimiter_backtrack the delimiter is ab and the input aaab:
// the first a could start it, but no b follows, so that a joins the argument and matching restarts
// at the second; the last two characters match and leave aa. In else_during_condition, \else
// arrives while the second number is still being scanned, so TeX inserts \relax to end it. 1=1 is
// true, the \relax stays in the result and X is skipped.
TEST(input_expansion, every_case_expands_as_expected) { ovtest::expect_messages(kPreamble, kCases); }

// Tracing of macro calls and arguments, and of token parameters.
TEST(input_expansion, traces_macros_and_arguments)
{
    // Tracing must be on before \message collects its text, because that is when \a is expanded.
    // Above 0, \tracingmacros reports macro calls with their arguments; above 1 it also reports
    // token parameters. \tracingonline=1 sends the report to the terminal as well as to the
    // transcript.
    auto r = ovtest::run_tex(std::string(kPreamble) + "\\tracingmacros=2 \\tracingonline=1 \\def\\a#1{<#1>}\n"
                                                      "\\everyeof{}\\message{\\a x}\n\\end\n");
    std::string log = r.log;
    // A traced call shows the macro name, its parameter text, -> and the body. The space after \a
    // comes from the way TeX prints a one-letter control word; the definition itself has #1
    // directly after the name.
    EXPECT_NE(log.find("\\a #1-><#1>"), std::string::npos) << log;
    // The token reader drops the space after \a in the message, so the undelimited argument is the
    // single token x.
    EXPECT_NE(log.find("#1<-x"), std::string::npos) << log;
    // Tracing is a diagnostic and not an error, so the exit status must stay 0.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

} // namespace
