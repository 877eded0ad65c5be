// The database (.bib) reader: one item at a time, from one "@" to the next:
// the comment, preamble and string commands and the entries, with their
// field values (braced or quoted texts, numbers and macro names joined by
// "#"), white-space compression, macro expansion and cross-reference
// bookkeeping.
#include "bibtex_internal.hpp"

#include <cstring>

namespace orvanite::bibtex {

// Reads one item per call from the current database: it skips to the next "@", decides between
// command and entry, and parses up to the closing delimiter. Text is scanned in the line buffer,
// with token_start and cursor bounding the last token, and field text is gathered in the value
// buffer up to value_fill. A finished value is interned and attached to a macro, the preamble or a
// field slot. Value readers return a status for fatal trouble and set ok to false when an item is
// abandoned after a report; the next call then looks for another "@" from the cursor.
enum BibCmd : uint8_t { BIB_COMMENT = 0, BIB_PREAMBLE = 1, BIB_STRING = 2 };

// What the value being read is for, and whether it is kept.
struct ValueCtx {
    bool entry;       // else a command
    uint8_t command;  // BIB_PREAMBLE or BIB_STRING when !entry
    // When false, the value is still parsed to find its end and check its braces, but it is not
    // interned.
    bool store;
    Byte right_outer;  // the item's closing delimiter
    // The macro being defined by a string command, kept to detect a definition that uses its own
    // name.
    HashPointer cur_macro;
    // Matters only when an entry's value is stored; for a skipped field it may still hold an
    // earlier field's location.
    HashPointer field;
};

static File &cur_bib(Bibtex &b) { return b.bibs.files[b.bibs.front]; }

// On true the cursor is on a character that is not white space, so callers may read it directly;
// false means that the file ended. It scans and may load a new line, so a token that is needed
// later must be used or saved before the call.
bool eat_bib_white_space(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    static const Scan white{"", Space, -1};
    while (!scan_till(g, white, g.line_end)) {
        File &f = cur_bib(b);
        if (!input_ln(b, f.input)) return false;
        ++f.line;
        g.cursor = 0;
    }
    return true;
}

// The end of a line counts as white space, so a line break inside a value becomes a space. Testing
// the bound first avoids reading past the line.
static inline bool at_white_or_end(GlobalBuffer &g) { return g.cursor >= g.line_end || is_space(g.line()[g.cursor]); }

// Makes room for one more byte in Value, writing the growth note first.
static Status value_room(Bibtex &b, const std::string &note) {
    GlobalBuffer &g = b.buffers;
    // Keeps one byte spare beyond the one about to be written, and goes on growing until it fits.
    while (g.value_fill + 1 >= g.buf_len) {
        write_log_file(b, note);
        BIB_TRY(grow_buffers(b));
    }
    return Status::Ok;
}

static std::string note_char(char c) { return std::string("Field filled up at '") + c + "', reallocating.\n"; }
static std::string note_num(size_t n) { return "Field filled up at " + std::to_string(n) + ", reallocating.\n"; }

static Status value_overflow(Bibtex &b) { return overflow(b, "field-value size", MAX_FIELD_VALUE_SIZE); }

// Adds one byte to Value; a value past its capacity ends the run.
static inline Status copy_byte(Bibtex &b, Byte c, const char *quoted_note_char = nullptr) {
    GlobalBuffer &g = b.buffers;
    // The fixed limit on a value is tested before the buffer size, so a value that is too long
    // ends the run instead of growing the buffers further.
    if (g.value_fill >= MAX_FIELD_VALUE_SIZE) return value_overflow(b);
    if (g.value_fill + 1 >= g.buf_len)
        BIB_TRY(value_room(b, quoted_note_char ? note_char(*quoted_note_char) : note_num(g.cursor)));
    g.value()[g.value_fill++] = c;
    return Status::Ok;
}

// Runs copy_byte in a value reader whose `ok` is already false.
#define CTRY(call)                                                                                                     \
    do {                                                                                                               \
        Status c_ = (call);                                                                                            \
        if (c_ != Status::Ok) return c_;                                                                               \
    } while (0)

// Adds one space for a run of white space and line ends; false (after the
// report) when the file ends inside the value.
static Status compress_bib_white(Bibtex &b, const ValueCtx &v, bool &ok) {
    ok = false;
    // The space is written before the white space is skipped, so a run that spans several lines
    // still gives one space.
    CTRY(copy_byte(b, ' ', " "));
    if (!eat_bib_white_space(b)) return eat_bib_print(b, v.entry);
    ok = true;
    return Status::Ok;
}

// Runs a value-reading step that reports through `ok_` (a reference
// argument named in `call`) whether the value may go on; a fatal status or an
// abandoned value ends the caller the same way.
#define VTRY(call)                                                                                                     \
    do {                                                                                                               \
        bool ok_;                                                                                                      \
        Status s_ = (call);                                                                                            \
        if (s_ != Status::Ok || !ok_) {                                                                                \
            ok = false;                                                                                                \
            return s_;                                                                                                 \
        }                                                                                                              \
    } while (0)

// Skips white space without storing it, for use between tokens and in values that are not kept.
static Status eat_white_check(Bibtex &b, const ValueCtx &v, bool &ok) {
    ok = eat_bib_white_space(b);
    if (!ok) return eat_bib_print(b, v.entry);
    return Status::Ok;
}

static Status compress_if_white(Bibtex &b, const ValueCtx &v, bool &ok) {
    ok = true;
    if (at_white_or_end(b.buffers)) return compress_bib_white(b, v, ok);
    return Status::Ok;
}

// Reads one braced or quoted text, from its opening delimiter to just past its closing one. Braces
// inside must balance, and the closing character ends the text only outside inner braces, so a
// quote within braces is ordinary text.
static Status scan_balanced_braces(Bibtex &b, const ValueCtx &v, Byte closing, bool &ok) {
    GlobalBuffer &g = b.buffers;
    ok = false;
    ++g.cursor;
    VTRY(compress_if_white(b, v, ok_));
    // Joining parts can bring two spaces together. For "a " # " b" the value holds "a" and two
    // spaces here, one is dropped, and the result is "a b".
    if (g.value_fill > 1 && g.value()[g.value_fill - 1] == ' ' && g.value()[g.value_fill - 2] == ' ') --g.value_fill;
    if (v.store) {
        while (g.line()[g.cursor] != closing) {
            Byte c = g.line()[g.cursor];
            if (c == '{') {
                CTRY(copy_byte(b, '{', "{"));
                ++g.cursor;
                VTRY(compress_if_white(b, v, ok_));
                // Counts nested braces, starting with the one just copied. Inside, the closing
                // delimiter is not looked for, which is how {"} can stand in a quoted text.
                int depth = 1;
                while (depth > 0) {
                    Byte d = g.line()[g.cursor];
                    if (d == '}') {
                        --depth;
                        CTRY(copy_byte(b, '}', "}"));
                    } else if (d == '{') {
                        ++depth;
                        CTRY(copy_byte(b, '{', "{"));
                    } else {
                        CTRY(copy_byte(b, d));
                    }
                    ++g.cursor;
                    VTRY(compress_if_white(b, v, ok_));
                }
            } else if (c == '}') {
                // Reached only in a quoted text: with '}' as the closing delimiter, the loop
                // condition has already ended the loop on this character.
                return bib_unbalanced_braces_print(b, v.entry);
            } else {
                CTRY(copy_byte(b, c));
                ++g.cursor;
                VTRY(compress_if_white(b, v, ok_));
            }
        }
    } else {
        // A value that is not kept needs no copying, so the scan jumps from one significant
        // character to the next. The final 0 ends the list of stop characters.
        char outer_stops[] = {char(closing), '{', '}', 0};
        Scan outer{outer_stops, -1, -1};
        static const Scan inner{"{}", -1, -1};
        while (g.line()[g.cursor] != closing) {
            Byte c = g.line()[g.cursor];
            if (c == '{') {
                int depth = 1;
                ++g.cursor;
                VTRY(eat_white_check(b, v, ok_));
                while (depth > 0) {
                    Byte d = g.line()[g.cursor];
                    if (d == '}' || d == '{') {
                        depth += d == '{' ? 1 : -1;
                        ++g.cursor;
                        VTRY(eat_white_check(b, v, ok_));
                    } else {
                        ++g.cursor;
                        // If a brace is found on this line, the cursor is already on it; otherwise
                        // the value goes on in a later line.
                        if (!scan_till(g, inner, g.line_end)) VTRY(eat_white_check(b, v, ok_));
                    }
                }
            } else if (c == '}') {
                return bib_unbalanced_braces_print(b, v.entry);
            } else {
                ++g.cursor;
                if (!scan_till(g, outer, g.line_end)) VTRY(eat_white_check(b, v, ok_));
            }
        }
    }
    ++g.cursor;
    ok = true;
    return Status::Ok;
}

static Status scan_a_field_token_and_eat_white(Bibtex &b, const ValueCtx &v, bool &ok) {
    GlobalBuffer &g = b.buffers;
    ok = false;
    Byte c = g.line()[g.cursor];
    if (c == '{') {
        VTRY(scan_balanced_braces(b, v, '}', ok_));
    } else if (c == '"') {
        VTRY(scan_balanced_braces(b, v, '"', ok_));
    } else if (CHAR_CLASS[c] == Digit) {
        static const Scan digits{"", Digit, -1};
        // The first character is known to be a digit, so an empty result would be an internal
        // contradiction.
        if (!scan_till_nonempty(g, digits, g.line_end)) {
            write_logs(b, "A digit disappeared");
            return this_cant_happen(b);
        }
        if (v.store) {
            size_t len = g.cursor - g.token_start;
            // A number is copied as a block, so the limit and the buffer room are checked for its
            // whole length at once.
            if (g.value_fill + len > MAX_FIELD_VALUE_SIZE) return value_overflow(b);
            while (g.value_fill + len >= g.buf_len) {
                write_log_file(b, note_num(g.line()[g.token_start]));
                BIB_TRY(grow_buffers(b));
            }
            std::memcpy(g.value() + g.value_fill, g.line() + g.token_start, len);
            g.value_fill += len;
        }
    } else {
        // A macro name may be followed directly by ',', the closing delimiter of the item or '#',
        // or by white space; anything else is a malformed field part.
        ScanResult r = scan_identifier(g, ',', v.right_outer, '#');
        if (r != WhiteAdjacent && r != SpecifiedCharAdjacent) {
            BIB_TRY(bib_id_print(b, r));
            write_logs(b, "a field part");
            return bib_err_print(b, v.entry);
        }
        if (v.store) {
            size_t len = g.cursor - g.token_start;
            // Lowering the name in place makes macro names independent of case, and the warnings
            // below print it in that form.
            lower_case(g.line(), g.token_start, len);
            LookupResult m = b.hash.lookup(g.line() + g.token_start, len, K_Macro, b.pool);
            bool store_token = true;
            // In @string{a = a # "x"} the name a is in the table before its value is read. Its own
            // use is warned about and adds nothing, so the value becomes "x".
            if (!v.entry && v.command == BIB_STRING && m.exists && m.loc == v.cur_macro) {
                store_token = false;
                write_logs(b, "Warning--string name \"");
                print_a_token(b);
                write_logs(b, "\" is ");
                write_logs(b, "used in its own definition\n");
                BIB_TRY(bib_warn_print(b));
            } else if (!m.found) {
                // An undefined name adds nothing, but the rest of the value is still read and
                // kept.
                store_token = false;
                write_logs(b, "Warning--string name \"");
                print_a_token(b);
                write_logs(b, "\" is ");
                write_logs(b, "undefined\n");
                BIB_TRY(bib_warn_print(b));
            }
            if (store_token) {
                StrNumber val = b.hash.at(m.loc).macro;
                std::string &s = b.scratch;
                s.assign(b.pool.get_str(val));
                size_t i = 0;
                // White space at the start of the first part is kept as one space here; an entry's
                // field loses it later, while a string or preamble keeps it.
                if (g.value_fill == 0 && !s.empty() && is_space(Byte(s[0]))) {
                    CTRY(copy_byte(b, ' ', " "));
                    while (i < s.size() && is_space(Byte(s[i]))) ++i;
                }
                for (; i < s.size(); ++i) {
                    Byte x = Byte(s[i]);
                    // Runs of white space in the macro text shrink to one space, and none is added
                    // after a space already in the value. A macro " b" joined to "a " thus gives
                    // "a b".
                    if (!is_space(x)) {
                        char ch = char(x);
                        CTRY(copy_byte(b, x, &ch));
                    } else if (g.value_fill == 0 || g.value()[g.value_fill - 1] != ' ') {
                        CTRY(copy_byte(b, ' ', " "));
                    }
                }
            }
        }
    }
    // Leaves the cursor on the next visible character, so the caller can test for '#' or a
    // delimiter at once.
    VTRY(eat_white_check(b, v, ok_));
    ok = true;
    return Status::Ok;
}

// Records a cross-reference field's target so that READ can count how often
// an uncited entry is referred to.
static Status note_cross_reference(Bibtex &b, const Byte *key, size_t len) {
    std::string &lc = b.scratch;
    lc.assign(reinterpret_cast<const char *>(key), len);
    // Keys are matched in lower case, while the text as given is kept for the exact entry made
    // below.
    for (char &ch : lc) ch = char(lower_ascii(Byte(ch)));
    LookupResult r = b.hash.lookup_insert(lc, K_LcCite, b.pool);
    CiteInfo &c = b.cites;
    if (r.found) {
        size_t n = b.hash.at(b.hash.at(r.loc).lc_cite).cite;
        // Only keys numbered from old_cite_count on are counted; a key below that number is left
        // without a count.
        if (n >= c.old_cite_count) ++c.xref_counts[n];
        return Status::Ok;
    }
    LookupResult cite = b.hash.lookup_insert(key, len, K_Cite, b.pool);
    if (cite.found) return hash_cite_confusion(b);
    size_t n = c.cite_cursor;
    BIB_TRY(add_database_cite(b, n, cite.loc, r.loc, c.cite_cursor));
    // A target not met before joins the cite list with this field as its first reference.
    c.xref_counts[n] = 1;
    return Status::Ok;
}

static Status scan_and_store_the_field_value_and_eat_white(Bibtex &b, ValueCtx &v, bool &ok) {
    GlobalBuffer &g = b.buffers;
    ok = false;
    // The parts joined by '#' are collected in one buffer, so it is emptied once here and not per
    // part.
    g.value_fill = 0;
    VTRY(scan_a_field_token_and_eat_white(b, v, ok_));
    while (g.line()[g.cursor] == '#') {
        ++g.cursor;
        VTRY(eat_white_check(b, v, ok_));
        VTRY(scan_a_field_token_and_eat_white(b, v, ok_));
    }
    ok = true;
    if (!v.store) return Status::Ok;
    size_t from = 0, to = g.value_fill;
    // White space is already compressed, so one space at either end is the most to remove. " a b "
    // has 5 bytes; to becomes 4 and from 1, leaving "a b". For a lone space to becomes 0 and the
    // text is empty. Strings and preambles keep their outer spaces.
    if (v.entry) {
        if (to > 0 && g.value()[to - 1] == ' ') --to;
        if (to > 0 && g.value()[0] == ' ') from = 1;
    }
    if (from > to) from = to;
    BIB_TRY(pool_room(b, to - from));
    // Equal texts share one stored string, whichever command or field they came from.
    LookupResult t = b.hash.lookup_insert(g.value() + from, to - from, K_Text, b.pool);
    StrNumber s = b.hash.at(t.loc).text;
    if (!v.entry) {
        if (v.command == BIB_PREAMBLE) b.bibs.preamble.push_back(s);
        else b.hash.at(v.cur_macro).macro = s;
        return Status::Ok;
    }
    OtherData &o = b.other;
    size_t fnum = size_t(b.hash.at(v.field).fn_datum);
    // The fields of all entries lie in one array, a row per entry. With 20 fields, field 4 of
    // entry 3 is in slot 3 * 20 + 4 = 64.
    size_t slot = b.cites.entry_cite * o.field_count + fnum;
    if (slot >= o.field_info.size()) {
        write_logs(b, "field_info index is out of range");
        return this_cant_happen(b);
    }
    // 0 marks a field that is not set yet. The first value wins, and a repeated field is reported
    // and ignored.
    if (o.field_info[slot] != 0) {
        write_logs(b, "Warning--I'm ignoring ");
        BIB_TRY(print_a_pool_str(b, b.cites.keys[b.cites.entry_cite]));
        write_logs(b, "'s extra \"");
        BIB_TRY(print_a_pool_str(b, b.hash.at(v.field).text));
        write_logs(b, "\" field\n");
        return bib_warn_print(b);
    }
    o.field_info[slot] = s;
    // With the whole database cited, entries are taken anyway, so references to them need no
    // counting.
    if (fnum == o.crossref_field && !b.cite_all) {
        // Copied out of the pool first, because storing the key may move the pool's text while it
        // is still being read.
        std::string key(b.pool.get_str(s));
        return note_cross_reference(b, reinterpret_cast<const Byte *>(key.data()), key.size());
    }
    return Status::Ok;
}

static Status bib_command(Bibtex &b, uint8_t cmd, HashPointer &cur_macro) {
    GlobalBuffer &g = b.buffers;
    ValueCtx v{false, cmd, true, 0, cur_macro, 0};
    // Nothing after the word is skipped as a block, so an "@" inside the commented text starts the
    // next item.
    if (cmd == BIB_COMMENT) return Status::Ok;
    if (!eat_bib_white_space(b)) return eat_bib_print(b, false);
    Byte open = g.line()[g.cursor];
    if (open != '{' && open != '(') return bib_one_of_two_print(b, '{', '(', false);
    Byte close = open == '{' ? '}' : ')';
    v.right_outer = close;
    ++g.cursor;
    if (!eat_bib_white_space(b)) return eat_bib_print(b, false);
    if (cmd == BIB_STRING) {
        // Only '=' or white space may follow the name directly.
        ScanResult r = scan_identifier(g, '=', '=', '=');
        if (r != WhiteAdjacent && r != SpecifiedCharAdjacent) {
            BIB_TRY(bib_id_print(b, r));
            write_logs(b, "a string name");
            return bib_err_print(b, false);
        }
        size_t len = g.cursor - g.token_start;
        lower_case(g.line(), g.token_start, len);
        BIB_TRY(pool_room(b, len));
        LookupResult m = b.hash.lookup_insert(g.line() + g.token_start, len, K_Macro, b.pool);
        // The macro starts out standing for its own name, so that is its text if the definition
        // breaks off before a value is stored. A redefinition drops the old text here as well.
        b.hash.at(m.loc).macro = b.hash.at(m.loc).text;
        cur_macro = m.loc;
        v.cur_macro = m.loc;
        if (!eat_bib_white_space(b)) return eat_bib_print(b, false);
        if (g.line()[g.cursor] != '=') return bib_equals_sign_print(b, false);
        ++g.cursor;
        if (!eat_bib_white_space(b)) return eat_bib_print(b, false);
    }
    bool ok;
    BIB_TRY(scan_and_store_the_field_value_and_eat_white(b, v, ok));
    // The reader has already reported the problem, so the item is simply left.
    if (!ok) return Status::Ok;
    if (g.line()[g.cursor] != close) {
        write_logs(b, "Missing \"");
        char c = char(close);
        write_logs(b, std::string_view(&c, 1));
        write_logs(b, cmd == BIB_PREAMBLE ? "\" in preamble command" : "\" in string command");
        return bib_err_print(b, false);
    }
    ++g.cursor;
    return Status::Ok;
}

static Status bib_entry(Bibtex &b, HashPointer &field_loc) {
    GlobalBuffer &g = b.buffers;
    CiteInfo &c = b.cites;
    HashData &h = b.hash;
    // Looked up before any further scanning, which would move the token bounds off the type name.
    LookupResult type = h.lookup(g.line() + g.token_start, g.cursor - g.token_start, K_BstFn, b.pool);
    // Only functions of the wizard-defined class count as entry types, so a built-in name or a
    // field name used as a type is treated as undefined.
    bool type_exists = type.found && h.at(type.loc).fn_class == FN_WIZARD;

    if (!eat_bib_white_space(b)) return eat_bib_print(b, true);
    Byte open = g.line()[g.cursor];
    if (open != '{' && open != '(') return bib_one_of_two_print(b, '{', '(', true);
    Byte close = open == '{' ? '}' : ')';
    ++g.cursor;
    if (!eat_bib_white_space(b)) return eat_bib_print(b, true);
    // Within parentheses a '}' may be part of the key. Within braces it ends the key, so an entry
    // such as @book{key} without fields is accepted.
    Scan key_scan{close == ')' ? "," : ",}", -1, Space};
    // The result is not needed: a key may also run to the end of the line, and the cursor then
    // marks its end.
    scan_till(g, key_scan, g.line_end);
    // Saved as offsets, because later scans overwrite the token bounds and the warning about the
    // type needs the key again.
    size_t kstart = g.token_start, klen = g.cursor - g.token_start;
    std::memcpy(g.value() + kstart, g.line() + kstart, klen);
    lower_case(g.value(), kstart, klen);
    // The key may be stored as written and in lower case.
    BIB_TRY(pool_room(b, 2 * klen));

    // With the whole database cited, unknown keys are added. Otherwise a key is only looked up,
    // and one that is missing belongs to an entry nobody asked for.
    LookupResult lc = b.cite_all ? h.lookup_insert(g.value() + kstart, klen, K_LcCite, b.pool)
                                 : h.lookup(g.value() + kstart, klen, K_LcCite, b.pool);
    bool store = true;
    if (lc.found) {
        c.entry_cite = h.at(h.at(lc.loc).lc_cite).cite;
        bool first_time = false;
        // Covers keys cited by name after the star. With "\citation{a,*,b}" the mark is 1 and b
        // has number 1, so b falls in this range and a does not.
        if (b.cite_all && c.star_mark <= c.entry_cite && c.entry_cite < c.old_cite_count) {
            if (!c.found[c.entry_cite]) {
                // For these keys the slot holds the string number of the cited key and not a
                // count.
                StrNumber saved = StrNumber(c.xref_counts[c.entry_cite]);
                if (!b.pool.is_valid(saved)) return print_a_pool_str(b, saved);
                std::string_view key = b.pool.get_str(saved);
                while (key.size() >= g.buf_len) BIB_TRY(grow_buffers(b));
                std::memcpy(g.value(), key.data(), key.size());
                lower_case(g.value(), 0, key.size());
                LookupResult x = h.lookup(g.value(), key.size(), K_LcCite, b.pool);
                if (!x.found) return cite_key_disappeared_confusion(b);
                // The entry counts as new only when the saved key, in lower case, is this entry's
                // own.
                if (x.loc == lc.loc) first_time = true;
            }
        } else if (c.entry_types[c.entry_cite] == 0) {
            first_time = true;
            // The key is known only from a cross-reference, so the entry's own spelling takes
            // over. After crossref = {knuth}, an entry keyed Knuth changes the stored key to
            // "Knuth" and keeps its number.
            if (!b.cite_all && c.entry_cite >= c.old_cite_count) {
                LookupResult cite = h.lookup_insert(g.line() + kstart, klen, K_Cite, b.pool);
                if (!cite.found) {
                    h.at(lc.loc).lc_cite = cite.loc;
                    h.at(cite.loc).cite = c.entry_cite;
                    c.keys[c.entry_cite] = h.at(cite.loc).text;
                }
            }
        }
        if (!first_time) {
            // An entry that was read before has had its type set, so 0 here contradicts the
            // finding that it is a repeat.
            if (c.entry_types[c.entry_cite] == 0) {
                write_logs(b, "The cite list is messed up");
                return this_cant_happen(b);
            }
            write_logs(b, "Repeated entry");
            return bib_err_print(b, true);
        }
        if (b.cite_all && c.entry_cite >= c.star_mark) {
            // Marks the old slot as met, then gives the entry the next free number, so entries
            // from the star on follow database order.
            c.found[c.entry_cite] = 1;
            c.entry_cite = c.cite_cursor;
            BIB_TRY(add_database_cite(b, c.cite_cursor, h.at(lc.loc).lc_cite, lc.loc, c.cite_cursor));
        }
    } else if (b.cite_all) {
        LookupResult cite = h.lookup_insert(g.line() + kstart, klen, K_Cite, b.pool);
        if (cite.found) return hash_cite_confusion(b);
        c.entry_cite = c.cite_cursor;
        BIB_TRY(add_database_cite(b, c.cite_cursor, cite.loc, lc.loc, c.cite_cursor));
    } else {
        // An entry that is not wanted is still parsed to its end, with its fields checked but not
        // stored.
        store = false;
    }

    if (store) {
        if (type_exists) {
            c.entry_types[c.entry_cite] = int64_t(type.loc);
        } else {
            c.entry_types[c.entry_cite] = UNDEFINED_TYPE;
            write_logs(b, "Warning--entry type for \"");
            // print_a_token prints what lies between token_start and cursor, so both point at the
            // key for a moment. They must be put back, or parsing would resume at the wrong place.
            size_t save = g.token_start, save_cursor = g.cursor;
            g.token_start = kstart;
            g.cursor = kstart + klen;
            print_a_token(b);
            g.token_start = save;
            g.cursor = save_cursor;
            write_logs(b, "\" isn't style-file defined\n");
            BIB_TRY(bib_warn_print(b));
        }
    }

    if (!eat_bib_white_space(b)) return eat_bib_print(b, true);
    for (;;) {
        Byte x = g.line()[g.cursor];
        if (x == close) {
            ++g.cursor;
            return Status::Ok;
        }
        if (x != ',') return bib_one_of_two_print(b, ',', close, true);
        ++g.cursor;
        if (!eat_bib_white_space(b)) return eat_bib_print(b, true);
        // A comma may follow the last field, as in "year = 1990, }".
        if (g.line()[g.cursor] == close) {
            ++g.cursor;
            return Status::Ok;
        }
        ScanResult r = scan_identifier(g, '=', '=', '=');
        if (r != WhiteAdjacent && r != SpecifiedCharAdjacent) {
            BIB_TRY(bib_id_print(b, r));
            write_logs(b, "a field name");
            return bib_err_print(b, true);
        }
        // A field is kept only if its entry is kept and the style declares the field; otherwise
        // its value is read and dropped without a message.
        bool store_field = false;
        if (store) {
            size_t len = g.cursor - g.token_start;
            lower_case(g.line(), g.token_start, len);
            LookupResult f = h.lookup(g.line() + g.token_start, len, K_BstFn, b.pool);
            if (f.found && h.at(f.loc).fn_class == FN_FIELD) {
                store_field = true;
                field_loc = f.loc;
            }
        }
        if (!eat_bib_white_space(b)) return eat_bib_print(b, true);
        if (g.line()[g.cursor] != '=') return bib_equals_sign_print(b, true);
        ++g.cursor;
        if (!eat_bib_white_space(b)) return eat_bib_print(b, true);
        ValueCtx v{true, 0, store_field, close, 0, field_loc};
        bool ok;
        BIB_TRY(scan_and_store_the_field_value_and_eat_white(b, v, ok));
        if (!ok) return Status::Ok;
    }
}

Status get_bib_command_or_entry_and_process(Bibtex &b, HashPointer &cur_macro_loc, HashPointer &field_name_loc) {
    GlobalBuffer &g = b.buffers;
    static const Scan at{"@", -1, -1};
    // Text between items is passed over without a message, and running out of file here is a
    // normal end, unlike within an item.
    while (!scan_till(g, at, g.line_end)) {
        File &f = cur_bib(b);
        if (!input_ln(b, f.input)) return Status::Ok;
        ++f.line;
        g.cursor = 0;
    }
    if (g.line()[g.cursor] != '@') {
        write_logs(b, "An \"@\" disappeared");
        return this_cant_happen(b);
    }
    ++g.cursor;
    if (!eat_bib_white_space(b)) return eat_bib_print(b, true);
    ScanResult r = scan_identifier(g, '{', '(', '(');
    if (r != WhiteAdjacent && r != SpecifiedCharAdjacent) {
        BIB_TRY(bib_id_print(b, r));
        write_logs(b, "an entry type");
        return bib_err_print(b, true);
    }
    // Lowered in place, so @Book and @BOOK name the same type.
    lower_case(g.line(), g.token_start, g.cursor - g.token_start);
    LookupResult cmd = b.hash.lookup(g.line() + g.token_start, g.cursor - g.token_start, K_BibCommand, b.pool);
    // Commands are tested first, so a style cannot use one of their names as an entry type.
    if (cmd.found) return bib_command(b, b.hash.at(cmd.loc).command, cur_macro_loc);
    return bib_entry(b, field_name_loc);
}

}  // namespace orvanite::bibtex
