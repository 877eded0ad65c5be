// The errors read out of BibTeX transcripts: one row per kind of report,
// each transcript written as the engine prints that report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bibtex_log.hpp"

namespace {

// One case of the table: a whole transcript and the errors that must be read out of it. The test
// passes `blg` to `bibtex_errors` and compares the result with `want` entry by entry, so a new
// kind of report needs only a new row.
struct Row {
    const char* name;
    const char* blg;
    // In the order the transcript reports them; empty when nothing in it counts as an error.
    // `line` is text, and is "" where the report gives no line number, as for `doc.aux`.
    std::vector<orvanite::BibtexLogError> want;
};

TEST(BibtexLog, errors_come_with_their_file_and_line_and_warnings_are_left_out) {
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
        // The rows share the same checks, so a failure shows which transcript it came from only
        // through this name.
        SCOPED_TRACE(r.name);
        auto got = orvanite::bibtex_errors(r.blg);
        // Must stop the test, not just record a failure: the loop below indexes `want` by the size
        // of `got`. Rows after a wrong count are therefore not run.
        ASSERT_EQ(got.size(), r.want.size());
        for (std::size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].file, r.want[i].file);
            EXPECT_EQ(got[i].line, r.want[i].line);
            EXPECT_EQ(got[i].message, r.want[i].message);
        }
    }
}

} // namespace
