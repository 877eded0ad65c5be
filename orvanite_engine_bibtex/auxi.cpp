// The auxiliary-file pass: reads the .aux file LaTeX wrote (and the files it
// includes with \@input) for the style name, the database names and the cite
// keys, opens the style and database files, and checks at the end that all
// four kinds of information were found.
#include "bibtex_internal.hpp"

#include <cstring>

namespace orvanite::bibtex {

// Works through a stack of auxiliary files line by line, looks up the text before the first brace
// as a command and passes the line to that command's handler. The handlers share the line buffer,
// where token_start and cursor bound the current argument. A nested file is read to its end before
// its parent goes on. A bad line is reported and dropped, while a status other than Ok ends the
// pass. The caller must have put the top file on the stack, and the final check runs once the
// stack is empty.
enum AuxCmd : uint8_t { AUX_BIBDATA = 0, AUX_BIBSTYLE = 1, AUX_CITATION = 2, AUX_INPUT = 3 };

// Scans one argument after the '{' or ',' at the cursor; reports a malformed
// one. `list` says whether ',' also ends it.
static Status scan_aux_argument(Bibtex &b, bool list, bool &ok) {
    GlobalBuffer &g = b.buffers;
    // Stays false until the argument has passed all checks. A reported error can still return Ok,
    // so callers have to test both results.
    ok = false;
    ++g.cursor;
    Scan s{list ? "}," : "}", -1, Space};
    if (!scan_till(g, s, g.line_end)) {
        write_logs(b, "No \"}\"");
        return aux_err_print(b);
    }
    if (is_space(g.line()[g.cursor])) {
        write_logs(b, "White space in argument");
        return aux_err_print(b);
    }
    // The closing brace must be the last character of the line. In "\bibstyle{plain}" it stands at
    // index 15 and line_end is 16, so the test fails and the argument is accepted; one more
    // character makes it an error.
    if (g.line()[g.cursor] == '}' && g.line_end > g.cursor + 1) {
        write_logs(b, "Stuff after \"}\"");
        return aux_err_print(b);
    }
    ok = true;
    return Status::Ok;
}

static Status aux_bib_data(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    if (b.seen_bibdata) {
        write_logs(b, "Illegal, another \\bibdata command");
        return aux_err_print(b);
    }
    // Set before the arguments are scanned, so a malformed command still counts as seen and a
    // second one is refused.
    b.seen_bibdata = true;
    // The cursor starts on '{' and rests on ',' or '}' after each name. For "{a,b}" the loop runs
    // twice and stops at the brace.
    while (g.line()[g.cursor] != '}') {
        bool ok;
        BIB_TRY(scan_aux_argument(b, true, ok));
        if (!ok) return Status::Ok;
        // Storing the name doubles as the duplicate test: a name already in the table was listed
        // before.
        LookupResult r = b.hash.lookup_insert(g.line() + g.token_start, g.cursor - g.token_start, K_BibFile, b.pool);
        StrNumber name = b.hash.at(r.loc).text;
        if (r.found) {
            write_logs(b, "This database file appears more than once: ");
            BIB_TRY(print_bib_name(b, name));
            return aux_err_print(b);
        }
        File f;
        f.name = name;
        if (!peekable_open(b, f.input, g.line() + g.token_start, g.cursor - g.token_start, FORMAT_BIB)) {
            write_logs(b, "I couldn't open database file ");
            BIB_TRY(print_bib_name(b, name));
            return aux_err_print(b);
        }
        b.bibs.files.push_back(std::move(f));
    }
    return Status::Ok;
}

static Status aux_bib_style(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    if (b.seen_bibstyle) {
        write_logs(b, "Illegal, another \\bibstyle command");
        return aux_err_print(b);
    }
    b.seen_bibstyle = true;
    bool ok;
    BIB_TRY(scan_aux_argument(b, false, ok));
    if (!ok) return Status::Ok;
    LookupResult r = b.hash.lookup_insert(g.line() + g.token_start, g.cursor - g.token_start, K_BstFile, b.pool);
    // The flag above lets one \bibstyle through, so a style name that is already stored is an
    // internal contradiction and not a user error.
    if (r.found) {
        write_logs(b, "Already encountered style file");
        return this_cant_happen(b);
    }
    StrNumber name = b.hash.at(r.loc).text;
    if (!peekable_open(b, b.bst, g.line() + g.token_start, g.cursor - g.token_start, FORMAT_BST)) {
        write_logs(b, "I couldn't open style file ");
        BIB_TRY(print_a_pool_str(b, name));
        write_logs(b, ".bst\n");
        return aux_err_print(b);
    }
    // Set only after a successful open; the final check uses it to tell a missing command from a
    // style that could not be opened.
    b.bst_open = true;
    b.bst_name = name;
    b.bst_line = 0;
    if (b.verbose) {
        write_logs(b, "The style file: ");
        BIB_TRY(print_a_pool_str(b, name));
        write_logs(b, ".bst\n");
    } else {
        write_log_file(b, "The style file: ");
        BIB_TRY(log_pr_bst_name(b));
    }
    return Status::Ok;
}

static Status aux_citation(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    b.seen_citation = true;
    while (g.line()[g.cursor] != '}') {
        bool ok;
        BIB_TRY(scan_aux_argument(b, true, ok));
        if (!ok) return Status::Ok;
        size_t start = g.token_start, len = g.cursor - g.token_start;
        if (len == 1 && g.line()[start] == '*') {
            if (b.cite_all) {
                write_logs(b, "Multiple inclusions of entire database\n");
                return aux_err_print(b);
            }
            b.cite_all = true;
            // Records how many keys came before the star. For "\citation{a,*,b}" the mark is 1,
            // and b still gets number 1 afterwards.
            b.cites.star_mark = b.cites.cite_cursor;
            continue;
        }
        // The lower-case copy goes to the same offset in the value buffer, which leaves the line
        // as written for the exact lookup and for messages.
        std::memcpy(g.value() + start, g.line() + start, len);
        lower_case(g.value(), start, len);
        // A new key is stored twice, once as written and once in lower case.
        BIB_TRY(pool_room(b, 2 * len));
        LookupResult lc = b.hash.lookup_insert(g.value() + start, len, K_LcCite, b.pool);
        // Repeating "Knuth" is skipped silently, but "knuth" after "Knuth" matches in lower case
        // and not as written, so it is a case mismatch.
        if (lc.found) {
            LookupResult as_written = b.hash.lookup(g.line() + start, len, K_Cite, b.pool);
            if (!as_written.found) {
                write_logs(b, "Case mismatch error between cite keys ");
                print_a_token(b);
                write_logs(b, " and ");
                // The lower-case entry leads to the entry as written, and that one holds the cite
                // number that indexes the keys.
                HashPointer first = b.hash.at(lc.loc).lc_cite;
                BIB_TRY(print_a_pool_str(b, b.cites.keys[b.hash.at(first).cite]));
                write_logs(b, "\n");
                return aux_err_print(b);
            }
            continue;
        }
        b.hash.at(lc.loc).lc_cite = 0;
        LookupResult cite = b.hash.lookup_insert(g.line() + start, len, K_Cite, b.pool);
        // Both spellings are entered together, so a new lower-case form with a known exact form
        // means that the table is inconsistent.
        if (cite.found) return hash_cite_confusion(b);
        CiteInfo &c = b.cites;
        if (c.cite_cursor == c.keys.size()) c.grow();
        c.keys[c.cite_cursor] = b.hash.at(cite.loc).text;
        b.hash.at(cite.loc).cite = c.cite_cursor;
        b.hash.at(lc.loc).lc_cite = cite.loc;
        // One line may name any number of keys.
        if (++c.cite_cursor % STEPS_PER_CLOCK_READ == 0) BIB_TRY(reading_bounds(b));
    }
    return Status::Ok;
}

static Status aux_input(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    bool ok;
    BIB_TRY(scan_aux_argument(b, false, ok));
    if (!ok) return Status::Ok;
    size_t start = g.token_start, len = g.cursor - g.token_start;
    // The stack size counts the files now open, including the top one. Going too deep is fatal,
    // unlike the other errors in this function.
    if (b.aux_stack.size() >= MAX_AUX_DEPTH) {
        print_a_token(b);
        write_logs(b, ": ");
        write_logs(b, "Sorry---you've exceeded BibTeX's ");
        write_logs(b, "auxiliary file depth ");
        write_logs_u(b, MAX_AUX_DEPTH);
        write_logs(b, "\n");
        mark_fatal(b);
        return Status::Fatal;
    }
    std::string_view ext = b.pool.get_str(b.aux_ext_str);
    // The length is compared first, because the offset in the second test would wrap for a name
    // shorter than the extension.
    if (len < ext.size() || std::memcmp(g.line() + start + len - ext.size(), ext.data(), ext.size()) != 0) {
        print_a_token(b);
        write_logs(b, " has a wrong extension");
        return aux_err_print(b);
    }
    LookupResult r = b.hash.lookup_insert(g.line() + start, len, K_AuxFile, b.pool);
    StrNumber name = b.hash.at(r.loc).text;
    // Refusing a name met before also keeps files that include one another from looping.
    if (r.found) {
        write_logs(b, "Already encountered file ");
        BIB_TRY(print_aux_name(b, name));
        return aux_err_print(b);
    }
    File f;
    f.name = name;
    if (!peekable_open(b, f.input, g.line() + start, len, FORMAT_TEX)) {
        write_logs(b, "I couldn't open auxiliary file ");
        BIB_TRY(print_aux_name(b, name));
        return aux_err_print(b);
    }
    write_logs(b, "A level-");
    // Taken before the push, so a file included from the top one is reported as level 1.
    write_logs_u(b, b.aux_stack.size());
    write_logs(b, " auxiliary file: ");
    BIB_TRY(print_aux_name(b, name));
    b.aux_stack.push_back(std::move(f));
    return Status::Ok;
}

static Status get_aux_command_and_process(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    g.cursor = 0;
    static const Scan brace{"{", -1, -1};
    // Lines without a brace, and below them commands not in the table, are passed over silently,
    // since LaTeX writes many other things to this file.
    if (!scan_till(g, brace, g.line_end)) return Status::Ok;
    LookupResult r = b.hash.lookup(g.line(), g.cursor, K_AuxCommand, b.pool);
    if (!r.found) return Status::Ok;
    switch (b.hash.at(r.loc).command) {
    case AUX_BIBDATA: return aux_bib_data(b);
    case AUX_BIBSTYLE: return aux_bib_style(b);
    case AUX_CITATION: return aux_citation(b);
    case AUX_INPUT: return aux_input(b);
    default: write_logs(b, "Unknown auxiliary-file command"); return this_cant_happen(b);
    }
}

static void found_none(Bibtex &b, const char *what, StrNumber top_name) {
    write_logs(b, "I found no ");
    write_logs(b, what);
    write_logs(b, "---while reading file ");
    print_aux_name(b, top_name);
    // Marks the error without stopping, so one run can report several missing kinds.
    mark_error(b);
}

static Status last_check_for_aux_errors(Bibtex &b, StrNumber top_name) {
    CiteInfo &c = b.cites;
    c.cite_count = c.cite_cursor;
    // found_none ignores the status of printing the name, so the name is checked once here.
    BIB_TRY(b.pool.is_valid(top_name) ? Status::Ok : print_a_pool_str(b, top_name));
    // Three cases are kept apart: no command at all, commands without a usable key, and a star,
    // which is enough even with a count of 0.
    if (!b.seen_citation) found_none(b, "\\citation commands", top_name);
    else if (c.cite_count == 0 && !b.cite_all) found_none(b, "cite keys", top_name);
    if (!b.seen_bibdata) found_none(b, "\\bibdata command", top_name);
    else if (b.bibs.files.empty()) found_none(b, "database files", top_name);
    if (!b.seen_bibstyle) found_none(b, "\\bibstyle command", top_name);
    else if (!b.bst_open) found_none(b, "style file", top_name);
    return Status::Ok;
}

Status read_aux_files(Bibtex &b) {
    for (;;) {
        // Fetched again on every pass: an \@input line pushes onto the stack, which may move its
        // elements, and the next line must come from the new top.
        File &top = b.aux_stack.back();
        ++top.line;
        if (input_ln(b, top.input)) {
            BIB_TRY(get_aux_command_and_process(b));
            BIB_TRY(reading_bounds(b));
            continue;
        }
        // input_ln also returns false when the run was halted, which must not be taken for the end
        // of the file.
        if (b.halted) return Status::Fatal;
        // Copied before the pop, which destroys the element that top refers to. The name of the
        // last file popped goes into the final messages.
        StrNumber name = top.name;
        int closed = peekable_close(b, top.input);
        b.aux_stack.pop_back();
        if (closed != 0) {
            mark_fatal(b);
            return Status::Fatal;
        }
        if (b.aux_stack.empty()) return last_check_for_aux_errors(b, name);
    }
}

}  // namespace orvanite::bibtex
