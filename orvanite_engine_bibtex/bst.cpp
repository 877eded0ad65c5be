// Style-file commands: recognises the ten commands of a .bst file, checks
// their order and syntax, declares fields, variables, macros and functions,
// compiles function bodies into the WizOp list, and runs EXECUTE, ITERATE,
// REVERSE and SORT. READ lives in read.cpp.
#include "bibtex_internal.hpp"

#include <algorithm>
#include <cstring>

namespace orvanite::bibtex {

// These values are compared with the `command` field of the hash node found for a command word, so
// renumbering them has to go together with whatever fills that field.
enum BstCmd : uint8_t {
    BST_ENTRY,
    BST_EXECUTE,
    BST_FUNCTION,
    BST_INTEGERS,
    BST_ITERATE,
    BST_MACRO,
    BST_READ,
    BST_REVERSE,
    BST_SORT,
    BST_STRINGS
};

// Each helper gives `Ok` with `done` false when the command may go on; when it
// reported a problem it gives the recovery's result with `done` true.
struct Step {
    Status status;
    bool done;
};

// Moves to the next significant character. After a result that is not done there is a byte at the
// cursor, which is why callers run this before they look at the current character.
static Step skip(Bibtex &b, const char *name) {
    if (eat_bst_white_space(b)) return {Status::Ok, false};
    write_logs(b, "Illegal end of style file in command: ");
    write_logs(b, name);
    return {bst_err_print_and_look_for_blank_line(b), true};
}

// Consumes exactly one given character. It does not pass over white space itself, so each caller
// runs `skip` first.
static Step expect(Bibtex &b, Byte brace, const char *name) {
    GlobalBuffer &g = b.buffers;
    if (g.cursor < g.line_end && g.line()[g.cursor] == brace) {
        ++g.cursor;
        return {Status::Ok, false};
    }
    char s[] = {'"', char(brace), '"'};
    write_logs(b, std::string_view(s, 3));
    write_logs(b, " is missing in command: ");
    write_logs(b, name);
    return {bst_err_print_and_look_for_blank_line(b), true};
}

// Leaves the name between `token_start` and the cursor, where `declare` and the lookups pick it
// up. The name has to be used before the next `skip`, which can move on in the input.
static Step identifier(Bibtex &b, const char *name) {
    ScanResult r = scan_identifier(b.buffers, '}', '#', '#');
    if (r == WhiteAdjacent || r == SpecifiedCharAdjacent) return {Status::Ok, false};
    Status s = bst_id_print(b, r);
    if (s != Status::Ok) return {s, true};
    write_logs(b, name);
    return {bst_err_print_and_look_for_blank_line(b), true};
}

// Returns from the enclosing function, so it only fits functions that return Status. What was done
// before a failing step stays done: names declared earlier in the same command remain declared.
// The do/while wrapper makes the macro act as one statement.
#define STEP(expr)                                                                                                     \
    do {                                                                                                               \
        Step step_ = (expr);                                                                                           \
        if (step_.done) return step_.status;                                                                           \
    } while (0)

// Gives 0 at the end of the line instead of reading past it, so the tests against `}` and the
// quote simply fail there.
static inline Byte cur_byte(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    return g.cursor < g.line_end ? g.line()[g.cursor] : 0;
}

// Lower-cases the scanned identifier in place and declares it as a style
// function. Gives done when the name was already one.
static Step declare(Bibtex &b, uint8_t cls, int64_t datum, HashPointer *loc_out = nullptr) {
    GlobalBuffer &g = b.buffers;
    size_t len = g.cursor - g.token_start;
    lower_case(g.line(), g.token_start, len);
    LookupResult r = b.hash.lookup_insert(g.line() + g.token_start, len, K_BstFn, b.pool);
    // A duplicate keeps its first class and datum, because the return comes before the node is
    // touched.
    if (r.found) return {already_seen_function_print(b, r.loc), true};
    Node &n = b.hash.at(r.loc);
    n.fn_class = cls;
    n.fn_datum = datum;
    if (loc_out) *loc_out = r.loc;
    return {Status::Ok, false};
}

static Status order_error(Bibtex &b, const char *msg) {
    write_logs(b, msg);
    return bst_err_print_and_look_for_blank_line(b);
}

// Reads three brace lists in a fixed order: fields, integer entry variables, string entry
// variables. Each name's datum is its index within its own kind. If `field_count` is 5 when a new
// field is declared, that field gets datum 5 and the count becomes 6.
static Status bst_entry(Bibtex &b) {
    const char *name = "entry";
    if (b.seen_entry) return order_error(b, "Illegal, another entry command");
    // Set before parsing, so an entry command that fails halfway still counts, and a second one is
    // refused.
    b.seen_entry = true;
    for (int list = 0; list < 3; ++list) {
        STEP(skip(b, name));
        // On the second pass the field list has just been closed, so a count still equal to the
        // predefined one means the style added no fields. This is only a warning and parsing goes
        // on.
        if (list == 1 && b.other.field_count == b.other.predefined_field_count) {
            write_logs(b, "Warning--I didn't find any fields");
            BIB_TRY(bst_warn_print(b));
        }
        STEP(expect(b, '{', name));
        STEP(skip(b, name));
        // An empty list `{}` runs this loop zero times. The `skip` before the loop and the one at
        // its end keep the cursor on a real character at each test.
        while (cur_byte(b) != '}') {
            STEP(identifier(b, name));
            if (list == 0) {
                STEP(declare(b, FN_FIELD, int64_t(b.other.field_count)));
                // Counted only after `declare` succeeded. A duplicate name returns from the
                // command first and so uses up no index.
                ++b.other.field_count;
            } else if (list == 1) {
                STEP(declare(b, FN_INT_ENTRY, int64_t(b.entries.int_count)));
                ++b.entries.int_count;
            } else {
                STEP(declare(b, FN_STR_ENTRY, int64_t(b.entries.str_count)));
                ++b.entries.str_count;
            }
            STEP(skip(b, name));
        }
        ++b.buffers.cursor;
    }
    return Status::Ok;
}

// Looks the scanned identifier up as a function that EXECUTE, ITERATE or
// REVERSE can run. `bad` is set after a report.
static Status bad_argument_token(Bibtex &b, HashPointer &loc, bool &bad) {
    GlobalBuffer &g = b.buffers;
    size_t len = g.cursor - g.token_start;
    lower_case(g.line(), g.token_start, len);
    LookupResult r = b.hash.lookup(g.line() + g.token_start, len, K_BstFn, b.pool);
    // Assumed bad until both checks pass, so the early returns need not set it. Callers must test
    // this flag, not the status, because `loc` is assigned only on success.
    bad = true;
    if (!r.found) {
        print_a_token(b);
        write_logs(b, " is an unknown function");
        return bst_err_print_and_look_for_blank_line(b);
    }
    uint8_t cls = b.hash.at(r.loc).fn_class;
    // Fields, variables and other classes are found by the same lookup, so the class has to be
    // checked before the name can be run.
    if (cls != FN_BUILTIN && cls != FN_WIZARD) {
        print_a_token(b);
        write_logs(b, " has bad function type ");
        print_fn_class(b, r.loc);
        return bst_err_print_and_look_for_blank_line(b);
    }
    bad = false;
    loc = r.loc;
    return Status::Ok;
}

// The common syntax of EXECUTE, ITERATE and REVERSE: {function}.
static Status one_function_argument(Bibtex &b, const char *name, HashPointer &loc, bool &ok) {
    // Set to true only after the closing brace. Any STEP that returns early leaves it false, which
    // tells the caller that the command ended in a report even though a status came back.
    ok = false;
    STEP(skip(b, name));
    STEP(expect(b, '{', name));
    STEP(skip(b, name));
    STEP(identifier(b, name));
    bool bad;
    Status s = bad_argument_token(b, loc, bad);
    if (bad) return s;
    STEP(skip(b, name));
    STEP(expect(b, '}', name));
    ok = true;
    return Status::Ok;
}

static Status bst_execute(Bibtex &b) {
    if (!b.seen_read) return order_error(b, "Illegal, execute command before read command");
    HashPointer fn;
    bool ok;
    Status s = one_function_argument(b, "execute", fn, ok);
    if (!ok) return s;
    // The argument is fully parsed before this, so a malformed command runs nothing.
    BIB_TRY(ensure_entry_tables(b));
    init_command_execution(b, false);
    return run_command_function(b, fn);
}

// Serves both ITERATE and REVERSE, which differ only in the direction of the walk and in their
// messages.
static Status bst_iterate(Bibtex &b, bool reverse) {
    if (!b.seen_read)
        return order_error(b, reverse ? "Illegal, reverse command before read command"
                                      : "Illegal, iterate command before read command");
    HashPointer fn;
    bool ok;
    Status s = one_function_argument(b, reverse ? "reverse" : "iterate", fn, ok);
    if (!ok) return s;
    BIB_TRY(ensure_entry_tables(b));
    init_command_execution(b, true);
    size_t n = b.cites.cite_count;
    for (size_t k = 0; k < n; ++k) {
        size_t i = reverse ? n - 1 - k : k;
        // `xref_counts` serves here as the visiting order: each element is the index of an entry.
        // With {2, 0, 1}, iterate visits entries 2, 0, 1 and reverse visits 1, 0, 2. The function
        // being run finds its current entry through `cite_cursor`, so this must be set before each
        // call.
        b.cites.cite_cursor = b.cites.xref_counts[i];
        BIB_TRY(run_command_function(b, fn));
    }
    return Status::Ok;
}

// Takes no argument. It reorders only the index list in `xref_counts`; the entries themselves stay
// in place, and later ITERATE and REVERSE commands follow the new order.
static Status bst_sort(Bibtex &b) {
    if (!b.seen_read) return order_error(b, "Illegal, sort command before read command");
    BIB_TRY(ensure_entry_tables(b));
    size_t n = b.cites.cite_count;
    if (n > 1) {
        auto first = b.cites.xref_counts.begin();
        // `less_than` gives a signed result, and below zero means x goes first. Equal entries
        // compare false both ways, as the algorithm requires, and the stable sort keeps them in
        // their previous order.
        std::stable_sort(first, first + ptrdiff_t(n), [&b](size_t x, size_t y) { return less_than(b, x, y) < 0; });
    }
    return Status::Ok;
}

static Status bst_integers_or_strings(Bibtex &b, bool strings) {
    const char *name = strings ? "strings" : "integers";
    STEP(skip(b, name));
    STEP(expect(b, '{', name));
    STEP(skip(b, name));
    while (cur_byte(b) != '}') {
        STEP(identifier(b, name));
        if (strings) {
            GlobalData &gd = b.globals;
            // The size of `glob_str_lengths` is the current capacity. Growing happens before the
            // name is declared, so the writes below at index `glob_str_count` stay in range. The
            // reservation asks for ten more strings of GLOB_STR_SIZE + 1 units each and comes
            // first, so a refusal leaves the tables unchanged.
            if (gd.glob_str_count == gd.glob_str_lengths.size()) {
                Status room = reserve(b, gd.slots, gd.slots.size() + 10 * (GLOB_STR_SIZE + 1));
                if (room != Status::Ok) return room;
                gd.grow();
            }
            STEP(declare(b, FN_STR_GLOBAL, int64_t(gd.glob_str_count)));
            gd.glob_str_numbers[gd.glob_str_count] = 0;
            gd.glob_str_lengths[gd.glob_str_count] = 0;
            ++gd.glob_str_count;
        } else {
            // Integer globals need no index or table growth here; each one starts with datum 0.
            STEP(declare(b, FN_INT_GLOBAL, 0));
        }
        STEP(skip(b, name));
    }
    ++b.buffers.cursor;
    return Status::Ok;
}

static Status bst_macro(Bibtex &b) {
    const char *name = "macro";
    GlobalBuffer &g = b.buffers;
    if (b.seen_read) return order_error(b, "Illegal, macro command after read command");
    STEP(skip(b, name));
    STEP(expect(b, '{', name));
    STEP(skip(b, name));
    STEP(identifier(b, name));
    size_t len = g.cursor - g.token_start;
    lower_case(g.line(), g.token_start, len);
    LookupResult r = b.hash.lookup_insert(g.line() + g.token_start, len, K_Macro, b.pool);
    if (r.found) {
        print_a_token(b);
        write_logs(b, " is already defined as a macro");
        return bst_err_print_and_look_for_blank_line(b);
    }
    // Kept because the steps below move on through the input, after which `token_start` no longer
    // marks the macro's name.
    HashPointer macro = r.loc;
    // Until the definition has been read, the macro stands for its own name. If a later step
    // fails, the entry already in the hash table still has a usable text.
    b.hash.at(macro).macro = b.hash.at(macro).text;
    STEP(skip(b, name));
    STEP(expect(b, '}', name));
    STEP(skip(b, name));
    STEP(expect(b, '{', name));
    STEP(skip(b, name));
    if (cur_byte(b) != '"') {
        write_logs(b, "A macro definition must be \"-delimited");
        return bst_err_print_and_look_for_blank_line(b);
    }
    ++g.cursor;
    static const Scan quote{"\"", -1, -1};
    // The scan is bounded by `line_end`, so the closing quote must be on the same line as the
    // opening one.
    if (!scan_till(g, quote, g.line_end)) {
        write_logs(b, "There's no `\"' to end macro definition");
        return bst_err_print_and_look_for_blank_line(b);
    }
    // The token excludes both quotes: the cursor was moved past the opening one and has stopped at
    // the closing one.
    LookupResult t = b.hash.lookup_insert(g.line() + g.token_start, g.cursor - g.token_start, K_Text, b.pool);
    b.hash.at(macro).macro = b.hash.at(t.loc).text;
    ++g.cursor;
    STEP(skip(b, name));
    STEP(expect(b, '}', name));
    return Status::Ok;
}

// Reports a bad token inside a function body and steps over it.
static Status skip_token_tail(Bibtex &b) {
    // Unlike the blank-line recovery used elsewhere, this gives up one token only. It returns Ok
    // so that compiling continues with the next token, and several errors in one body can be
    // reported. The scan stops in front of white space, `}` or `%` and leaves that character for
    // the main loop.
    write_logs(b, "-");
    BIB_TRY(bst_ln_num_print(b));
    mark_error(b);
    static const Scan s{"}%", -1, Space};
    scan_till(b.buffers, s, b.buffers.line_end);
    return Status::Ok;
}

// A literal must be followed by white space, a closing brace, a comment sign or the end of the
// line, so `#12}` is fine and `#12a` is not.
static bool at_token_end(GlobalBuffer &g) {
    if (g.cursor >= g.line_end) return true;
    Byte c = g.line()[g.cursor];
    return is_space(c) || c == '}' || c == '%';
}

// Looks a function name up for a call or a quoted function. `loc` stays
// unset (false result) after a report.
static Status lookup_body_function(Bibtex &b, HashPointer fn_named, HashPointer &loc, bool &ok) {
    GlobalBuffer &g = b.buffers;
    ok = false;
    size_t len = g.cursor - g.token_start;
    lower_case(g.line(), g.token_start, len);
    LookupResult r = b.hash.lookup(g.line() + g.token_start, len, K_BstFn, b.pool);
    if (!r.found) {
        print_a_token(b);
        write_logs(b, " is an unknown function");
        return skip_token_tail(b);
    }
    // `fn_named` is the function the style is defining, also while a nested block is compiled, so
    // a self-call hidden inside inner braces is caught too.
    if (r.loc == fn_named) {
        write_logs(b, "Curse you, wizard, before you recurse me:\nfunction ");
        print_a_token(b);
        write_logs(b, " is illegal in its own definition\n");
        return skip_token_tail(b);
    }
    loc = r.loc;
    ok = true;
    return Status::Ok;
}

// Compiles one body up to its closing brace; the opening brace is already consumed. Operations
// collect in a local list because nested blocks append their own code to `wiz_functions` first.
// For `a {b} c` with 40 operations stored, the inner block goes to 40 and 41 (call, end) and the
// outer body starts at 42, so each body stays contiguous.
static Status scan_fn_def(Bibtex &b, HashPointer fn_def, HashPointer fn_named) {
    GlobalBuffer &g = b.buffers;
    std::vector<WizOp> ops;
    static const Scan token_scan{"}%", -1, Space};
    for (;;) {
        STEP(skip(b, "function"));
        Byte c = g.line()[g.cursor];
        // Tested outside the switch because a `break` inside it would leave only the switch, not
        // the loop.
        if (c == '}') break;
        switch (c) {
        case '#': {
            ++g.cursor;
            size_t start = g.cursor;
            bool neg = false;
            if (g.cursor < g.line_end && g.line()[g.cursor] == '-') {
                neg = true;
                ++g.cursor;
            }
            uint64_t value = 0;
            size_t digits_at = g.cursor;
            while (g.cursor < g.line_end && CHAR_CLASS[g.line()[g.cursor]] == Digit) {
                // Unsigned arithmetic makes an overlong number wrap around instead of being
                // undefined. `12` gives 1, then 1 * 10 + 2 = 12.
                value = value * 10 + (g.line()[g.cursor] - '0');
                ++g.cursor;
            }
            g.token_start = start;
            if (g.cursor == digits_at) {
                write_logs(b, "Illegal integer in integer literal");
                BIB_TRY(skip_token_tail(b));
                break;
            }
            if (!at_token_end(g)) {
                char s[] = {'"', char(g.line()[g.cursor]), '"'};
                write_logs(b, std::string_view(s, 3));
                write_logs(b, " can't follow a literal");
                BIB_TRY(skip_token_tail(b));
                break;
            }
            // The key is the spelling after `#`, including a minus sign: `#-12` is stored under
            // `-12` with value -12. A spelling seen before already has its value, so only a new
            // node is filled.
            LookupResult r = b.hash.lookup_insert(g.line() + start, g.cursor - start, K_Integer, b.pool);
            if (!r.found) b.hash.at(r.loc).integer = neg ? int64_t(0 - value) : int64_t(value);
            ops.push_back({W_IntLit, r.loc});
            break;
        }
        case '"': {
            ++g.cursor;
            static const Scan quote{"\"", -1, -1};
            if (!scan_till(g, quote, g.line_end)) {
                write_logs(b, "No `\"` to end string literal");
                BIB_TRY(skip_token_tail(b));
                break;
            }
            // Saved now because the cursor next steps over the closing quote, which would
            // otherwise be counted in the length.
            size_t start = g.token_start, len = g.cursor - g.token_start;
            ++g.cursor;
            if (!at_token_end(g)) {
                char s[] = {'"', char(g.line()[g.cursor]), '"'};
                write_logs(b, std::string_view(s, 3));
                write_logs(b, " can't follow a literal");
                BIB_TRY(skip_token_tail(b));
                break;
            }
            LookupResult r = b.hash.lookup_insert(g.line() + start, len, K_Text, b.pool);
            ops.push_back({W_StrLit, r.loc});
            break;
        }
        case '\'': {
            ++g.cursor;
            scan_till(g, token_scan, g.line_end);
            HashPointer loc;
            bool ok;
            BIB_TRY(lookup_body_function(b, fn_named, loc, ok));
            // A quoted name is pushed as a reference to the function, while a bare name in the
            // default case becomes a call.
            if (ok) ops.push_back({W_Quoted, loc});
            break;
        }
        case '{': {
            // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
            // Each inner block becomes a function of its own, named by a quote and a running
            // number, such as `'0` and then `'1`. The counter never restarts here, so the names
            // differ across all functions of the style.
            std::string name = "'" + std::to_string(b.implicit_fn_count++);
#pragma GCC diagnostic pop
            LookupResult r = b.hash.lookup_insert(name, K_BstFn, b.pool);
            if (r.found) {
                write_logs(b, "Already encountered implicit function");
                return this_cant_happen(b);
            }
            b.hash.at(r.loc).fn_class = FN_WIZARD;
            b.hash.at(r.loc).fn_datum = 0;
            // The operation holds the hash location, not a code offset, so it can be pushed before
            // the block is compiled. The recursive call fills in the offset.
            ops.push_back({W_Quoted, r.loc});
            ++g.cursor;
            if (b.fn_def_depth >= MAX_FN_DEF_DEPTH) return overflow(b, "function-definition depth", MAX_FN_DEF_DEPTH);
            ++b.fn_def_depth;
            Status s = scan_fn_def(b, r.loc, fn_named);
            // Lowered before the status is tested, so the depth is restored on failure as well.
            --b.fn_def_depth;
            BIB_TRY(s);
            break;
        }
        default: {
            scan_till(g, token_scan, g.line_end);
            HashPointer loc;
            bool ok;
            BIB_TRY(lookup_body_function(b, fn_named, loc, ok));
            if (ok) ops.push_back({W_Call, loc});
            break;
        }
        }
    }
    // Marks where this body stops, since the bodies lie one after another in `wiz_functions`
    // without a stored length.
    ops.push_back({W_End, 0});
    Node &n = b.hash.at(fn_def);
    n.fn_class = FN_WIZARD;
    // The start offset must be taken before the insert below, while the size still equals the
    // position of the first new operation.
    n.fn_datum = int64_t(b.other.wiz_functions.size());
    b.other.wiz_functions.insert(b.other.wiz_functions.end(), ops.begin(), ops.end());
    ++g.cursor;
    return Status::Ok;
}

static Status bst_function(Bibtex &b) {
    const char *name = "function";
    STEP(skip(b, name));
    STEP(expect(b, '{', name));
    STEP(skip(b, name));
    STEP(identifier(b, name));
    HashPointer fn;
    // Declared before the body is compiled, so a self-reference is found and reported as
    // recursion, not as an unknown function. Other functions must already be defined when they are
    // used.
    STEP(declare(b, FN_WIZARD, 0, &fn));
    // Remembers the function whose name equals the default type's string, so it can be reached
    // later without a lookup.
    if (b.hash.at(fn).text == b.default_type_str) b.exec_default_fn = fn;
    STEP(skip(b, name));
    STEP(expect(b, '}', name));
    STEP(skip(b, name));
    STEP(expect(b, '{', name));
    // The closing brace of the body is consumed by this call.
    return scan_fn_def(b, fn, fn);
}

// Handles one command per call, with the cursor on its first character. A command is a run of
// letters, and any problem up to the dispatch is reported and answered by skipping to a blank
// line.
Status get_bst_command_and_process(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    static const Scan letters{"", Letter, -1};
    if (!scan_till_nonempty(g, letters, g.line_end)) {
        char s[] = {'"', char(g.line()[g.cursor]), '"'};
        write_logs(b, std::string_view(s, 3));
        write_logs(b, " can't start a style-file command");
        return bst_err_print_and_look_for_blank_line(b);
    }
    // Command words match in any case, since `ENTRY` becomes `entry` before the lookup.
    lower_case(g.line(), g.token_start, g.cursor - g.token_start);
    LookupResult r = b.hash.lookup(g.line() + g.token_start, g.cursor - g.token_start, K_BstCommand, b.pool);
    if (!r.found) {
        print_a_token(b);
        write_logs(b, " is an illegal style-file command");
        return bst_err_print_and_look_for_blank_line(b);
    }
    switch (b.hash.at(r.loc).command) {
    case BST_ENTRY: return bst_entry(b);
    case BST_EXECUTE: return bst_execute(b);
    case BST_FUNCTION: return bst_function(b);
    case BST_INTEGERS: return bst_integers_or_strings(b, false);
    case BST_ITERATE: return bst_iterate(b, false);
    case BST_MACRO: return bst_macro(b);
    case BST_READ: return bst_read_command(b);
    case BST_REVERSE: return bst_iterate(b, true);
    case BST_SORT: return bst_sort(b);
    case BST_STRINGS: return bst_integers_or_strings(b, true);
    // Reached only if the table holds a command number outside BstCmd, which is an internal error
    // and not a mistake in the style file.
    default: write_logs(b, "Unknown style file command"); return this_cant_happen(b);
    }
}

}  // namespace orvanite::bibtex
