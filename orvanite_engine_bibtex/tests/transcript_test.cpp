// What BibTeX transcripts tell a compile: the errors, one row per kind of
// report, each transcript written as the engine prints that report; and
// which bibliography is typeset, one row per case of databases read and
// missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvanite/bibtex_transcript.hpp"

namespace {

// One transcript and the errors expected from it, in transcript order; an empty list means that
// nothing may be reported.
struct Row {
    const char* name;
    const char* blg;
    std::vector<orvanite::BibtexLogError> want;
};

TEST(BibtexTranscript, errors_come_with_their_file_and_line_and_warnings_are_left_out) {
    const Row rows[] = {
        {"database_entry_skipped",
         "This is BibTeX, Version 0.99d\nDatabase file #1: refs.bib\n"
         "I was expecting a `,' or a `}'---line 3 of file refs.bib\n"
         " :   title = {The {\\TeX}book}\n :                           .\n"
         "I'm skipping whatever remains of this entry\n"
         "Warning--empty publisher in knuth\n(There was 1 error message)\n",
         {{"refs.bib", "3", "I was expecting a `,' or a `}'; I'm skipping whatever remains of this entry"}}},
        {"error_at_the_start_of_a_line",
         "Illegal end of database file---line 9 of file refs.bib\n : \n : \n"
         "(Error may have been on previous line)\nI'm skipping whatever remains of this command\n",
         {{"refs.bib", "9", "Illegal end of database file; I'm skipping whatever remains of this command"}}},
        {"warning_with_a_line_reference",
         "Warning--entry type for \"x\" isn't style-file defined\n--line 4 of file refs.bib\n"
         "Warning--I didn't find a database entry for \"y\"\n",
         {}},
        {"style_errors_with_the_message_on_the_line_above",
         "Curse you, wizard, before you recurse me:\nfunction f is illegal in its own definition\n"
         "---line 12 of file my.bst\n"
         "nosuch is an unknown function---line 20 of file my.bst\n"
         "You can't mess with entries here\nwhile executing---line 30 of file my.bst\n"
         "Warning--x for entry k\nwhile executing--line 31 of file my.bst\n",
         {{"my.bst", "12", "function f is illegal in its own definition"},
          {"my.bst", "20", "nosuch is an unknown function"},
          {"my.bst", "30", "You can't mess with entries here, while executing"}}},
        {"aux_errors_and_missing_commands",
         "I found no \\bibstyle command---while reading file doc.aux\n"
         "A bad cross reference---entry \"a\"\nrefers to entry \"b\", which doesn't exist\n",
         {{"doc.aux", "", "I found no \\bibstyle command"},
          {"", "", "A bad cross reference---entry \"a\" refers to entry \"b\", which doesn't exist"}}},
        {"empty_and_unterminated", "---line 2 of file", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = orvanite::bibtex_errors(r.blg);
        // An ASSERT, because the loop indexes the expected list by the size of the result. It
        // leaves the whole test, so the rows after a mismatch are not run.
        ASSERT_EQ(got.size(), r.want.size());
        for (std::size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].file, r.want[i].file);
            EXPECT_EQ(got[i].line, r.want[i].line);
            EXPECT_EQ(got[i].message, r.want[i].message);
        }
    }
}

// The top of a transcript whose .aux names `databases`, the first `read`
// of them opened and the next one not (BibTeX skips the rest of the
// command), and whether the style went on to READ.
std::string transcript(const std::vector<std::string>& databases, std::size_t read) {
    std::string t = "This is BibTeX, Version 0.99d\nThe top-level auxiliary file: main.aux\nThe style file: plain.bst\n";
    // This condition both tells that a database failed and keeps the index in range; `read` equal
    // to the size means all were opened. Names after databases[read] show up nowhere: for
    // {"extra.bib", "refs.bib"} with 0 read, only extra.bib is reported. The reference stands on
    // its own line, so the parser has to take the message from the line above.
    if (read < databases.size())
        t += "I couldn't open database file " + databases[read] +
             "\n---line 4 of file main.aux\n : \\bibdata{" + databases[0] + "\n :   }\n"
             "I'm skipping whatever remains of this command\n";
    // These lines are what read_databases collects; with `read` at 0 there are none, the state in
    // which a kept .bbl may be used.
    for (std::size_t i = 0; i < read; i++) t += "Database file #" + std::to_string(i + 1) + ": " + databases[i] + "\n";
    if (read < databases.size()) t += "(There was 1 error message)\n";
    return t;
}

// Keeping the project's .bbl takes three things at once: a database that could not be opened, none
// that was read, and a .bbl in the project. The cases vary these one by one.
TEST(BibtexTranscript, the_kept_bbl_is_typeset_only_when_bibtex_read_no_database) {
    // The two possible endings of a missing-database warning; which one appears has to agree with
    // `keep`.
    const std::string kept = "the bibliography main.bbl kept in the project is used";
    const std::string left_out = "the bibliography leaves out its entries";
    // `project_has_bbl` is input; `keep`, `warnings` and `skipped` are the expected result.
    struct Case {
        const char* name;
        std::string blg;
        bool project_has_bbl;
        bool keep;
        std::vector<std::string> warnings;
        bool skipped;
    };
    const Case cases[] = {
        {"all read", transcript({"refs.bib", "extra.bib"}, 2), true, false, {}, false},
        {"the only one missing, a .bbl kept", transcript({"refs.bib"}, 0), true, true,
         {"the database file refs.bib could not be read; " + kept}, false},
        {"the only one missing, no .bbl", transcript({"refs.bib"}, 0), false, false,
         {"the database file refs.bib could not be read; " + left_out}, false},
        {"one of two read, a .bbl kept", transcript({"refs.bib", "extra.bib"}, 1), true, false,
         {"the database file extra.bib could not be read; " + left_out}, false},
        {"the first of two missing, a .bbl kept", transcript({"extra.bib", "refs.bib"}, 0), true, true,
         {"the database file extra.bib could not be read; " + kept}, false},
        {"two missing in two runs of one transcript",
         transcript({"a.bib"}, 0) + "I couldn't open database file b.bib\n---line 9 of file main.aux\n", true, true,
         {"the database file a.bib could not be read; " + kept, "the database file b.bib could not be read; " + kept},
         false},
        {"one read, an entry skipped in it",
         transcript({"refs.bib", "extra.bib"}, 1) + "I was expecting a `,' or a `}'---line 3 of file refs.bib\n"
                                                    "I'm skipping whatever remains of this entry\n",
         true, false,
         {"the database file extra.bib could not be read; " + left_out,
          "refs.bib:3: I was expecting a `,' or a `}'; I'm skipping whatever remains of this entry"},
         true},
        {"none read, a style error besides: the kept one stands alone",
         transcript({"refs.bib"}, 0) + "nosuch is an unknown function---line 20 of file plain.bst\n", true, true,
         {"the database file refs.bib could not be read; " + kept}, false},
        {"no transcript", "", true, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name "main.bbl" only goes into the warning text and must match the one in `kept`;
        // whether the file exists is told by the flag, so the test needs no files.
        auto choice = orvanite::choose_bibliography(c.blg, "main.bbl", c.project_has_bbl);
        EXPECT_EQ(choice.keep_project_bbl, c.keep);
        // Compares the whole list, so the order counts: missing databases first, then the other
        // errors.
        EXPECT_EQ(choice.warnings, c.warnings);
        EXPECT_EQ(choice.skipped, c.skipped);
    }
}

} // namespace
