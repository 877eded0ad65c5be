// String and integer built-ins of the style interpreter: comparison and
// arithmetic, concatenation, add.period$, character/integer conversions,
// substring$, text.length$ and text.prefix$. Operands are popped first (which
// releases temporary strings); results that reuse a released temporary keep
// its string number, so the pool stays in stack order.
#include "bibtex_internal.hpp"

#include <cstring>

namespace orvanite::bibtex {

// Words the warning for builtin_eq when the operands aren't two integers or two strings: a shared
// kind is named once, differing kinds are both named. An L_Illegal operand ends it silently,
// because pop_stack has already warned about the empty stack it came from.
static Status report_eq_mismatch(Bibtex &b, ExecVal top, ExecVal second) {
    if (top.kind == second.kind) {
        if (top.kind == L_Illegal) return Status::Ok;
        BIB_TRY(print_stk_lit(b, top));
        write_logs(b, ", not an integer or a string,");
        return bst_ex_warn_print(b);
    }
    if (top.kind == L_Illegal || second.kind == L_Illegal) return Status::Ok;
    BIB_TRY(print_stk_lit(b, top));
    write_logs(b, ", ");
    BIB_TRY(print_stk_lit(b, second));
    write_logs(b, "\n---they aren't the same literal types");
    return bst_ex_warn_print(b);
}

static Status builtin_eq(Bibtex &b) {
    ExecVal top, second;
    BIB_TRY(pop_stack(b, top));
    BIB_TRY(pop_stack(b, second));
    if (top.kind == L_Integer && second.kind == L_Integer) {
        push_stack(b, ExecVal::integer(top.v == second.v));
        return Status::Ok;
    }
    // The bytes are compared, not the string numbers, since a string built on the stack may repeat
    // a text the pool holds under another number. Both strings may be released by now, but their
    // bytes stay readable until the next string is added.
    if (top.kind == L_String && second.kind == L_String) {
        push_stack(b, ExecVal::integer(b.pool.get_str(top.str()) == b.pool.get_str(second.str())));
        return Status::Ok;
    }
    // A mismatch still leaves one integer, 0, so the style program finds the stack at the depth it
    // expects.
    BIB_TRY(report_eq_mismatch(b, top, second));
    push_stack(b, ExecVal::integer(0));
    return Status::Ok;
}

// Serves the four integer operators. The operand pushed first is on the left: with 5 pushed and
// then 3, a is 5 and c is 3, so BI_MINUS gives 2 and BI_GT gives 1. If both operands have the
// wrong kind, only the top one is reported.
static Status builtin_int_op(Bibtex &b, Builtin code) {
    ExecVal top, second;
    BIB_TRY(pop_stack(b, top));
    BIB_TRY(pop_stack(b, second));
    if (top.kind != L_Integer || second.kind != L_Integer) {
        BIB_TRY(print_wrong_stk_lit(b, top.kind != L_Integer ? top : second, L_Integer));
        push_stack(b, ExecVal::integer(0));
        return Status::Ok;
    }
    int64_t a = second.v, c = top.v;
    int64_t r = 0;
    switch (code) {
    case BI_GT: r = a > c; break;
    case BI_LT: r = a < c; break;
    // Signed overflow is undefined in C++, so the sum and the difference are taken on unsigned
    // values, which wrap round.
    case BI_PLUS: r = int64_t(uint64_t(a) + uint64_t(c)); break;
    default: r = int64_t(uint64_t(a) - uint64_t(c)); break;
    }
    push_stack(b, ExecVal::integer(r));
    return Status::Ok;
}

// Joins second and top in the order they were pushed: "ab" then "cd" gives "abcd". When one side
// is empty the other is put back if stack order allows it, which saves a copy.
static Status builtin_concat(Bibtex &b) {
    ExecVal top, second;
    BIB_TRY(pop_stack(b, top));
    BIB_TRY(pop_stack(b, second));
    if (top.kind != L_String || second.kind != L_String) {
        BIB_TRY(print_wrong_stk_lit(b, top.kind != L_String ? top : second, L_String));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    size_t top_len = b.pool.str_len(top.str()), second_len = b.pool.str_len(second.str());
    // The second operand was popped last, so if it is temporary it is the newest released string,
    // and repush_string can take it back as it stands.
    if (top_len == 0) {
        repush_string(b, second);
        return Status::Ok;
    }
    if (second_len == 0) {
        // The top was released after the second; re-establishing it alone
        // would break stack order when the second is temporary too.
        if (is_temp(b, top) && is_temp(b, second)) {
            BIB_TRY(copy_str(b, top.str(), b.scratch));
            return push_new_string(b, b.scratch);
        } else {
            repush_string(b, top);
        }
        return Status::Ok;
    }
    // Both parts are gathered in scratch before the push, because the new string may be written
    // over the released bytes they are read from.
    std::string &s = b.scratch;
    BIB_TRY(reserve(b, s, top_len + second_len));
    s.assign(b.pool.get_str(second.str()));
    s.append(b.pool.get_str(top.str()));
    return push_new_string(b, s);
}

// Adds a period unless the last character before any closing braces already ends a sentence. For
// "Why?}" the scan stops after '?', so the string goes back unchanged; "end}" becomes "end}." with
// the period outside the brace.
static Status builtin_add_period(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_String) {
        BIB_TRY(print_wrong_stk_lit(b, v, L_String));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    std::string_view s = b.pool.get_str(v.str());
    if (s.empty()) {
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    size_t i = s.size();
    while (i > 0 && s[i - 1] == '}') --i;
    // If the string is nothing but closing braces, i reaches 0 and s[0], itself a brace, decides,
    // so a period is added.
    char decider = i > 0 ? s[i - 1] : s[0];
    if (decider == '.' || decider == '?' || decider == '!') {
        repush_string(b, v);
        return Status::Ok;
    }
    std::string &out = b.scratch;
    BIB_TRY(reserve(b, out, s.size() + 1));
    out.assign(s);
    out.push_back('.');
    return push_new_string(b, out);
}

static Status builtin_chr_to_int(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_String) {
        BIB_TRY(print_wrong_stk_lit(b, v, L_String));
        push_stack(b, ExecVal::integer(0));
        return Status::Ok;
    }
    std::string_view s = b.pool.get_str(v.str());
    if (s.size() != 1) {
        write_logs(b, "\"");
        BIB_TRY(print_a_pool_str(b, v.str()));
        write_logs(b, "\" isn't a single character");
        BIB_TRY(bst_ex_warn_print(b));
        push_stack(b, ExecVal::integer(0));
        return Status::Ok;
    }
    // The cast to Byte keeps a character above 127 from turning negative where char is signed.
    push_stack(b, ExecVal::integer(Byte(s[0])));
    return Status::Ok;
}

static Status builtin_int_to_chr(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_Integer) {
        BIB_TRY(print_wrong_stk_lit(b, v, L_Integer));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    // The test comes before the narrowing to Byte, which would otherwise fold 321 into 65 and
    // yield "A".
    if (v.v < 0 || v.v > 127) {
        write_logs(b, std::to_string(v.v) + " isn't valid ASCII");
        BIB_TRY(bst_ex_warn_print(b));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    Byte c = Byte(v.v);
    return push_new_string(b, &c, 1);
}

static Status builtin_int_to_str(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_Integer) {
        BIB_TRY(print_wrong_stk_lit(b, v, L_Integer));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    return push_new_string(b, std::to_string(v.v));
}

// Positions count from 1 at the front, or from -1 at the back, where the length then runs towards
// the front. Of "abcde", start 2 and length 3 give "bcd", and so do start -2 and length 3.
static Status builtin_substring(Bibtex &b) {
    ExecVal len_v, start_v, s_v;
    BIB_TRY(pop_stack(b, len_v));
    BIB_TRY(pop_stack(b, start_v));
    BIB_TRY(pop_stack(b, s_v));
    if (len_v.kind != L_Integer || start_v.kind != L_Integer || s_v.kind != L_String) {
        // Only the first wrong operand is reported, looking from the top of the stack down.
        if (len_v.kind != L_Integer) BIB_TRY(print_wrong_stk_lit(b, len_v, L_Integer));
        else if (start_v.kind != L_Integer) BIB_TRY(print_wrong_stk_lit(b, start_v, L_Integer));
        else BIB_TRY(print_wrong_stk_lit(b, s_v, L_String));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    std::string_view s = b.pool.get_str(s_v.str());
    int64_t L = int64_t(s.size());
    int64_t len = len_v.v, start = start_v.v;
    // After this test the string has at least one byte and start names one of them, so the
    // arithmetic below can't leave the string.
    if (len <= 0 || start == 0 || start > L || start < -L) {
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    // The whole string is wanted, so it keeps its number and nothing is copied. It was popped
    // last, as repush_string needs.
    if (len >= L && (start == 1 || start == -1)) {
        repush_string(b, s_v);
        return Status::Ok;
    }
    size_t from, count;
    if (start > 0) {
        // A length that runs past the end is cut: for "abcde" with start 2 and length 10, count is
        // min(10, 4) = 4 and from is 1.
        count = size_t(std::min(len, L - start + 1));
        from = size_t(start - 1);
    } else {
        // For "abcde" with start -2 and length 3, end is 5 - 2 + 1 = 4, count is 3 and from is 1.
        // A length above end is cut at the front of the string.
        int64_t end = L + start + 1;  // one past the last byte taken
        count = size_t(std::min(len, end));
        from = size_t(end) - count;
    }
    // The bytes are copied out first: the new string may take the place of
    // the released one.
    std::string &out = b.scratch;
    BIB_TRY(reserve(b, out, count));
    out.assign(s.substr(from, count));
    return push_new_string(b, out);
}

static Status builtin_text_length(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_String) {
        BIB_TRY(print_wrong_stk_lit(b, v, L_String));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    // A special character counts as one text character and braces count as
    // nothing, the same counting text.prefix$ uses.
    std::string_view s = b.pool.get_str(v.str());
    int64_t depth = 0, count = 0;
    size_t i = 0, n = s.size();
    while (i < n) {
        char c = s[i++];
        if (c == '{') {
            ++depth;
            // A backslash makes a special character only directly after a brace at depth 1. In
            // "{\'e}a" the group counts 1 and the total is 2; in "{{\'e}}" the inner brace is at
            // depth 2, so the three characters in it count singly.
            if (depth == 1 && i < n && s[i] == '\\') {
                ++i;
                while (i < n && depth > 0) {
                    if (s[i] == '}') --depth;
                    else if (s[i] == '{') ++depth;
                    ++i;
                }
                ++count;
            }
        } else if (c == '}') {
            // An unmatched closing brace is passed over, so depth can't go negative and hide a
            // later special character.
            if (depth > 0) --depth;
        } else {
            ++count;
        }
    }
    push_stack(b, ExecVal::integer(count));
    return Status::Ok;
}

// Takes the first n text characters and closes the braces left open. For "{ab}c" and n = 1 the
// scan stops after "{a" with depth 1, and the result is "{a}".
static Status builtin_text_prefix(Bibtex &b) {
    ExecVal n_v, s_v;
    BIB_TRY(pop_stack(b, n_v));
    BIB_TRY(pop_stack(b, s_v));
    if (n_v.kind != L_Integer || s_v.kind != L_String) {
        BIB_TRY(
            print_wrong_stk_lit(b, n_v.kind != L_Integer ? n_v : s_v, n_v.kind != L_Integer ? L_Integer : L_String));
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    if (n_v.v <= 0) {
        push_stack(b, ExecVal::string(b.empty_str));
        return Status::Ok;
    }
    std::string_view s = b.pool.get_str(s_v.str());
    size_t i = 0, len = s.size();
    int64_t count = 0, depth = 0;
    while (i < len && count < n_v.v) {
        char c = s[i++];
        if (c == '{') {
            ++depth;
            if (depth == 1 && i < len && s[i] == '\\') {
                ++i;
                // A special character is taken whole, so the cut can't fall inside it. If the
                // string ends first, depth stays above 0 and the missing braces are added below.
                while (i < len && depth > 0) {
                    if (s[i] == '{') ++depth;
                    else if (s[i] == '}') --depth;
                    ++i;
                }
                ++count;
            }
        } else if (c == '}') {
            if (depth > 0) --depth;
        } else {
            ++count;
        }
    }
    std::string &out = b.scratch;
    // depth is at least 0 here, so the cast is sound, and it is the exact number of closing braces
    // to add.
    BIB_TRY(reserve(b, out, i + size_t(depth)));
    out.assign(s.substr(0, i));
    out.append(size_t(depth), '}');
    return push_new_string(b, out);
}

// Takes the codes that execute_builtin doesn't handle itself, so a code unknown to both ends here
// as an internal error.
Status builtin_string_int(Bibtex &b, Builtin code) {
    switch (code) {
    case BI_EQ: return builtin_eq(b);
    case BI_GT:
    case BI_LT:
    case BI_PLUS:
    case BI_MINUS: return builtin_int_op(b, code);
    case BI_CONCAT: return builtin_concat(b);
    case BI_ADD_PERIOD: return builtin_add_period(b);
    case BI_CHR_TO_INT: return builtin_chr_to_int(b);
    case BI_INT_TO_CHR: return builtin_int_to_chr(b);
    case BI_INT_TO_STR: return builtin_int_to_str(b);
    case BI_SUBSTRING: return builtin_substring(b);
    case BI_TEXT_LENGTH: return builtin_text_length(b);
    case BI_TEXT_PREFIX: return builtin_text_prefix(b);
    default: write_logs(b, "Unknown built-in function"); return this_cant_happen(b);
    }
}

}  // namespace orvanite::bibtex
