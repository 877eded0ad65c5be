// Name lists: num.names$ counts the names of an author or editor list joined
// by "and"; format.name$ picks one name, splits it into First, von, Last and
// Jr tokens and writes it under a format string such as "{ff~}{vv~}{ll}{, jj}".
#include "bibtex_internal.hpp"

namespace orvanite::bibtex {

namespace {

// Working state of one num.names$ or format.name$ call.
struct NameScan {
    Bibtex &b;
    StrNumber names_str;  // for messages
    // Refers to the caller's copy of the list, which must stay unchanged while the scan holds
    // positions into it.
    const std::string &text;
    // Brace depth, shared by the name scan, the tokenizer and the text count of format.name$, each
    // of which starts from what the one before left.
    int64_t depth = 0;
    Repeats unbalanced{false};
};

// The status of brace_warning is dropped here, so both built-ins look for history 3 before they
// push their result.
void unbalanced_names(NameScan &ns) { brace_warning(ns.b, ns.names_str, ns.unbalanced); }

// Moves `pos` to the end of the current name: onto the white space after an
// "and" at brace depth 0, or to the end of the text.
void name_scan_for_and(NameScan &ns, size_t &pos) {
    const std::string &t = ns.text;
    size_t end = t.size();
    // Starts false, so an "and" at the very beginning of the text belongs to the first name and
    // separates nothing.
    bool preceding_white = false;
    while (pos < end) {
        Byte c = Byte(t[pos]);
        if (c == 'a' || c == 'A') {
            ++pos;
            // `pos` is already past the "a", and `pos + 3 <= end` ensures that the "n", the "d"
            // and the white space exist. In "Ann and Bob" the "a" at 4 matches and `pos` ends at
            // 7, the space before "Bob". The next scan starts on that space, so in "A and and B"
            // the second "and" matches too and the middle name is empty.
            if (preceding_white && pos + 3 <= end && (t[pos] == 'n' || t[pos] == 'N') &&
                (t[pos + 1] == 'd' || t[pos + 1] == 'D') && is_space(Byte(t[pos + 2]))) {
                pos += 2;
                return;
            }
            preceding_white = false;
        } else if (c == '{') {
            ++ns.depth;
            ++pos;
            // A braced group is passed over in one go, so an "and" inside it does not separate
            // names: "{Barnes and Noble}" is one name.
            while (ns.depth > 0 && pos < end) {
                if (t[pos] == '}') --ns.depth;
                else if (t[pos] == '{') ++ns.depth;
                ++pos;
            }
            preceding_white = false;
        } else if (c == '}') {
            if (ns.depth > 0) --ns.depth;
            else unbalanced_names(ns);
            ++pos;
            preceding_white = false;
        } else {
            preceding_white = is_space(c);
            ++pos;
        }
    }
    // Depth is still above 0 only when the text ended inside an open group.
    if (ns.depth > 0) unbalanced_names(ns);
}

}  // namespace

// Pops one string and pushes the number of names. A literal of the wrong type is reported and
// answered with 0, so the style still finds one result on the stack.
Status builtin_num_names(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_String) {
        BIB_TRY(print_wrong_stk_lit(b, v, L_String));
        push_stack(b, ExecVal::integer(0));
        return Status::Ok;
    }
    BIB_TRY(copy_str(b, v.str(), b.names_text));
    NameScan ns{b, v.str(), b.names_text};
    size_t pos = 0;
    int64_t count = 0;
    // Each scan that starts before the end counts one name: "" gives 0, "A and B" gives 2. "A and
    // " also gives 2, because the space after "and" is left over for another scan.
    while (pos < b.names_text.size()) {
        ns.depth = 0;
        name_scan_for_and(ns, pos);
        ++count;
    }
    end_repeats(b, ns.unbalanced);
    if (b.history == 3) return Status::Fatal;
    push_stack(b, ExecVal::integer(count));
    return Status::Ok;
}

