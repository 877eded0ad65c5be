// Messages of a BibTeX job: the transcript (.blg) and terminal writers, the
// warning/error counting that decides the job's outcome, the shared pieces
// every report is built from, and the writer of finished .bbl lines.
#include "bibtex_internal.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvanite::bibtex {

// An exact multiple of 2^20 is shown in MiB, anything else as plain bytes, so no bound is ever
// rounded in a message: 16 << 20 gives "16 MiB", 1536 gives "1536 bytes".
std::string size_text(uint64_t bytes) {
    if (bytes % (uint64_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// The first bound to be hit wins: a later call finds `halted` set and returns Fatal without
// touching `stopped` or writing again.
Status stop_job(Bibtex &b, const std::string &why) {
    if (b.halted) return Status::Fatal;
    b.stopped = b.bst_name ? "the style `" + std::string(b.pool.get_str(b.bst_name)) + ".bst` was stopped: " + why
                           : "BibTeX was stopped before it read a style: " + why;
    // `final_words` lets the farewell through write_to even when the transcript bound is used up.
    // Without it that write would be cut and call stop_job again while `halted` is still false,
    // without end. `halted` is set only afterwards because it silences later messages and .bbl
    // writes.
    b.final_words = true;
    write_logs(b, "Sorry---" + b.stopped + "\n");
    b.final_words = false;
    b.halted = true;
    mark_fatal(b);
    return Status::Fatal;
}

// Messages go to the transcript and the terminal up to the transcript
// bound, each counted apart; the write that reaches it is cut there and
// stops the job, so that a message as long as a string the style built
// costs no more than the bound.
static void write_to(Bibtex &b, uintptr_t h, uint64_t &count, std::string_view s) {
    // A zero handle means this output is not open, and its messages are dropped uncounted.
    if (!h || s.empty() || (b.halted && !b.final_words)) return;
    bool cut = false;
    // The final words are counted too and can carry `count` past the bound, so std::min keeps the
    // unsigned subtraction from wrapping. With a bound of 100 and 95 bytes written, a 10-byte
    // message is cut to 5; one of exactly 5 passes uncut, and the next non-empty message stops the
    // job.
    if (!b.final_words && s.size() > b.limits.transcript - std::min(count, b.limits.transcript)) {
        s = s.substr(0, size_t(b.limits.transcript - std::min(count, b.limits.transcript)));
        cut = true;
    }
    count += s.size();
    // A transcript that cannot be written costs the user only the transcript.
    if (!s.empty()) b.io->output_write(h, reinterpret_cast<const Byte *>(s.data()), s.size());
    if (!cut) return;
    // Ends the cut message's line so that the stop report starts on its own; this byte is not
    // counted.
    if (!s.empty() && s.back() != '\n') b.io->output_write(h, reinterpret_cast<const Byte *>("\n"), 1);
    stop_job(b, "it wrote more than " + size_text(b.limits.transcript) + " of messages");
}

// The transcript goes first. If that write hits the bound, stop_job has already told both outputs
// why, and the second call then finds `halted` set and drops `s` for the terminal.
void write_logs(Bibtex &b, std::string_view s) {
    write_to(b, b.blg, b.blg_written, s);
    write_to(b, b.terminal, b.term_written, s);
}

void write_log_file(Bibtex &b, std::string_view s) { write_to(b, b.blg, b.blg_written, s); }

void write_term(Bibtex &b, std::string_view s) { write_to(b, b.terminal, b.term_written, s); }

// True only for the first occurrence, which the caller then prints and counts itself. Later ones
// are counted here without a message, so the job's totals come out as if each had been printed.
bool report_again(Bibtex &b, Repeats &r) {
    if (r.times++ == 0) return true;
    if (r.error) mark_error(b);
    else mark_warning(b);
    return false;
}

// Reports `before`, the pool string and `after`, followed by the place in the style. `r.error`
// selects the error or the warning ending, matching what report_again counts for the repeats.
Status report_string(Bibtex &b, Repeats &r, std::string_view before, StrNumber s, std::string_view after) {
    if (!report_again(b, r)) return Status::Ok;
    write_logs(b, before);
    BIB_TRY(print_a_pool_str(b, s));
    write_logs(b, after);
    return r.error ? bst_ex_warn_print(b) : bst_mild_ex_warn_print(b);
}

// Call once when the built-in is done with `r`. A single occurrence adds nothing; 2 give "(the
// same error 1 more time)" and 5 give "4 more times)", since the first was printed in full.
void end_repeats(Bibtex &b, const Repeats &r) {
    if (r.times < 2) return;
    write_logs(b, "(the same " + std::string(r.error ? "error" : "warning") + " " + std::to_string(r.times - 1) +
                      " more time" + (r.times == 2 ? ")\n" : "s)\n"));
}

void write_logs_u(Bibtex &b, uint64_t n) { write_logs(b, std::to_string(n)); }

// `error_count` belongs to the current `history` level only: once an error has raised the level to
// 2, further warnings are not counted.
void mark_warning(Bibtex &b) {
    if (b.history == 0) {
        b.history = 1;
        b.error_count = 1;
    } else if (b.history == 1) {
        ++b.error_count;
    }
}

void mark_error(Bibtex &b) {
    // The first error restarts the count and discards the warnings so far: three warnings followed
    // by two errors leave history 2 and count 2. At history 3 neither function changes anything.
    if (b.history < 2) {
        b.history = 2;
        b.error_count = 1;
    } else if (b.history == 2) {
        ++b.error_count;
    }
}

void mark_fatal(Bibtex &b) { b.history = 3; }

// Ends a message the caller has begun, for states the engine's own logic rules out. It returns
// Fatal so that callers can return its result directly.
Status this_cant_happen(Bibtex &b) {
    write_logs(b, "---this can't happen\n*Please notify the Orvanite maintainer*\n");
    mark_fatal(b);
    return Status::Fatal;
}

// Guards the pool lookups of the printing functions: a bad string number ends the job with a
// message instead of reaching get_str.
static Status check_str(Bibtex &b, StrNumber s) {
    if (b.pool.is_valid(s)) return Status::Ok;
    write_logs(b, "Illegal string number: ");
    write_logs_u(b, s);
    return this_cant_happen(b);
}

Status print_a_pool_str(Bibtex &b, StrNumber s) {
    BIB_TRY(check_str(b, s));
    write_logs(b, b.pool.get_str(s));
    return Status::Ok;
}

Status out_pool_str(Bibtex &b, StrNumber s) {
    BIB_TRY(check_str(b, s));
    write_log_file(b, b.pool.get_str(s));
    return Status::Ok;
}

// The token is the bytes from `token_start` up to `cursor` of the current line, viewed in place,
// so it must be printed before the next line is read into the buffer.
void print_a_token(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    std::string_view tok(reinterpret_cast<const char *>(g.line() + g.token_start), g.cursor - g.token_start);
    write_term(b, tok);
    write_log_file(b, tok);
}

Status print_aux_name(Bibtex &b, StrNumber s) {
    BIB_TRY(print_a_pool_str(b, s));
    write_logs(b, "\n");
    return Status::Ok;
}

static bool ends_with_bib(std::string_view s) { return s.size() >= 4 && s.substr(s.size() - 4) == ".bib"; }

// The extension is added only when the name lacks it, so "refs" and "refs.bib" both print as
// "refs.bib".
Status print_bib_name(Bibtex &b, StrNumber s) {
    BIB_TRY(print_a_pool_str(b, s));
    if (!ends_with_bib(b.pool.get_str(s))) write_logs(b, ".bib");
    write_logs(b, "\n");
    return Status::Ok;
}

Status log_pr_bib_name(Bibtex &b, StrNumber s) {
    BIB_TRY(out_pool_str(b, s));
    if (!ends_with_bib(b.pool.get_str(s))) write_log_file(b, ".bib");
    write_log_file(b, "\n");
    return Status::Ok;
}

Status log_pr_bst_name(Bibtex &b) {
    BIB_TRY(out_pool_str(b, b.bst_name));
    write_log_file(b, ".bst\n");
    return Status::Ok;
}

void print_fn_class(Bibtex &b, HashPointer loc) {
    // Indexed by `fn_class`, so the order must follow the numbering of the function classes; a
    // class outside the table prints as "unknown".
    static const char *const names[] = {"built-in",
                                        "wizard-defined",
                                        "field",
                                        "integer-entry-variable",
                                        "string-entry-variable",
                                        "integer-global-variable",
                                        "string-global-variable"};
    uint8_t c = b.hash.at(loc).fn_class;
    write_logs(b, c < 7 ? names[c] : "unknown");
}

// Writes part of the line with every white-space byte shown as a space.
static void print_line_part(Bibtex &b, size_t from, size_t to) {
    std::string &s = b.scratch2;
    s.clear();
    const Byte *line = b.buffers.line();
    for (size_t i = from; i < to; ++i) s.push_back(is_space(line[i]) ? ' ' : char(line[i]));
    write_logs(b, s);
}

// Shows the line broken at the cursor, the second part indented by as many spaces as the first has
// bytes. "ab cd ef" with the cursor at 5 gives " : ab cd" and below it " : " with five spaces and
// " ef". It also counts the error, so reports built on it must not call mark_error themselves.
void print_bad_input_line(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    write_logs(b, " : ");
    print_line_part(b, 0, g.cursor);
    write_logs(b, "\n : ");
    b.scratch2.assign(g.cursor, ' ');
    write_logs(b, b.scratch2);
    print_line_part(b, g.cursor, g.line_end);
    write_logs(b, "\n");
    // When only white space, or nothing, stands before the cursor, the scanner had just come to
    // this line, and the cause may lie on the one before.
    size_t i = 0;
    while (i < g.cursor && is_space(g.line()[i])) ++i;
    if (i == g.cursor) write_logs(b, "(Error may have been on previous line)\n");
    mark_error(b);
}

Status aux_err_print(Bibtex &b) {
    // The innermost open .aux file is the one being read, so the stack must not be empty here.
    const File &f = b.aux_stack.back();
    write_logs(b, "---line ");
    write_logs_u(b, f.line);
    write_logs(b, " of file ");
    BIB_TRY(print_aux_name(b, f.name));
    print_bad_input_line(b);
    write_logs(b, "I'm skipping whatever remains of this command\n");
    return Status::Ok;
}

Status bib_ln_num_print(Bibtex &b) {
    const File &f = b.bibs.files[b.bibs.front];
    write_logs(b, "--line ");
    write_logs_u(b, f.line);
    write_logs(b, " of file ");
    return print_bib_name(b, f.name);
}

Status bib_err_print(Bibtex &b, bool entry) {
    // The extra dash turns the "--line" that warnings share into the "---line" of an error.
    write_logs(b, "-");
    BIB_TRY(bib_ln_num_print(b));
    print_bad_input_line(b);
    write_logs(b, "I'm skipping whatever remains of this ");
    write_logs(b, entry ? "entry\n" : "command\n");
    return Status::Ok;
}

Status bst_ln_num_print(Bibtex &b) {
    write_logs(b, "--line ");
    write_logs_u(b, b.bst_line);
    write_logs(b, " of file ");
    BIB_TRY(print_a_pool_str(b, b.bst_name));
    write_logs(b, ".bst\n");
    return Status::Ok;
}

Status bst_err_print_and_look_for_blank_line(Bibtex &b) {
    write_logs(b, "-");
    BIB_TRY(bst_ln_num_print(b));
    print_bad_input_line(b);
    GlobalBuffer &g = b.buffers;
    // Recovery point after a bad style command: lines are dropped until one of length 0, which may
    // be the current one. If the style ends first, Recover tells the caller that there is nothing
    // left to scan.
    while (g.line_end != 0) {
        if (!input_ln(b, b.bst)) return Status::Recover;
        ++b.bst_line;
    }
    g.cursor = 0;
    return Status::Ok;
}

Status hash_cite_confusion(Bibtex &b) {
    write_logs(b, "Cite hash error");
    return this_cant_happen(b);
}

Status cite_key_disappeared_confusion(Bibtex &b) {
    write_logs(b, "A cite key disappeared");
    return this_cant_happen(b);
}

// Writes only the start of the message; the caller adds what was being scanned and the position. A
// result other than these two means the scan had not failed, which is an internal error.
Status bib_id_print(Bibtex &b, ScanResult r) {
    if (r == IdNull) {
        write_logs(b, "You're missing ");
    } else if (r == OtherCharAdjacent) {
        char s[] = {'"', char(b.buffers.line()[b.buffers.cursor]), '"', 0};
        write_logs(b, std::string_view(s, 3));
        write_logs(b, " immediately follows ");
    } else {
        write_logs(b, "Identifier scanning error");
        return this_cant_happen(b);
    }
    return Status::Ok;
}

Status bst_id_print(Bibtex &b, ScanResult r) {
    char s[] = {'"', char(b.buffers.line()[b.buffers.cursor]), '"'};
    if (r == IdNull) {
        write_logs(b, std::string_view(s, 3));
        write_logs(b, " begins identifier, command: ");
    } else if (r == OtherCharAdjacent) {
        write_logs(b, std::string_view(s, 3));
        write_logs(b, " immediately follows identifier, command: ");
    } else {
        write_logs(b, "Identifier scanning error");
        return this_cant_happen(b);
    }
    return Status::Ok;
}

Status eat_bib_print(Bibtex &b, bool entry) {
    write_logs(b, "Illegal end of database file");
    return bib_err_print(b, entry);
}

Status bib_one_of_two_print(Bibtex &b, Byte c1, Byte c2, bool entry) {
    std::string s = "I was expecting a `";
    s.push_back(char(c1));
    s += "' or a `";
    s.push_back(char(c2));
    s += "'";
    write_logs(b, s);
    return bib_err_print(b, entry);
}

Status bib_equals_sign_print(Bibtex &b, bool entry) {
    write_logs(b, "I was expecting an \"=\"");
    return bib_err_print(b, entry);
}

Status bib_unbalanced_braces_print(Bibtex &b, bool entry) {
    write_logs(b, "Unbalanced braces");
    return bib_err_print(b, entry);
}

// Adds the position to a warning whose text is already written, and counts it. Unlike
// bib_err_print it shows no input line and announces no skipping.
Status bib_warn_print(Bibtex &b) {
    BIB_TRY(bib_ln_num_print(b));
    mark_warning(b);
    return Status::Ok;
}

Status bst_warn_print(Bibtex &b) {
    BIB_TRY(bst_ln_num_print(b));
    mark_warning(b);
    return Status::Ok;
}

// Marks the job fatal but, unlike stop_job, sets neither `halted` nor `stopped`, so later messages
// are still written.
Status overflow(Bibtex &b, const char *what, size_t limit) {
    write_logs(b, "Sorry---you've exceeded BibTeX's ");
    write_logs(b, what);
    write_logs(b, " ");
    write_logs_u(b, limit);
    write_logs(b, "\n");
    mark_fatal(b);
    return Status::Fatal;
}

Status print_missing_entry(Bibtex &b, StrNumber key) {
    write_logs(b, "Warning--I didn't find a database entry for \"");
    BIB_TRY(print_a_pool_str(b, key));
    write_logs(b, "\"\n");
    mark_warning(b);
    return Status::Ok;
}

// Leaves the line open and counts nothing; the caller finishes the sentence and chooses between
// warning and error.
Status bad_cross_reference_print(Bibtex &b, StrNumber referrer, StrNumber target) {
    write_logs(b, "--entry \"");
    BIB_TRY(print_a_pool_str(b, referrer));
    write_logs(b, "\"\nrefers to entry \"");
    BIB_TRY(print_a_pool_str(b, target));
    write_logs(b, "\"");
    return Status::Ok;
}

Status nonexistent_cross_reference_error(Bibtex &b, StrNumber referrer, StrNumber target) {
    write_logs(b, "A bad cross reference-");
    BIB_TRY(bad_cross_reference_print(b, referrer, target));
    write_logs(b, ", which doesn't exist\n");
    mark_error(b);
    return Status::Ok;
}

// Names the entry at `cite_cursor` only while `mess_with_entries` is set, that is, while style
// code runs for an entry.
static Status print_for_entry(Bibtex &b) {
    if (b.mess_with_entries) {
        write_logs(b, " for entry ");
        BIB_TRY(print_a_pool_str(b, b.cites.keys[b.cites.cite_cursor]));
    }
    return Status::Ok;
}

Status bst_mild_ex_warn_print(Bibtex &b) {
    BIB_TRY(print_for_entry(b));
    write_logs(b, "\nwhile executing");
    return bst_warn_print(b);
}

Status bst_ex_warn_print(Bibtex &b) {
    BIB_TRY(print_for_entry(b));
    write_logs(b, "\nwhile executing-");
    BIB_TRY(bst_ln_num_print(b));
    mark_error(b);
    return Status::Ok;
}

Status bst_2print_string_size_exceeded(Bibtex &b) {
    write_logs(b, "-string-size,");
    BIB_TRY(bst_mild_ex_warn_print(b));
    write_logs(b, "*Please notify the bibstyle designer*\n");
    return Status::Ok;
}

Status bst_cant_mess_with_entries_print(Bibtex &b) {
    write_logs(b, "You can't mess with entries here");
    return bst_ex_warn_print(b);
}

// Returns the result of skipping to the next blank line, so the caller resumes there, or gets
// Recover at the end of the style.
Status already_seen_function_print(Bibtex &b, HashPointer loc) {
    BIB_TRY(print_a_pool_str(b, b.hash.at(loc).text));
    write_logs(b, " is already a type \"");
    print_fn_class(b, loc);
    write_logs(b, "\" function name\n");
    return bst_err_print_and_look_for_blank_line(b);
}

// The bibliography stops short of its bound at a line's end.
static void write_bbl(Bibtex &b, const Byte *bytes, size_t len) {
    if (b.halted) return;
    // A piece that would pass the bound is left out whole, not cut as messages are: with a bound
    // of 100 and 90 bytes written, 10 more pass and 11 stop the job.
    if (len > b.limits.output - std::min(b.bbl_written, b.limits.output)) {
        stop_job(b, "it wrote more than " + size_text(b.limits.output) + " of bibliography");
        return;
    }
    b.bbl_written += len;
    // Unlike a transcript, the bibliography is the job's result, so a failed write is not ignored.
    if (!b.io->output_write(b.bbl, bytes, len)) bib_internal_error("failed to write the .bbl file");
}

void write_bbl_line(Bibtex &b, size_t from, size_t to) {
    const Byte *out = b.buffers.out();
    // An empty range is a deliberate blank line and gets its newline. A range of nothing but white
    // space writes nothing at all, not even the newline, and is not counted in `bbl_line`.
    if (to > from) {
        while (to > from && is_space(out[to - 1])) --to;
        if (to == from) return;
        write_bbl(b, out + from, to - from);
    }
    write_bbl(b, reinterpret_cast<const Byte *>("\n"), 1);
    ++b.bbl_line;
}

void output_bbl_line(Bibtex &b) {
    write_bbl_line(b, 0, b.buffers.output_fill);
    // Emptied also when the line was only white space and nothing was written, so that those bytes
    // do not lead the next line.
    b.buffers.output_fill = 0;
}

}  // namespace orvanite::bibtex
