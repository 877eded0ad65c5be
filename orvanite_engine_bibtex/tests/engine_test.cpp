// Behaviour of the style interpreter, the readers and the reports, driven
// through whole jobs on small in-memory .aux/.bst/.bib files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "heap_meter.hpp"
#include "mem_io.hpp"

using namespace orvanite::bibtex;
using namespace orvanite::bibtex::testing;

namespace {

struct Job {
    std::string bbl, blg, terminal;
    MemRun result;
};

Job run(const std::string &aux, const std::string &bst, const std::string &bib,
        const orvanite::BibtexLimits &limits = {}) {
    MemIo io;
    io.files["t.aux"] = aux;
    io.files["t.bst"] = bst;
    io.files["db.bib"] = bib;
    MemRun r = run_job(io, "t.aux", 2, limits);
    return {io.outputs["t.bbl"], io.outputs["t.blg"], io.terminal, r};
}

const std::string all_aux = "\\citation{*}\n\\bibstyle{t}\n\\bibdata{db}\n";

// Runs `expr` once in a style whose function writes its result to the .bbl.
Job eval(const std::string &expr, const std::string &decls = "") {
    std::string bst =
        "ENTRY{x}{}{}\nREAD\n" + decls + "FUNCTION{test}{\n  " + expr + "\n  write$ newline$\n}\n" + "EXECUTE{test}\n";
    return run(all_aux, bst, "");
}

struct ExprCase {
    const char *expr;
    const char *result;
};

void PrintTo(const ExprCase &c, std::ostream *os) { *os << c.expr; }

class Builtin : public ::testing::TestWithParam<ExprCase> {};

TEST_P(Builtin, computes_what_the_style_expects) {
    Job j = eval(GetParam().expr);
    EXPECT_EQ(j.result.history, 0u) << j.blg;
    EXPECT_EQ(j.bbl, std::string(GetParam().result) + "\n") << GetParam().expr;
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Builtin,
    ::testing::Values(
        // change.case$
        ExprCase{R"("The Title: A Subtitle" "t" change.case$)", "The title: A subtitle"},
        ExprCase{R"("{DNA} Reports" "t" change.case$)", "{DNA} reports"},
        ExprCase{R"("{\AE}sop and {\ss}" "t" change.case$)", "{\\AE}sop and {\\ss}"},
        ExprCase{R"("x {\AE}sop" "t" change.case$)", "x {\\ae}sop"}, ExprCase{R"("{\ss}" "u" change.case$)", "{SS}"},
        ExprCase{R"("{\ss\ss x}y" "u" change.case$)", "{SSSSX}Y"}, ExprCase{R"("{\i} x" "u" change.case$)", "{I} X"},
        ExprCase{R"("{\AE}" "l" change.case$)", "{\\ae}"},
        ExprCase{R"("MiXeD {CaSe}" "l" change.case$)", "mixed {CaSe}"},
        // purify$, width$
        ExprCase{R"("Ka-{\'o}nig~Jr." purify$)", "Ka onig Jr"}, ExprCase{R"("{\ae}sop" purify$)", "aesop"},
        ExprCase{R"("ab" width$ int.to.str$)", "1056"}, ExprCase{R"("{\ss}" width$ int.to.str$)", "500"},
        ExprCase{R"("{\ae}" width$ int.to.str$)", "722"}, ExprCase{R"("{\'e}" width$ int.to.str$)", "444"},
        // text.prefix$, text.length$: a special character is one text character
        ExprCase{R"("{\ss}x" #1 text.prefix$)", "{\\ss}"}, ExprCase{R"("a{bc}d" #2 text.prefix$)", "a{b}"},
        ExprCase{R"("{\ss}x" text.length$ int.to.str$)", "2"}, ExprCase{R"("a{bc}d" text.length$ int.to.str$)", "4"},
        // substring$
        ExprCase{R"("abcde" #-3 #2 substring$)", "bc"}, ExprCase{R"("abcde" #2 #3 substring$)", "bcd"},
        ExprCase{R"("abcde" #6 #1 substring$ "|" *)", "|"}, ExprCase{R"("abcde" #1 #10 substring$)", "abcde"},
        // add.period$
        ExprCase{R"("A" add.period$)", "A."}, ExprCase{R"("Why?" add.period$)", "Why?"},
        ExprCase{R"("{A}" add.period$)", "{A}."}, ExprCase{R"("{A.}" add.period$)", "{A.}"},
        // integers and characters
        ExprCase{R"(#3 #5 - int.to.str$)", "-2"}, ExprCase{R"(#5 #3 > int.to.str$ #5 #3 < int.to.str$ *)", "10"},
        ExprCase{R"(#-007 int.to.str$)", "-7"}, ExprCase{R"("A" chr.to.int$ #1 + int.to.chr$)", "B"},
        ExprCase{R"("ab" "ab" = int.to.str$)", "1"},
        // stack manipulation keeps temporary strings in order
        ExprCase{R"("a" "b" * "c" swap$ *)", "cab"}, ExprCase{R"("a" "b" * duplicate$ *)", "abab"},
        ExprCase{R"("x" "" * "y" *)", "xy"}, ExprCase{R"(quote$ "q" * quote$ *)", "\"q\""},
        ExprCase{R"(#1 { "yes" } { "no" } if$)", "yes"}, ExprCase{R"(entry.max$ global.max$ + int.to.str$)", "20250"}));

INSTANTIATE_TEST_SUITE_P(
    Names, Builtin,
    ::testing::Values(ExprCase{R"("Ann Smith and Bob Jones" num.names$ int.to.str$)", "2"},
                      ExprCase{R"("Smith and" num.names$ int.to.str$)", "1"},
                      ExprCase{R"("{Smith and Sons}" num.names$ int.to.str$)", "1"},
                      ExprCase{R"("A AND B" num.names$ int.to.str$)", "2"},
                      ExprCase{R"("" num.names$ int.to.str$)", "0"},
                      ExprCase{R"("Dora E. Kent" #1 "{ff~}{vv~}{ll}{, jj}" format.name$)", "Dora~E. Kent"},
                      ExprCase{R"("Dora E. Kent" #1 "{f.~}{vv~}{ll}" format.name$)", "D.~E. Kent"},
                      ExprCase{R"("Jan de La Mare" #1 "{ff{ }}/{vv{ }}/{ll{ }}" format.name$)", "Jan/de/La Mare"},
                      ExprCase{R"("de la Vega Ruiz, Ana Maria" #1 "{ff{ }}/{vv{ }}/{ll{ }}" format.name$)",
                               "Ana Maria/de la/Vega Ruiz"},
                      ExprCase{R"("Fold, Jr., Henk" #1 "{ll}/{jj}/{ff}" format.name$)", "Fold/Jr./Henk"},
                      ExprCase{R"("Anne-Marie Dupuis" #1 "{ff}" format.name$)", "Anne-Marie"},
                      ExprCase{R"("Anne-Marie Dupuis" #1 "{f.}" format.name$)", "A.-M."},
                      ExprCase{R"("Mary Smith-Jones" #1 "{ll}" format.name$)", "Smith-Jones"},
                      ExprCase{R"("A. Smith and B. Jones" #2 "{ll}" format.name$)", "Jones"},
                      ExprCase{R"("{\'E}mile Zola" #1 "{f.~}{ll}" format.name$)", "{\\'E}.~Zola"},
                      ExprCase{R"("{Barnes and Noble}" #1 "{ll}" format.name$)", "{Barnes and Noble}"},
                      ExprCase{R"("Ludwig van Beethoven" #1 "{vv~}{ll}" format.name$)", "van Beethoven"},
                      ExprCase{R"("{\o}ystein Ore" #1 "{v{}}{l{}}" format.name$)", "{\\o}O"},
                      // A name that begins with a special character and has three first
                      // names: the tie or space between first names depends on the text
                      // characters written so far (the special character counts as one),
                      // counted at the name's brace depth, not the format string's. (A
                      // style's string cannot hold a double quote, hence the circumflex.)
                      ExprCase{R"("{\^U}lrich Hans Peter M{\^u}ller" #1 "{ff~}{vv~}{ll}{, jj}" format.name$)",
                               "{\\^U}lrich Hans~Peter M{\\^u}ller"},
                      ExprCase{R"("{\^U}lrich Hans Peter M{\^u}ller" #1 "{f.~}{vv~}{ll}{, jj}" format.name$)",
                               "{\\^U}.~H.~P. M{\\^u}ller"},
                      ExprCase{R"("{\'E}douard Jean Marc de la Tour" #1 "{ff~}{vv~}{ll}{, jj}" format.name$)",
                               "{\\'E}douard Jean~Marc de~la Tour"},
                      ExprCase{R"("{\'E}douard Jean Marc de la Tour" #1 "{f.~}{vv~}{ll}{, jj}" format.name$)",
                               "{\\'E}.~J.~M. de~la Tour"},
                      ExprCase{R"("{\'E}douard Jean Marc de la Tour" #1 "{vv~}{ll}{, f.}" format.name$)",
                               "de~la Tour, {\\'E}. J.~M."}));

TEST(Interpreter, global_and_entry_variables_hold_their_values) {
    Job j = eval(R"(g "!" *)", "STRINGS{g}\nINTEGERS{n}\nFUNCTION{set}{ #41 'n := n #1 + int.to.str$ \"-\" * 'g := }\n"
                               "EXECUTE{set}\n");
    EXPECT_EQ(j.bbl, "42-!\n");
}

TEST(Interpreter, write_breaks_long_lines_before_column_80) {
    // 20 words of 6 bytes: the first line ends at the last space at or
    // before column 79; the continuation starts with two spaces.
    std::string words;
    for (int i = 0; i < 20; ++i) words += "word" + std::to_string(10 + i) + " ";
    Job j = eval("\"" + words + "\"");
    ASSERT_EQ(j.result.history, 0u);
    // The break is the space at column 77 (after 11 words); the trailing
    // space of the whole text is dropped with the line.
    EXPECT_EQ(j.bbl, words.substr(0, 76) + "\n  " + words.substr(77, words.size() - 78) + "\n");
}

TEST(Interpreter, write_keeps_an_unbreakable_tail_until_white_space_arrives) {
    std::string long_word(100, 'x');
    Job j = eval("\"" + long_word + "\" write$ \" tail\"");
    EXPECT_EQ(j.bbl, long_word + "\n  tail\n");
}

// ----------------------------------------------------------- bad input reports

struct ErrorCase {
    const char *name;
    std::string aux, bst, bib;
    std::vector<std::string> blg_contains;
    uint32_t history, count;
};

const std::string simple_bst =
    "ENTRY{title}{}{}\nFUNCTION{article}{ cite$ write$ newline$ }\nREAD\nITERATE{call.type$}\n";

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

std::string doubling_macros_bib() {
    std::string bib = "@string{s0=\"ab\"}\n";
    for (int i = 0; i < 40; ++i)
        bib += "@string{s" + std::to_string(i + 1) + " = s" + std::to_string(i) + " # s" + std::to_string(i) + "}\n";
    return bib;
}

class BadInput : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(BadInput, is_reported_and_counted) {
    const ErrorCase &c = GetParam();
    Job j = run(c.aux, c.bst, c.bib);
    for (const auto &s : c.blg_contains) EXPECT_NE(j.blg.find(s), std::string::npos) << s << "\n---\n" << j.blg;
    EXPECT_EQ(j.result.history, c.history) << j.blg;
    EXPECT_EQ(j.result.error_count, c.count) << j.blg;
    // Everything but the file-name lines also reaches the terminal.
    EXPECT_NE(j.terminal.find(c.blg_contains.front()), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, BadInput,
    ::testing::Values(
        ErrorCase{"no_bibstyle",
                  "\\citation{a}\n\\bibdata{db}\n",
                  simple_bst,
                  "",
                  {"I found no \\bibstyle command---while reading file t.aux\n"},
                  2,
                  1},
        ErrorCase{"missing_bib",
                  "\\citation{a}\n\\bibstyle{t}\n\\bibdata{nosuch}\n",
                  simple_bst,
                  "",
                  {"I couldn't open database file nosuch.bib\n---line 3 of file t.aux\n"
                   " : \\bibdata{nosuch\n :                }\n",
                   "I'm skipping whatever remains of this command\n",
                   "I found no database files---while reading file t.aux\n"},
                  2,
                  2},
        ErrorCase{"missing_bst",
                  "\\citation{a}\n\\bibstyle{nosuch}\n\\bibdata{db}\n",
                  simple_bst,
                  "",
                  {"I couldn't open style file nosuch.bst\n", "I found no style file---while reading file t.aux"},
                  2,
                  2},
        ErrorCase{"cited_not_found",
                  "\\citation{ghost}\n\\bibstyle{t}\n\\bibdata{db}\n",
                  simple_bst,
                  "@article{real, title={T}}\n",
                  {"Warning--I didn't find a database entry for \"ghost\"\n", "(There was 1 warning)\n"},
                  1,
                  1},
        ErrorCase{"repeated_entry",
                  all_aux,
                  simple_bst,
                  "@article{a, title={T}}\n@article{A, title={U}}\n",
                  {"Repeated entry---line 2 of file db.bib\n : @article{A\n :           , title={U}}\n"
                   "I'm skipping whatever remains of this entry\n"},
                  2,
                  1},
        ErrorCase{"case_mismatch",
                  "\\citation{Turing}\n\\citation{turing}\n\\bibstyle{t}\n\\bibdata{db}\n",
                  simple_bst,
                  "@article{turing, title={T}}\n",
                  {"Case mismatch error between cite keys turing and Turing\n---line 2 of file t.aux\n"},
                  2,
                  1},
        ErrorCase{"unbalanced_braces",
                  all_aux,
                  simple_bst,
                  "@article{a, title = \"x}y\"}\n",
                  {"Unbalanced braces---line 1 of file db.bib\n"},
                  2,
                  1},
        ErrorCase{"undefined_macro_and_extra_field",
                  all_aux,
                  simple_bst,
                  "@article{a, title = nomacro, title = {again}}\n",
                  {"Warning--string name \"nomacro\" is undefined\n--line 1 of file db.bib\n",
                   "Warning--I'm ignoring a's extra \"title\" field\n--line 1 of file db.bib\n",
                   "(There were 2 warnings)\n"},
                  1,
                  2},
        ErrorCase{"undefined_entry_type",
                  all_aux,
                  simple_bst,
                  "@novel{a, title={T}}\n",
                  {"Warning--entry type for \"a\" isn't style-file defined\n--line 1 of file db.bib\n"},
                  1,
                  1},
        ErrorCase{"unknown_function",
                  all_aux,
                  "ENTRY{}{}{}\nREAD\nFUNCTION{f}{ nosuch$ }\nEXECUTE{f}\n",
                  "",
                  {"nosuch$ is an unknown function---line 3 of file t.bst\n"},
                  2,
                  1},
        ErrorCase{"stack_underflow",
                  all_aux,
                  "ENTRY{}{}{}\nREAD\nFUNCTION{f}{ pop$ }\nEXECUTE{f}\n",
                  "",
                  {"You can't pop an empty literal stack\nwhile executing---line 4 of file t.bst\n"},
                  2,
                  1},
        ErrorCase{"stack_left_over",
                  all_aux,
                  "ENTRY{}{}{}\nREAD\nFUNCTION{f}{ \"left\" #7 }\nEXECUTE{f}\n",
                  "",
                  {"ptr=2, stack=\n7\nleft\n---the literal stack isn't empty\nwhile executing---line 4 of file "
                   "t.bst\n"},
                  2,
                  1},
        ErrorCase{"string_too_long",
                  "\\citation{a}\n\\bibstyle{t}\n\\bibdata{db}\n",
                  "ENTRY{x}{}{s}\nFUNCTION{article}{ }\nREAD\nFUNCTION{f}{ \"" + std::string(300, 'z') +
                      "\" 's := s text.length$ int.to.str$ write$ newline$ }\nITERATE{f}\n",
                  "@article{a}\n",
                  {"Warning--you've exceeded 250, the entry-string-size, for entry a\nwhile executing--line 5 of "
                   "file t.bst\n*Please notify the bibstyle designer*\n"},
                  1,
                  1},
        // 41 lines that double a macro 40 times: the value's capacity ends
        // the run long before memory does.
        ErrorCase{"doubling_macros",
                  all_aux,
                  simple_bst,
                  doubling_macros_bib(),
                  {"Sorry---you've exceeded BibTeX's field-value size 100000\n", "(That was a fatal error)"},
                  3,
                  0},
        ErrorCase{"execute_before_read",
                  all_aux,
                  "ENTRY{}{}{}\nEXECUTE{skip$}\nREAD\n",
                  "",
                  {"Illegal, execute command before read command---line 2 of file t.bst\n"},
                  2,
                  1},
        ErrorCase{"warnings_then_error",
                  "\\citation{x,y,z}\n\\bibstyle{t}\n\\bibdata{db}\n",
                  "ENTRY{}{}{}\nREAD\nFUNCTION{f}{ pop$ }\nEXECUTE{f}\n",
                  "",
                  {"Warning--I didn't find a database entry for \"z\"\n", "(There was 1 error message)\n"},
                  2,
                  1}),
    [](const auto &info) { return std::string(info.param.name); });

// A READ before ENTRY reads nothing, yet later commands may declare entry
// variables and iterate over the cites: the tables must follow.
TEST(BadInput, read_before_entry_leaves_usable_entry_tables) {
    Job j = run("\\citation{a,b}\n\\bibstyle{t}\n\\bibdata{db}\n",
                "READ\n\nENTRY{x}{n}{s t u v}\n\n"
                "FUNCTION{f}{ cite$ 'v := #7 'n := v write$ n int.to.str$ write$ newline$ }\nITERATE{f}\n",
                "@article{a}\n");
    EXPECT_NE(j.blg.find("Illegal, read command before entry command---line 1 of file t.bst\n"), std::string::npos)
        << j.blg;
    EXPECT_EQ(j.result.history, 2u);
    EXPECT_EQ(j.bbl, "a7\nb7\n");
}

// A function whose definition broke off is declared but has no body; running
// it does nothing.
TEST(BadInput, function_without_a_body_runs_as_nothing) {
    Job j = run(all_aux, "FUNCTION{g} oops\n\nENTRY{x}{}{}\nREAD\nEXECUTE{g}\n", "");
    EXPECT_NE(j.blg.find("\"{\" is missing in command: function---line 1 of file t.bst\n"), std::string::npos) << j.blg;
    EXPECT_EQ(j.result.history, 2u);
    EXPECT_EQ(j.result.error_count, 1u);
    EXPECT_EQ(j.bbl, "");
}

TEST(BadInput, missing_aux_file_is_fatal_and_writes_no_transcript) {
    MemIo io;
    MemRun r = run_job(io, "nope.aux");
    EXPECT_EQ(r.history, 3u);
    EXPECT_EQ(io.terminal, "I couldn't open file name `nope.aux`");
    EXPECT_EQ(io.outputs.count("nope.blg"), 0u);
}

TEST(BadInput, a_clean_run_has_no_summary_line) {
    Job j = run("\\citation{a}\n\\bibstyle{t}\n\\bibdata{db}\n", simple_bst, "@article{a, title={T}}\n");
    EXPECT_EQ(j.result.history, 0u);
    EXPECT_EQ(j.bbl, "a\n");
    EXPECT_EQ(j.blg, "This is BibTeX, Version 0.99d\n"
                     "Capacity: max_strings=35307, hash_size=35307, hash_prime=30011\n"
                     "The top-level auxiliary file: t.aux\n"
                     "The style file: t.bst\n"
                     "Database file #1: db.bib\n");
    EXPECT_EQ(j.terminal, "");
}

// ------------------------------------------------------------- database reading

TEST(Database, values_join_parts_expand_macros_and_compress_white_space) {
    std::string bst = "ENTRY{title note}{}{}\n"
                      "FUNCTION{article}{ title write$ newline$ note write$ newline$ }\nREAD\nITERATE{call.type$}\n"
                      "FUNCTION{pre}{ preamble$ write$ newline$ }\nEXECUTE{pre}\n";
    std::string bib = "@STRING{Foo = \"x  y\"}\n@preamble{ \"\\def\\a{1}\" # \" \"}\n"
                      "Stray text @comment{ignored}\n"
                      "@article(k1,\n  title = {A {Braced\n      Value}}   # \" and \" # foo,\n"
                      "  note = 1984 # \"-\" # {2},\n)\n";
    Job j = run("\\citation{k1}\n\\bibstyle{t}\n\\bibdata{db}\n", bst, bib);
    EXPECT_EQ(j.result.history, 0u) << j.blg;
    EXPECT_EQ(j.bbl, "A {Braced Value} and x y\n1984-2\n\\def\\a{1}\n");
}

TEST(Database, lines_longer_than_the_buffers_arrive_whole) {
    // A 50,000-byte field on one line, and READ on a style line exactly as
    // long as the initial buffers (20,001 bytes).
    std::string bst = "ENTRY{title}{}{}\nFUNCTION{article}{ title text.length$ int.to.str$ write$ newline$ }\n"
                      "READ %" +
                      std::string(20001 - 6, 'c') + "\nITERATE{call.type$}\n";
    Job j = run(all_aux, bst, "@article{a, title = {" + std::string(50000, 'v') + "}}\n");
    EXPECT_EQ(j.result.history, 0u) << j.blg;
    EXPECT_EQ(j.bbl, "50000\n");
}

TEST(Database, crossref_inherits_fields_and_pulls_in_a_parent_cited_twice) {
    std::string bst = "ENTRY{title booktitle}{}{}\n"
                      "FUNCTION{inproceedings}{ cite$ \":\" * title * \"/\" * booktitle * write$ newline$ }\n"
                      "FUNCTION{proceedings}{ cite$ \":\" * title * write$ newline$ }\n"
                      "READ\nITERATE{call.type$}\n";
    std::string bib = "@inproceedings{a, title={A}, crossref={P}}\n@inproceedings{b, title={B}, crossref={p}}\n"
                      "@inproceedings{c, title={C}, crossref={q}}\n"
                      "@proceedings{p, title={Procs}, booktitle={Book}}\n@proceedings{q, title={Q}, booktitle={QB}}\n";
    Job j = run("\\citation{a,b,c}\n\\bibstyle{t}\n\\bibdata{db}\n", bst, bib);
    EXPECT_EQ(j.result.history, 0u) << j.blg;
    // q is referred to once (below the threshold of 2) and stays out.
    EXPECT_EQ(j.bbl, "a:A/Book\nb:B/Book\nc:C/QB\np:Procs\n");
}

TEST(Database, star_citation_takes_every_entry_in_database_order) {
    Job j = run("\\citation{second}\n\\citation{*}\n\\bibstyle{t}\n\\bibdata{db}\n", simple_bst,
                "@article{first, title={1}}\n@article{second, title={2}}\n@article{third, title={3}}\n");
    EXPECT_EQ(j.result.history, 0u) << j.blg;
    EXPECT_EQ(j.bbl, "second\nfirst\nthird\n");
}

TEST(Database, sort_orders_by_sort_key_and_keeps_ties_stable) {
    std::string bst = "ENTRY{title}{}{}\nFUNCTION{article}{ cite$ write$ newline$ }\nREAD\n"
                      "FUNCTION{k}{ title 'sort.key$ := }\nITERATE{k}\nSORT\nITERATE{call.type$}\n"
                      "FUNCTION{r}{ cite$ write$ newline$ }\nREVERSE{r}\n";
    Job j = run(all_aux, bst,
                "@article{c, title={b}}\n@article{a, title={ab}}\n@article{b, title={b}}\n@article{d, title={a}}\n");
    EXPECT_EQ(j.bbl, "d\na\nc\nb\nb\nc\na\nd\n");
}

// ------------------------------------------------------------------ bounds

// A style program that never ends, or that grows without end, is stopped
// with a fatal error naming the style and the bound, whatever part of the
// job it fills and whether it does so over many steps or in one built-in
// call. The bounds are the defaults unless a case lowers one; the cases that
// end with a loop show that what came before it finished, in a time that
// would be far longer if it took the square of its text's length.
struct BoundCase {
    const char *name;
    std::string body;  // of the function EXECUTE runs
    orvanite::BibtexLimits limits;
    std::string why;
    std::string bib = "";
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

orvanite::BibtexLimits with_time(std::chrono::milliseconds time) {
    orvanite::BibtexLimits l;
    l.time = time;
    l.operations = UINT64_MAX;
    return l;
}

// Smaller bounds, reached sooner. The time bound is far above what the
// cases that end in a loop take, and far below what they took when a
// built-in cost the square of its text.
orvanite::BibtexLimits with_memory(uint64_t bytes) {
    orvanite::BibtexLimits l;
    l.memory = bytes;
    return l;
}
const orvanite::BibtexLimits small_memory = with_memory(uint64_t(16) << 20);
orvanite::BibtexLimits small(uint64_t memory_mib, uint64_t operations = 5000, uint64_t output_mib = 8,
                             uint64_t transcript_kib = 1024) {
    orvanite::BibtexLimits l;
    l.memory = memory_mib << 20;
    l.operations = operations;
    l.output = output_mib << 20;
    l.transcript = transcript_kib << 10;
    l.time = std::chrono::seconds(10);
    return l;
}

// `text` doubled `times` times in the style.
std::string doubled(const std::string &text, int times) {
    std::string s = "\"" + text + "\"";
    for (int i = 0; i < times; ++i) s += " duplicate$ *";
    return s + " ";
}
const std::string forever = " { #1 } { skip$ } while$";
// Past a few readings of the clock, so that a case that outlasts its time
// bound says so.
const std::string loop_stop = "one of its functions ran for more than 5000 steps, as one that loops for ever does";

class Bound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Bound, stops_the_style_with_a_fatal_error_that_names_it) {
    const BoundCase &c = GetParam();
    const std::string aux = all_aux, bst = "ENTRY{}{}{}\nREAD\nFUNCTION{f}{ " + c.body + " }\nEXECUTE{f}\n";
    heap_mark();
    Job j = run(aux, bst, c.bib, c.limits);
    const uint64_t peak = heap_peak_since_mark();
    const std::string stopped = "the style `t.bst` was stopped: " + c.why;
    EXPECT_EQ(j.result.history, 3u) << j.blg.substr(0, 4096);
    EXPECT_EQ(j.result.stopped, stopped);
    EXPECT_NE(j.blg.find("Sorry---" + stopped + "\n(That was a fatal error)\n"), std::string::npos)
        << j.blg.substr(0, 4096);
    EXPECT_NE(j.terminal.find(stopped), std::string::npos) << j.terminal.substr(0, 4096);
    // What the job held, over the vectors' doubling, and what it wrote
    // (held here in memory), each within its bound.
    EXPECT_LE(j.blg.size(), c.limits.transcript + 1024);
    EXPECT_LE(j.terminal.size(), c.limits.transcript + 1024);
    EXPECT_LE(j.bbl.size(), c.limits.output);
    EXPECT_LE(peak, 3 * c.limits.memory + c.bib.size() + 2 * (j.blg.size() + j.terminal.size() + j.bbl.size()))
        << "bytes held at most";
}

INSTANTIATE_TEST_SUITE_P(
    Styles, Bound,
    ::testing::Values(
        BoundCase{"endless_loop",
                  "{ #1 } { skip$ } while$",
                  {},
                  "one of its functions ran for more than 100000000 steps, as one that loops for ever does"},
        BoundCase{"doubling_string", "\"x\" { #1 } { duplicate$ * } while$", small_memory,
                  "it needed more than 16 MiB of memory"},
        BoundCase{"growing_stack", "{ #1 } { \"x\" } while$", small_memory, "it needed more than 16 MiB of memory"},
        BoundCase{"unbreakable_output", "{ #1 } { \"xxxxxxxxxxxxxxxx\" write$ } while$", small_memory,
                  "it needed more than 16 MiB of memory"},
        // The bibliography is written, not held: it passes the memory bound
        // and meets its own.
        BoundCase{"endless_bibliography",
                  "{ #1 } { \"a line of the bibliography, long enough to fill most of a line of the .bbl\" write$ "
                  "newline$ } while$",
                  small(4, UINT64_MAX), "it wrote more than 8 MiB of bibliography"},
        BoundCase{"endless_warnings", "{ #1 } { \"again\" warning$ } while$", small(16, UINT64_MAX),
                  "it wrote more than 1 MiB of messages"},
        BoundCase{"out_of_time", "{ #1 } { skip$ } while$", with_time(std::chrono::milliseconds(0)),
                  "it ran for more than 0 s"},
        // One call on a text the style built by doubling: 512 Ki dotless
        // characters in one brace group lose their backslashes in upper case.
        BoundCase{"change_case_of_a_long_special_character",
                  "\"{\" " + doubled("\\ss", 19) + "* \"}\" * \"u\" change.case$ pop$" + forever, small(64), loop_stop},
        // 8 Ki unbalanced braces: one warning, and the count of the others.
        BoundCase{"width_of_many_closing_braces", doubled("}", 13) + "width$ pop$" + forever, small(16), loop_stop},
        BoundCase{"names_in_many_closing_braces", doubled("}", 13) + "num.names$ pop$" + forever, small(16), loop_stop},
        // 4 Ki first names with 64 KiB between them would make 256 MiB.
        BoundCase{"format_name_of_many_names",
                  doubled("A ", 12) + "\"Z\" * #1 \"{ff{\" " + doubled("x", 16) + "* \"}}\" * format.name$ pop$",
                  small(16), "it needed more than 16 MiB of memory"},
        // Whether a tie or a space follows a first name depends on the text
        // written before it in its group: here a special character of 1 MiB,
        // then 64 Ki names.
        BoundCase{"format_name_after_a_long_special_character",
                  "\"{\\x \" " + doubled("Y", 20) + "* \"}\" * " + doubled(" A", 16) +
                      "* \" Z\" * #1 \"{ff}\" format.name$ pop$" + forever,
                  small(64), loop_stop},
        // A text of 5 MiB broken into 64 Ki lines in one write$.
        BoundCase{"write_of_a_long_text", doubled("abcdefghi ", 19) + "write$ newline$" + forever, small(128),
                  loop_stop},
        // One line of 8 MiB in the database, in a field the style ignores.
        BoundCase{"database_with_a_long_line", forever, small(16), "it needed more than 16 MiB of memory",
                  "@misc{a, note = {" + std::string(8 << 20, 'x') + "}}\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A refused allocation, wherever it comes from (here the bibliography's
// holder), ends the job like any bound.
TEST(Bound, an_allocation_the_system_refuses_stops_the_style) {
    struct RefusingIo final : BibIo {
        MemIo mem;
        uintptr_t input_open(const char *name, int format) override { return mem.input_open(name, format); }
        ssize_t input_read(uintptr_t h, Byte *buf, size_t len) override { return mem.input_read(h, buf, len); }
        int input_close(uintptr_t h) override { return mem.input_close(h); }
        uintptr_t output_open(const char *name) override {
            uintptr_t h = mem.output_open(name);
            if (std::string(name) == "t.bbl") bbl = h;
            return h;
        }
        uintptr_t output_open_stdout() override { return mem.output_open_stdout(); }
        bool output_write(uintptr_t h, const Byte *bytes, size_t len) override {
            if (h == bbl) throw std::bad_alloc();
            return mem.output_write(h, bytes, len);
        }
        int output_close(uintptr_t h) override { return mem.output_close(h); }
        uintptr_t bbl = 0;
    } io;
    io.mem.files["t.aux"] = all_aux;
    io.mem.files["t.bst"] = "ENTRY{}{}{}\nREAD\nFUNCTION{f}{ \"x\" write$ newline$ }\nEXECUTE{f}\n";
    io.mem.files["db.bib"] = "";
    MemRun r = run_job(io, "t.aux");
    const std::string stopped = "the style `t.bst` was stopped: it needed more memory than the system could give";
    EXPECT_EQ(r.history, 3u);
    EXPECT_EQ(r.stopped, stopped);
    const std::string &blg = io.mem.outputs["t.blg"];
    EXPECT_NE(blg.find("Sorry---" + stopped + "\n(That was a fatal error)\n"), std::string::npos) << blg;
}

// The step bound is per function run: many entries whose runs each stay
// below it pass however many steps they take together.
TEST(Bound, counts_the_steps_of_each_entry_apart) {
    orvanite::BibtexLimits limits;
    limits.operations = 1000;
    std::string bst = "ENTRY{x}{}{}\nINTEGERS{i}\nFUNCTION{misc}{ }\nREAD\n"
                      "FUNCTION{f}{ #0 'i := { i #50 < } { i #1 + 'i := } while$ cite$ write$ newline$ }\n"
                      "ITERATE{f}\n";
    std::string bib;
    for (int k = 0; k < 20; ++k) bib += "@misc{k" + std::to_string(k) + "}\n";
    Job j = run(all_aux, bst, bib, limits);
    EXPECT_EQ(j.result.history, 0u) << j.blg;
    EXPECT_EQ(j.result.stopped, "");
    EXPECT_EQ(std::count(j.bbl.begin(), j.bbl.end(), '\n'), 20);
    limits.operations = 250;
    EXPECT_EQ(run(all_aux, bst, bib, limits).result.history, 3u);
}

}  // namespace
