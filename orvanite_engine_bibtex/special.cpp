// Built-ins that treat text the way TeX shows it: change.case$ (case changes
// outside protecting braces), purify$ (letters, digits and spaces only) and
// width$ (printed width from a fixed table). All three understand special
// characters: a brace group at depth 0 that starts with a backslash, such as
// {\"o} or {\ss}.
#include "bibtex_internal.hpp"

namespace orvanite::bibtex {

// Takes the name without its backslash and returns -1 when it is not in the table; callers also
// pass the empty name that an accent such as \' leaves.
int control_seq_code(Bibtex &b, const Byte *name, size_t len) {
    LookupResult r = b.hash.lookup(name, len, K_ControlSeq, b.pool);
    return r.found ? b.hash.at(r.loc).command : -1;
}

// BadConversion has two uses: it marks an illegal conversion string, and it makes append_converted
// copy bytes unchanged.
enum Conversion { TitleLowers, AllLowers, AllUppers, BadConversion };

// Appends t[from, to) to `out`, converted.
static void append_converted(std::string &out, std::string_view t, size_t from, size_t to, Conversion conv) {
    for (size_t i = from; i < to; ++i) {
        Byte c = Byte(t[i]);
        if (conv == AllUppers) c = upper_ascii(c);
        else if (conv == TitleLowers || conv == AllLowers) c = lower_ascii(c);
        out.push_back(char(c));
    }
}

Status builtin_change_case(Bibtex &b) {
    ExecVal conv_v, text_v;
    // The conversion string was pushed last, so it comes off the stack before the text.
    BIB_TRY(pop_stack(b, conv_v));
    BIB_TRY(pop_stack(b, text_v));
    if (conv_v.kind != L_String || text_v.kind != L_String) {
        // One report is made even if both literals are wrong, the conversion's first. The empty
        // string then stands in for the result, so the style finds the one value it expects on the
        // stack.
        BIB_TRY(print_wrong_stk_lit(b, conv_v.kind != L_String ? conv_v : text_v, L_String));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    std::string_view cs = b.pool.get_str(conv_v.str());
    Conversion conv = BadConversion;
    if (cs.size() == 1) {
        switch (cs[0]) {
        case 't':
        case 'T': conv = TitleLowers; break;
        case 'l':
        case 'L': conv = AllLowers; break;
        case 'u':
        case 'U': conv = AllUppers; break;
        default: break;
        }
    }
    // An illegal conversion only warns. The loop below still runs with BadConversion, so the text
    // comes out unchanged and its braces are still checked.
    if (conv == BadConversion) {
        BIB_TRY(print_a_pool_str(b, conv_v.str()));
        write_logs(b, " is an illegal case-conversion string");
        BIB_TRY(bst_ex_warn_print(b));
    }
    // The text is read where it lies (a released temporary keeps its bytes
    // until the next string) and the result built apart: it is never longer.
    std::string_view t = b.pool.get_str(text_v.str());
    std::string &out = b.scratch;
    BIB_TRY(reserve(b, out, t.size()));
    out.clear();
    Repeats unbalanced{false};
    int64_t depth = 0;
    // Set by a colon at depth 0 and kept through the white space after it; anything else clears
    // it.
    bool prev_colon = false;
    size_t i = 0;
    while (i < t.size()) {
        Byte c = Byte(t[i]);
        if (c == '{') {
            ++depth;
            // depth already counts this brace, so 1 means it opened at depth 0. The shortest
            // special character has four bytes, as in {\o}, and the length test comes first so
            // that t[i + 1] exists.
            bool special = depth == 1 && i + 4 <= t.size() && t[i + 1] == '\\';
            // In title case a special character at the start, or after a colon and white space, is
            // treated as an ordinary group, whose contents are copied as they are. So "{\AE}sop"
            // keeps its capital while "x {\AE}sop" becomes "x {\ae}sop".
            if (special && conv == TitleLowers && (i == 0 || (prev_colon && is_space(Byte(t[i - 1]))))) special = false;
            if (special) {
                out.push_back('{');
                ++i;
                // At each round t[i] is a backslash.
                while (i < t.size() && depth > 0) {
                    // Whether the backslash is written depends on the name after it, so only its
                    // position is kept for now.
                    size_t backslash = i++;
                    size_t name = i;
                    while (i < t.size() && CHAR_CLASS[Byte(t[i])] == Letter) ++i;
                    int code = control_seq_code(b, reinterpret_cast<const Byte *>(t.data()) + name, i - name);
                    // Names not listed below, such as \relax, are copied as they stand, since
                    // another case would make a different command of them.
                    Conversion name_conv = BadConversion;
                    bool dotless = false;  // \i, \j and \ss lose their backslash in upper case
                    if (code >= 0) {
                        if (conv == TitleLowers || conv == AllLowers) {
                            if (code == CS_L || code == CS_O || code == CS_OE || code == CS_AE || code == CS_AA)
                                name_conv = AllLowers;
                        } else if (conv == AllUppers) {
                            // "{\ss\ss x}y" in upper case: each \ss is written as SS without its
                            // backslash, the space after the second is dropped, x and y are
                            // converted, and the result is "{SSSSX}Y".
                            if (code == CS_l || code == CS_o || code == CS_oe || code == CS_ae || code == CS_aa) {
                                name_conv = AllUppers;
                            } else if (code == CS_i || code == CS_j || code == CS_ss) {
                                name_conv = AllUppers;
                                dotless = true;
                            }
                        }
                    }
                    if (!dotless) out.push_back(t[backslash]);
                    append_converted(out, t, name, i, name_conv);
                    // Nor do they keep the white space after the name.
                    if (dotless)
                        while (i < t.size() && is_space(Byte(t[i]))) ++i;
                    size_t rest = i;
                    // Runs to the next backslash, which starts another round, or just past the
                    // brace that closes the group.
                    while (i < t.size() && depth > 0 && t[i] != '\\') {
                        if (t[i] == '}') --depth;
                        else if (t[i] == '{') ++depth;
                        ++i;
                    }
                    // Everything after the name is converted whatever its brace depth within the
                    // special character; the closing brace is part of this range.
                    append_converted(out, t, rest, i, conv);
                }
                prev_colon = false;
                continue;  // i is already past the special character
            }
            prev_colon = false;
        } else if (c == '}') {
            // An unmatched closing brace leaves depth at 0, so the text after it is still
            // converted as lying outside braces.
            if (depth > 0) --depth;
            else BIB_TRY(brace_warning(b, text_v.str(), unbalanced));
            prev_colon = false;
        } else if (depth == 0) {
            switch (conv) {
            case TitleLowers:
                // In "The Title: A Subtitle" the first T is kept, the second lowered, and A kept
                // because a colon and a space precede it. In "a:B" the B is lowered, as no white
                // space follows the colon.
                if (!(i == 0 || (prev_colon && is_space(Byte(t[i - 1]))))) c = lower_ascii(c);
                if (t[i] == ':') prev_colon = true;
                else if (!is_space(Byte(t[i]))) prev_colon = false;
                break;
            case AllLowers: c = lower_ascii(c); break;
            case AllUppers: c = upper_ascii(c); break;
            default: break;
            }
        }
        out.push_back(char(c));
        ++i;
    }
    end_repeats(b, unbalanced);
    // Groups left open get a warning of their own, one however many there are.
    Repeats open{false};
    if (depth > 0) BIB_TRY(brace_warning(b, text_v.str(), open));
    // end_repeats hands back no status here, so a job already marked fatal is recognised by its
    // history before anything is pushed.
    if (b.history == 3) return Status::Fatal;
    return push_new_string(b, out);
}

Status builtin_purify(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_String) {
        BIB_TRY(print_wrong_stk_lit(b, v, L_String));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    std::string_view t = b.pool.get_str(v.str());
    std::string &out = b.scratch2;
    // No input byte yields more than one output byte, so the length of the text is enough room.
    BIB_TRY(reserve(b, out, t.size()));
    out.clear();
    int64_t depth = 0;
    size_t i = 0, n = t.size();
    while (i < n) {
        Byte c = Byte(t[i]);
        CharClass cls = CHAR_CLASS[c];
        // A separator becomes a space while other punctuation is dropped: "Ka-{\'o}nig~Jr." gives
        // "Ka onig Jr".
        if (cls == Space || cls == Separator) {
            out.push_back(' ');
        } else if (cls == Letter || cls == Digit) {
            out.push_back(char(c));
        } else if (c == '{') {
            ++depth;
            // Here a brace and a backslash are enough; the four-byte minimum of change.case$ does
            // not apply.
            if (depth == 1 && i + 1 < n && t[i + 1] == '\\') {
                ++i;
                while (i < n && depth > 0) {
                    // Each round begins on a backslash and steps over it to the name.
                    ++i;
                    size_t name = i;
                    while (i < n && CHAR_CLASS[Byte(t[i])] == Letter) ++i;
                    int code = control_seq_code(b, reinterpret_cast<const Byte *>(t.data()) + name, i - name);
                    if (code >= 0) {
                        // A known name leaves its first letter, and the two-letter ones their
                        // second as well: \ae gives "ae", \o gives "o". An unknown name leaves
                        // nothing, though the letters after it are kept.
                        out.push_back(t[name]);
                        if (code == CS_oe || code == CS_OE || code == CS_ae || code == CS_AE || code == CS_ss)
                            out.push_back(t[name + 1]);
                    }
                    while (i < n && depth > 0 && t[i] != '\\') {
                        Byte d = Byte(t[i]);
                        CharClass dc = CHAR_CLASS[d];
                        // Inside a special character white space and separators vanish instead of
                        // becoming spaces.
                        if (dc == Letter || dc == Digit) out.push_back(char(d));
                        else if (d == '}') --depth;
                        else if (d == '{') ++depth;
                        ++i;
                    }
                }
                continue;
            }
        } else if (c == '}') {
            // Unbalanced braces pass without a warning here, unlike in change.case$ and width$.
            if (depth > 0) --depth;
        }
        ++i;
    }
    return push_new_string(b, out);
}

Status builtin_width(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_String) {
        BIB_TRY(print_wrong_stk_lit(b, v, L_String));
        push_stack(b, ExecVal::integer(0));
        return Status::Ok;
    }
    std::string_view t = b.pool.get_str(v.str());
    Repeats unbalanced{false};
    int64_t width = 0, depth = 0;
    size_t i = 0, n = t.size();
    while (i < n) {
        Byte c = Byte(t[i]);
        if (c == '{') {
            ++depth;
            if (depth == 1 && i + 1 < n && t[i + 1] == '\\') {
                ++i;
                while (i < n && depth > 0) {
                    ++i;
                    size_t name = i;
                    while (i < n && CHAR_CLASS[Byte(t[i])] == Letter) ++i;
                    // No letter follows the backslash, so this byte is an accent. It is skipped
                    // without adding width: {\'e} measures 444, the e alone.
                    if (i < n && i == name) {
                        ++i;
                    } else {
                        int code = control_seq_code(b, reinterpret_cast<const Byte *>(t.data()) + name, i - name);
                        switch (code) {
                        case -1: break;
                        // These names print as joined letters that no single byte of the table
                        // stands for, so their widths are given here. Any other known name counts
                        // as its first letter, and an unknown one adds nothing.
                        case CS_ss: width += 500; break;
                        case CS_ae: width += 722; break;
                        case CS_oe: width += 778; break;
                        case CS_AE: width += 903; break;
                        case CS_OE: width += 1014; break;
                        default: width += CHAR_WIDTH_TABLE[Byte(t[name])]; break;
                        }
                    }
                    while (i < n && is_space(Byte(t[i]))) ++i;
                    // The braces of a special character add no width, inner ones included, so
                    // {\ss} measures exactly 500.
                    while (i < n && depth > 0 && t[i] != '\\') {
                        if (t[i] == '}') --depth;
                        else if (t[i] == '{') ++depth;
                        else width += CHAR_WIDTH_TABLE[Byte(t[i])];
                        ++i;
                    }
                }
                continue;
            }
            // An ordinary brace does count, as does its closing partner below, even an unmatched
            // one.
            width += CHAR_WIDTH_TABLE['{'];
        } else if (c == '}') {
            if (depth > 0) --depth;
            else BIB_TRY(brace_warning(b, v.str(), unbalanced));
            width += CHAR_WIDTH_TABLE['}'];
        } else {
            width += CHAR_WIDTH_TABLE[c];
        }
        ++i;
    }
    end_repeats(b, unbalanced);
    Repeats open{false};
    if (depth > 0) BIB_TRY(brace_warning(b, v.str(), open));
    // As in change.case$, a fatal error raised while the warnings were written shows only in the
    // history.
    if (b.history == 3) return Status::Fatal;
    push_stack(b, ExecVal::integer(width));
    return Status::Ok;
}

}  // namespace orvanite::bibtex