// Whether the token [start, end) of the token bytes starts in lower case.
static bool von_token(Bibtex &b, size_t start, size_t end) {
    // The first ASCII letter outside braces decides. A plain braced group is skipped, so
    // "{de}Gaulle" is judged by its "G" and is not a von token; a token without any deciding
    // letter is not one either.
    const std::string &s = b.tok_bytes;
    int depth = 0;
    size_t p = start;
    while (p < end) {
        Byte c = Byte(s[p]);
        if (c >= 'A' && c <= 'Z') return false;
        if (c >= 'a' && c <= 'z') return true;
        if (c == '{') {
            ++depth;
            ++p;
            // A group that opens with a backslash is a special character and does take part in the
            // decision, provided at least two more bytes follow the backslash.
            if (p + 2 < end && s[p] == '\\') {
                ++p;
                size_t name = p;
                while (p < end && CHAR_CLASS[Byte(s[p])] == Letter) ++p;
                int code = control_seq_code(b, reinterpret_cast<const Byte *>(s.data()) + name, p - name);
                // A control sequence that is itself a letter decides by its own case: the five
                // listed are capitals, and the other known ones count as lower case.
                if (code >= 0) {
                    switch (code) {
                    case CS_OE:
                    case CS_AE:
                    case CS_AA:
                    case CS_O:
                    case CS_L: return false;
                    default: return true;
                    }
                }
                // For other control sequences, such as accents, the first letter after the command
                // decides. If the group holds none, the token is not von, whatever follows the
                // group.
                while (p < end && depth > 0) {
                    Byte d = Byte(s[p]);
                    if (d >= 'A' && d <= 'Z') return false;
                    if (d >= 'a' && d <= 'z') return true;
                    if (d == '}') --depth;
                    else if (d == '{') ++depth;
                    ++p;
                }
                return false;
            }
            while (depth > 0 && p < end) {
                if (s[p] == '}') --depth;
                else if (s[p] == '{') ++depth;
                ++p;
            }
        } else {
            ++p;
        }
    }
    return false;
}

static Status illegal_letter_print(Bibtex &b, StrNumber fmt_str, Repeats &r) {
    return report_string(b, r, "The format string \"", fmt_str, "\" has an illegal brace-level-1 letter");
}

namespace {

// Half-open ranges of token numbers. Last has no start of its own because it begins where von
// ends: First is [first_start, first_end), von [von_start, von_end), Last [von_end, last_end) and
// Jr [last_end, jr_end).
struct NameParts {
    int64_t first_start = 0, first_end = 0, von_start = 0, von_end = 0, last_end = 0, jr_end = 0;
};

// Reads the start of token k + 1 as the end of token k, so it relies on the closing entry the
// tokenizer adds to `tok_starts`.
bool tok_is_von(Bibtex &b, int64_t k) { return von_token(b, b.tok_starts[size_t(k)], b.tok_starts[size_t(k) + 1]); }

// Walks back from the end to the last lower-case token, always leaving the final token to Last.
// For "Ludwig van der Berg", with von_start 1 and last_end 4, von_end starts at 3, token 2 "der"
// is lower case, and so von is "van der" and Last "Berg". std::max covers an empty part, where
// last_end - 1 would be -1.
void von_name_ends_and_last_name_starts_stuff(Bibtex &b, NameParts &p) {
    p.von_end = std::max(p.last_end - 1, p.von_start);
    while (p.von_end > p.von_start) {
        if (tok_is_von(b, p.von_end - 1)) return;
        --p.von_end;
    }
}

// Where the last count of enough_text_chars began and ended. The output
// only grows while one group of the format is written, so a count that
// reached enough from the same place and depth is still good: without it a
// long special character at a group's start would be counted again for
// every name token after it.
struct TextCount {
    // SIZE_MAX stands for no count kept yet, as no group starts there.
    size_t from = SIZE_MAX;
    int64_t start_depth = 0, end_depth = 0;
    size_t end = 0;
};

// Counts the text characters written since `from`, up to `enough`.
bool enough_text_chars(Bibtex &b, size_t from, int64_t &depth, int64_t enough, TextCount &last) {
    const std::string &o = b.name_out;
    // A kept count also has to hand on the depth it ended at, because `depth` is the caller's
    // running value and a fresh count would have moved it. The test against the size rejects a
    // count that reached beyond the present output.
    if (last.from == from && last.start_depth == depth && last.end <= o.size()) {
        depth = last.end_depth;
        return true;
    }
    const int64_t start_depth = depth;
    size_t y = from;
    int64_t count = 0;
    while (y < o.size() && count < enough) {
        ++y;
        if (o[y - 1] == '{') {
            ++depth;
            // A special character counts as one in total, however long it is, while an ordinary
            // brace counts as one like any other byte. With `enough` 3, "{\'E}c" counts 2 and
            // fails, and "van" counts 3 and passes.
            if (depth == 1 && y < o.size() && o[y] == '\\') {
                ++y;
                while (y < o.size() && depth > 0) {
                    if (o[y] == '}') --depth;
                    else if (o[y] == '{') ++depth;
                    ++y;
                }
            }
        } else if (o[y - 1] == '}') {
            --depth;
        }
        ++count;
    }
    // A failed count is not kept, since the output may yet grow enough for the same question to
    // succeed.
    if (count < enough) return false;
    last = {from, start_depth, depth, y};
    return true;
}

}  // namespace

// Takes the format from the top of the stack, then the number, then the list. The name is cut out,
// split into tokens, divided into parts and written group by group: "Ludwig van Beethoven" under
// "{ff~}{vv~}{ll}{, jj}" has First "Ludwig", von "van", Last "Beethoven" and no Jr, and comes out
// as "Ludwig van Beethoven".
Status builtin_format_name(Bibtex &b) {
    ExecVal fmt_v, n_v, names_v;
    BIB_TRY(pop_stack(b, fmt_v));
    BIB_TRY(pop_stack(b, n_v));
    BIB_TRY(pop_stack(b, names_v));
    // All three literals are popped before any is judged. Only the first wrong one is reported,
    // and an empty string takes the place of the result.
    if (fmt_v.kind != L_String || n_v.kind != L_Integer || names_v.kind != L_String) {
        if (fmt_v.kind != L_String) BIB_TRY(print_wrong_stk_lit(b, fmt_v, L_String));
        else if (n_v.kind != L_Integer) BIB_TRY(print_wrong_stk_lit(b, n_v, L_Integer));
        else BIB_TRY(print_wrong_stk_lit(b, names_v, L_String));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    const int64_t n = n_v.v;
    const StrNumber names_str = names_v.str(), fmt_str = fmt_v.str();
    BIB_TRY(copy_str(b, names_str, b.names_text));
    BIB_TRY(copy_str(b, fmt_str, b.fmt_text));
    // Reports a long name or format could give once per byte.
    Repeats trailing_comma{true}, too_many_commas{true}, unbalanced_name{true}, unbalanced_format{false},
        illegal_letter{true};
    TextCount text_count;
    const std::string &t = b.names_text;
    NameScan ns{b, names_str, t};
    const std::string n_text = std::to_string(n);

    // Pick name n.
    size_t pos = 0, name_start = 0;
    // A number below 1 picks an empty name without a report.
    if (n >= 1) {
        int64_t count = 0;
        while (count < n && pos < t.size()) {
            ++count;
            name_start = pos;
            name_scan_for_and(ns, pos);
        }
        // A scan that stops before the end stands on the white space after "and"; four back is the
        // white space before it. For "Ann and Bob" 7 becomes 3 and the name is [0, 3), "Ann". The
        // last name ends at the end of the text and needs no step back.
        if (pos < t.size()) pos -= 4;
        // Asking for too many names is an error but does not end the call: the last name found is
        // formatted instead, so number 5 of a list of two gives the second name.
        if (count < n) {
            if (n == 1) write_logs(b, "There is no name in \"");
            else write_logs(b, "There aren't " + n_text + " names in \"");
            BIB_TRY(print_a_pool_str(b, names_str));
            write_logs(b, "\"");
            BIB_TRY(bst_ex_warn_print(b));
        }
    } else {
        name_start = pos = 0;
    }
    size_t name_end = n >= 1 ? pos : 0;

    // Trim trailing junk.
    while (name_end > name_start) {
        Byte c = Byte(t[name_end - 1]);
        // White space, hyphens and ties at the end go silently, whereas each comma is an error.
        // Trimming goes on past it, so "Smith, " becomes "Smith".
        if (is_space(c) || c == '-' || c == '~') {
            --name_end;
        } else if (c == ',') {
            BIB_TRY(
                report_string(b, trailing_comma, "Name " + n_text + " in \"", names_str, "\" has a comma at the end"));
            --name_end;
        } else {
            break;
        }
    }

    // Tokenize.
    std::string &tok = b.tok_bytes;
    std::vector<size_t> &starts = b.tok_starts;
    std::vector<Byte> &seps = b.tok_seps;
    // Room for the worst case is taken before the loop: no more token bytes or tokens than the
    // name has bytes, plus the closing entry in `starts`. The loop can then append without asking
    // again.
    BIB_TRY(reserve(b, tok, name_end - name_start));
    BIB_TRY(reserve(b, starts, name_end - name_start + 1));
    BIB_TRY(reserve(b, seps, name_end - name_start + 2));
    tok.clear();
    starts.clear();
    // `seps[k]` is the separator standing before token k, or 0 where there is none.
    seps.assign(name_end - name_start + 2, 0);
    int64_t commas = 0, comma1 = 0, comma2 = 0;
    bool starting = true;
    size_t x = name_start;
    while (x < name_end) {
        Byte c = Byte(t[x]);
        if (c == ',') {
            // A third comma and those after it are reported and not recorded, but they still end
            // the token.
            if (commas == 2) {
                BIB_TRY(
                    report_string(b, too_many_commas, "Too many commas in name " + n_text + " of \"", names_str, "\""));
            } else {
                // Each comma is stored as the number of tokens before it, which is also the index
                // of the first token after it: "Smith, Jr, John" gives comma1 = 1 and comma2 = 2.
                // The comma replaces a space already noted in the same place, as in "Smith ,
                // John".
                ++commas;
                (commas == 1 ? comma1 : comma2) = int64_t(starts.size());
                seps[starts.size()] = ',';
            }
            ++x;
            starting = true;
        } else if (c == '{') {
            ++ns.depth;
            if (starting) starts.push_back(tok.size());
            tok.push_back(char(c));
            ++x;
            // The whole group joins the current token, so spaces, commas and hyphens inside braces
            // do not split it.
            while (ns.depth > 0 && x < name_end) {
                if (t[x] == '}') --ns.depth;
                else if (t[x] == '{') ++ns.depth;
                tok.push_back(t[x]);
                ++x;
            }
            starting = false;
        } else if (c == '}') {
            // An unmatched closing brace is not copied but can still open a token, which stays
            // empty if a separator follows.
            if (starting) starts.push_back(tok.size());
            BIB_TRY(
                report_string(b, unbalanced_name, "Name " + n_text + " of \"", names_str, "\" isn't brace balanced"));
            ++x;
            starting = false;
        } else if (is_space(c)) {
            // Only the first separator after a token is noted, since `starting` is already true
            // for the rest of the run: "Jean - Paul" keeps the space, not the hyphen.
            if (!starting) seps[starts.size()] = ' ';
            ++x;
            starting = true;
        } else if (c == '-' || c == '~') {
            if (!starting) seps[starts.size()] = c;
            ++x;
            starting = true;
        } else {
            if (starting) starts.push_back(tok.size());
            tok.push_back(char(c));
            ++x;
            starting = false;
        }
    }
    const int64_t T = int64_t(starts.size());
    // Closing entry, not counted in T: token k is the bytes from starts[k] up to starts[k + 1],
    // the last token included.
    starts.push_back(tok.size());

    // Find the parts.
    NameParts p;
    if (commas == 0) {
        p.first_start = 0;
        p.last_end = T;
        p.jr_end = T;
        p.von_start = 0;
        bool found = false;
        // Without commas the order is First von Last. The first lower-case token starts von, and
        // the final token is not examined because it must remain for Last: in "Ludwig van
        // Beethoven" von_start stops at 1.
        while (p.von_start < p.last_end - 1) {
            if (tok_is_von(b, p.von_start)) {
                von_name_ends_and_last_name_starts_stuff(b, p);
                found = true;
                break;
            }
            ++p.von_start;
        }
        // With no von token, Last is the final token together with those joined to it by hyphens.
        // In "Jean Dupont-Moretti" von_start goes from 2 back to 1, because seps[2] is a hyphen
        // and seps[1] a space, so Last is "Dupont-Moretti".
        if (!found) {
            while (p.von_start > 0 && seps[size_t(p.von_start)] == '-') --p.von_start;
            p.von_end = p.von_start;
        }
        p.first_end = p.von_start;
    } else {
        // With commas, von and Last stand before the first one and First after the last one
        // recorded. "van Gogh, Vincent" has comma1 = 2, giving von [0, 1), Last [1, 2) and First
        // [2, 3). With a single comma jr_end equals last_end, so Jr is empty.
        p.von_start = 0;
        p.last_end = comma1;
        p.jr_end = commas == 1 ? comma1 : comma2;
        p.first_start = p.jr_end;
        p.first_end = T;
        von_name_ends_and_last_name_starts_stuff(b, p);
    }

    // Format.
    const std::string &f = b.fmt_text;
    std::string &out = b.name_out;
    out.clear();
    int64_t sp_depth = 0;
    size_t sp = 0, sp_end = f.size();
    while (sp < sp_end) {
        Byte c = Byte(f[sp]);
        if (c == '}') {
            BIB_TRY(brace_warning(b, fmt_str, unbalanced_format));
            ++sp;
            continue;
        }
        // Bytes outside any group are copied as they are, whatever parts the name has.
        if (c != '{') {
            out.push_back(char(c));
            ++sp;
            continue;
        }
        ++sp_depth;
        ++sp;
        size_t group = sp;
        // Each group is read twice. This first pass finds its end, the part its letter names and
        // whether it is to be written; the second pass starts again at `group` and writes.
        bool alpha_found = false, double_letter = false, end_of_group = false, to_be_written = true;
        int64_t cur_token = 0, last_token = 0;
        while (!end_of_group && sp < sp_end) {
            Byte d = Byte(f[sp]);
            if (CHAR_CLASS[d] == Letter) {
                ++sp;
                // Only one letter, single or doubled, may stand directly inside a group; another
                // one is reported and suppresses the whole group.
                if (alpha_found) {
                    BIB_TRY(illegal_letter_print(b, fmt_str, illegal_letter));
                    to_be_written = false;
                } else {
                    Byte lower = lower_ascii(d);
                    bool known = true;
                    switch (lower) {
                    case 'f':
                        cur_token = p.first_start;
                        last_token = p.first_end;
                        break;
                    case 'v':
                        cur_token = p.von_start;
                        last_token = p.von_end;
                        break;
                    case 'l':
                        cur_token = p.von_end;
                        last_token = p.last_end;
                        break;
                    case 'j':
                        cur_token = p.last_end;
                        last_token = p.jr_end;
                        break;
                    default: known = false; break;
                    }
                    if (!known) {
                        BIB_TRY(illegal_letter_print(b, fmt_str, illegal_letter));
                        to_be_written = false;
                    } else {
                        // An empty part suppresses the group together with its punctuation, so "{,
                        // jj}" leaves no comma behind for a name without Jr.
                        if (cur_token == last_token) to_be_written = false;
                        // A doubled letter asks for whole tokens, a single one for their initials.
                        // The case of either letter does not matter.
                        if (sp < sp_end && lower_ascii(Byte(f[sp])) == lower) double_letter = true;
                        if (double_letter) ++sp;
                    }
                }
                alpha_found = true;
            } else if (d == '}') {
                --sp_depth;
                ++sp;
                end_of_group = true;
            } else if (d == '{') {
                ++sp_depth;
                ++sp;
                // Nested braces are skipped here, so letters in them are plain text and do not
                // choose a part.
                while (sp_depth > 1 && sp < sp_end) {
                    if (f[sp] == '}') --sp_depth;
                    else if (f[sp] == '{') ++sp_depth;
                    ++sp;
                }
            } else {
                ++sp;
            }
        }
        // A group the format never closes is not written, whereas a closed one without any letter
        // is written as plain text: "{.}" gives ".".
        if (!(end_of_group && to_be_written)) continue;

        // Write the group. Its own bytes are written once; the tokens are
        // asked room for one by one.
        BIB_TRY(reserve(b, out, out.size() + (sp - group)));
        // Start of this group's output, from which the three text characters that decide between
        // tie and space are counted.
        size_t group_out = out.size();
        sp = group;
        sp_depth = 1;
        while (sp_depth > 0 && sp < sp_end) {
            Byte d = Byte(f[sp]);
            if (CHAR_CLASS[d] == Letter && sp_depth == 1) {
                ++sp;
                if (double_letter) ++sp;
                bool use_default = true;
                size_t inter_start = 0, inter_end = sp;
                // Braces right after the letter hold the text to put between tokens instead of the
                // default, as the single space in "{vv{ }}" does. The range [inter_start,
                // inter_end) leaves out both outer braces.
                if (sp < sp_end && f[sp] == '{') {
                    use_default = false;
                    ++sp_depth;
                    ++sp;
                    inter_start = sp;
                    while (sp_depth > 1 && sp < sp_end) {
                        if (f[sp] == '}') --sp_depth;
                        else if (f[sp] == '{') ++sp_depth;
                        ++sp;
                    }
                    inter_end = sp - 1;
                }
                while (cur_token < last_token) {
                    size_t ts = starts[size_t(cur_token)], te = starts[size_t(cur_token) + 1];
                    // The 2 covers the largest default separator, a period and one more byte; an
                    // initial takes no more than the bytes of its token.
                    BIB_TRY(reserve(b, out, out.size() + (te - ts) + (use_default ? 2 : inter_end - inter_start)));
                    if (double_letter) {
                        out.append(tok, ts, te - ts);
                    } else {
                        for (size_t q = ts; q < te; ++q) {
                            Byte e = Byte(tok[q]);
                            // The initial is the first letter of the token, plain braces being
                            // passed over, so "{Ab}" gives "A". A special character that comes
                            // first is copied whole up to its closing brace: "{\'E}cole" gives
                            // "{\'E}".
                            if (CHAR_CLASS[e] == Letter) {
                                out.push_back(char(e));
                                break;
                            }
                            if (e == '{' && q + 1 < te && tok[q + 1] == '\\') {
                                out.push_back('{');
                                out.push_back('\\');
                                q += 2;
                                int64_t nm = 1;
                                while (q < te && nm > 0) {
                                    if (tok[q] == '}') --nm;
                                    else if (tok[q] == '{') ++nm;
                                    out.push_back(tok[q]);
                                    ++q;
                                }
                                break;
                            }
                        }
                    }
                    ++cur_token;
                    // Separators go only between tokens. The period after the last initial has to
                    // come from the format: "{f.}" turns "Jean-Paul" into "J", ".", "-" and "P"
                    // here, and the format's own period completes "J.-P.".
                    if (cur_token < last_token) {
                        if (use_default) {
                            if (!double_letter) out.push_back('.');
                            // Separator before the token to come, as `cur_token` has already moved
                            // on. A hyphen or tie of the name is kept; otherwise a tie goes before
                            // the last token, or while the group has fewer than three text
                            // characters, and a space elsewhere. First names "Per Brinch Erik"
                            // under "{ff}" give "Per Brinch~Erik".
                            Byte sep = seps[size_t(cur_token)];
                            if (sep == '-' || sep == '~') out.push_back(char(sep));
                            else if (cur_token == last_token - 1 ||
                                     !enough_text_chars(b, group_out, ns.depth, 3, text_count))
                                out.push_back('~');
                            else out.push_back(' ');
                        } else {
                            out.append(f, inter_start, inter_end - inter_start);
                        }
                    }
                }
                if (!use_default) sp = inter_end + 1;
            } else if (d == '}') {
                --sp_depth;
                ++sp;
                // The brace that closes the group itself is not written; those of nested groups
                // are.
                if (sp_depth > 0) out.push_back('}');
            } else if (d == '{') {
                ++sp_depth;
                ++sp;
                out.push_back('{');
            } else {
                out.push_back(char(d));
                ++sp;
            }
        }
        // A tie at the end of a group is only a suggestion. After at least three text characters
        // it becomes a space, so "{vv~}" gives "van " but "de~". The tie is removed first so that
        // it does not count itself. Two ties in the format leave one that stays.
        if (!out.empty() && out.back() == '~') {
            out.pop_back();
            if (out.empty()) {
                out.push_back('~');
            } else if (out.back() == '~') {
                // a double tie keeps one
            } else if (!enough_text_chars(b, group_out, ns.depth, 3, text_count)) {
                out.push_back('~');
            } else {
                out.push_back(' ');
            }
        }
    }
    for (const Repeats *r :
         {&ns.unbalanced, &trailing_comma, &too_many_commas, &unbalanced_name, &unbalanced_format, &illegal_letter})
        end_repeats(b, *r);
    Repeats open{false};
    // Depth above 0 here means that the format ended inside a group, which is reported once as a
    // warning.
    if (sp_depth > 0) BIB_TRY(brace_warning(b, fmt_str, open));
    // Catches a job stopped during the name scan or by the closing repeat notes, neither of which
    // hands back a status.
    if (b.history == 3) return Status::Fatal;
    return push_new_string(b, out);
}

}  // namespace orvanite::bibtex
