// The style-program interpreter: runs built-in and wizard-defined functions
// on the literal stack, keeps temporary strings in step with the stack (they
// live at the end of the pool and are released when popped), and implements
// the control, stack and output built-ins. String, name and special-character
// built-ins live in builtins.cpp, names.cpp and special.cpp.
#include "bibtex_internal.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace orvanite::bibtex {

static constexpr size_t MAX_PRINT_LINE = 79;
static constexpr size_t MIN_PRINT_LINE = 3;

// Sets the line between lasting and temporary strings: from here on a string numbered temp_floor
// or higher belongs to the literal stack. It has to run after the lasting strings are in the pool
// and before a function is run, or pop_stack would release the wrong ones.
void init_command_execution(Bibtex &b, bool mess) {
    b.lit_stack.clear();
    b.temp_floor = b.pool.next_string;
    b.mess_with_entries = mess;
}

// ------------------------------------------------------------------ bounds

uint64_t memory_in_use(const Bibtex &b) {
    uint64_t n = 0;
    // The pool is counted by its filled length and other stores by their capacity, so pool room
    // reserved ahead costs nothing until it is used.
    for_each_store(b, [&n](const auto &v, StoreUse use) {
        n += uint64_t(use == StoreUse::Pool ? v.size() : v.capacity()) * sizeof(v[0]);
    });
    return n;
}

// Picks the new capacity for a store that must hold need elements, with room in the same unit as
// cap; 0 means it doesn't fit. With cap 100, need 120 and room 1000 it doubles to 200. With cap
// 1000, need 1001 and room 1100 doubling would go past the bound, so it takes (1000 + 1100) / 2 =
// 1050.
size_t grown_capacity(size_t cap, size_t size, size_t need, uint64_t room) {
    if (need <= cap) return cap;
    // The old block lives until its contents are moved, so the new one must fit into room beside
    // it. Past this line cap < need <= room, which keeps the result within room as well.
    if (need > room) return 0;
    // Half of what the store and the others have once its old block goes.
    const uint64_t doubled = 2 * uint64_t(cap), near_bound = (uint64_t(cap) + room) / 2;
    return size_t(std::max<uint64_t>(need, std::min(doubled, near_bound)));
}

static Status memory_stop(Bibtex &b) {
    return stop_job(b, "it needed more than " + size_text(b.limits.memory) + " of memory");
}

// Whole seconds are printed as such and other limits in milliseconds: 2000 gives "2 s", 1500 gives
// "1500 ms".
static Status clock_check(Bibtex &b) {
    if (std::chrono::steady_clock::now() < b.deadline) return Status::Ok;
    auto ms = b.limits.time.count();
    return stop_job(b, "it ran for more than " +
                           (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
}

// Checks a running style against its limits. run_steps starts again with each command and is
// compared on each call, while steps decides how often the dearer checks are made.
Status bounds_reached(Bibtex &b) {
    if (b.halted) return Status::Fatal;
    if (b.run_steps > b.limits.operations)
        return stop_job(b, "one of its functions ran for more than " + std::to_string(b.limits.operations) +
                               " steps, as one that loops for ever does");
    // Summing the stores and reading the clock cost far more than a step, so they are done only
    // once in STEPS_PER_CLOCK_READ steps.
    if (b.steps % STEPS_PER_CLOCK_READ == 0) {
        if (memory_in_use(b) > b.limits.memory) return memory_stop(b);
        return clock_check(b);
    }
    return Status::Ok;
}

// The inner min keeps the unsigned subtraction from wrapping to a huge number when the use is
// already above the limit.
uint64_t memory_left(const Bibtex &b) { return b.limits.memory - std::min(memory_in_use(b), b.limits.memory); }

// Asks before memory is taken, where bounds_reached and reading_bounds look at what is already in
// use.
Status room_for(Bibtex &b, uint64_t bytes) {
    if (b.halted) return Status::Fatal;
    if (bytes > memory_left(b)) return memory_stop(b);
    return Status::Ok;
}

// The buffers grow together, so each may use only its share of the memory left. Growth can move
// them: a pointer got from out() before this call must be fetched again.
Status grow_buffers(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    const size_t size = g.buf[0].size(), need = size + BUF_STEP;
    size_t cap = grown_capacity(g.buf[0].capacity(), size, need, memory_left(b) / std::size(g.buf));
    if (cap == 0) return memory_stop(b);
    // Room is reserved at the size worked out above before grow_all lengthens the buffers, so that
    // the growth follows the memory bound.
    for (auto &v : g.buf) v.reserve(cap);
    g.grow_all();
    return Status::Ok;
}

// Makes sure len more bytes fit after pool_fill. This may move the pool, so a view into it must
// not be used afterwards; callers copy such text to a scratch string first.
Status pool_room(Bibtex &b, size_t len) {
    StringPool &p = b.pool;
    if (p.pool_fill + len <= p.strings.size()) return Status::Ok;
    // The pool's length stays a multiple of its step, as add_string keeps it.
    const size_t end = (p.pool_fill + len + POOL_STEP - 1) / POOL_STEP * POOL_STEP;
    // Reserved room is counted as it is filled; a pool grown as a table is
    // counted whole already.
    if (end <= p.strings.capacity()) return p.room_reserved ? room_for(b, end - p.strings.size()) : Status::Ok;
    return reserve(b, p.strings, end);
}

// Unlike bounds_reached, this takes no account of steps and sums the stores on each call.
Status reading_bounds(Bibtex &b) {
    if (b.halted) return Status::Fatal;
    if (memory_in_use(b) > b.limits.memory) return memory_stop(b);
    // The clock is for the style: the job's time counts once it is named.
    return b.bst_name ? clock_check(b) : Status::Ok;
}

Status run_command_function(Bibtex &b, HashPointer fn) {
    // Each command gets the full allowance of steps, so a long bibliography isn't stopped for the
    // sum of many short runs.
    b.run_steps = 0;
    BIB_TRY(execute_fn(b, fn));
    return check_command_execution(b);
}

// ------------------------------------------------------------ literal stack

Status pop_stack(Bibtex &b, ExecVal &out) {
    if (b.lit_stack.empty()) {
        write_logs(b, "You can't pop an empty literal stack");
        out = ExecVal::illegal();
        return bst_ex_warn_print(b);
    }
    out = b.lit_stack.back();
    b.lit_stack.pop_back();
    if (out.kind == L_String && out.str() >= b.temp_floor) {
        // Temporaries must leave in the reverse order of their making. With 500 and 501 on the
        // stack next_string is 502, so 501 may go and then 500; releasing 500 first would also
        // drop the string above it.
        if (out.str() + 1 != b.pool.next_string) {
            write_logs(b, "Nontop top of string stack");
            return this_cant_happen(b);
        }
        b.pool.flush_string();
    }
    return Status::Ok;
}

// Saves a pool string, released or not, in a buffer of its own. Use it before push_new_string,
// which can move the pool or write over the released bytes.
Status copy_str(Bibtex &b, StrNumber s, std::string &out) {
    std::string_view v = b.pool.get_str(s);
    BIB_TRY(reserve(b, out, v.size()));
    out.assign(v);
    return Status::Ok;
}

// Adds a temporary at the end of the pool and pushes it as one act, which keeps pool order and
// stack order equal. The bytes must lie outside the pool, as making room may move it.
Status push_new_string(Bibtex &b, const Byte *bytes, size_t len) {
    StringPool &p = b.pool;
    BIB_TRY(pool_room(b, len));
    // Room for the offset is reserved here, before add_string runs, so that its growth is held to
    // the memory limit like that of the bytes.
    if (p.offsets.size() == p.next_string) BIB_TRY(reserve(b, p.offsets, p.offsets.size() + 1));
    push_stack(b, ExecVal::string(p.add_string(bytes, len)));
    return Status::Ok;
}

// A push gives its callers no status: if no room can be had, the value is left off the stack.
void push_stack_grow(Bibtex &b, ExecVal v) {
    if (reserve(b, b.lit_stack, b.lit_stack.size() + 1) != Status::Ok) return;
    b.lit_stack.push_back(v);
}

// Puts back a literal just popped without copying it. For a temporary this holds only if it was
// the last string released and none has been added since, because unflush_string brings back just
// the newest one.
void repush_string(Bibtex &b, ExecVal v) {
    if (is_temp(b, v)) b.pool.unflush_string();
    push_stack(b, v);
}

// Describes a literal for a warning, with its kind. An L_Illegal value counts as an internal error
// here, so callers sort it out first.
Status print_stk_lit(Bibtex &b, ExecVal v) {
    switch (v.kind) {
    case L_Integer:
        write_logs(b, std::to_string(v.v));
        write_logs(b, " is an integer literal");
        return Status::Ok;
    case L_String:
        write_logs(b, "\"");
        BIB_TRY(print_a_pool_str(b, v.str()));
        write_logs(b, "\" is a string literal");
        return Status::Ok;
    case L_Function:
        write_logs(b, "`");
        BIB_TRY(print_a_pool_str(b, b.hash.at(HashPointer(v.v)).text));
        write_logs(b, "` is a function literal");
        return Status::Ok;
    case L_Missing:
        write_logs(b, "`");
        BIB_TRY(print_a_pool_str(b, v.str()));
        write_logs(b, "` is a missing field");
        return Status::Ok;
    default: write_logs(b, "Illegal literal type"); return this_cant_happen(b);
    }
}

// Reports a literal of the wrong kind but pushes nothing; a built-in that owes a result pushes a
// substitute itself. L_Illegal is skipped, since the pop that produced it has already warned.
Status print_wrong_stk_lit(Bibtex &b, ExecVal v, LitKind wanted) {
    if (v.kind == L_Illegal) return Status::Ok;
    BIB_TRY(print_stk_lit(b, v));
    switch (wanted) {
    case L_Integer: write_logs(b, ", not an integer,"); break;
    case L_String: write_logs(b, ", not a string,"); break;
    case L_Function: write_logs(b, ", not a function,"); break;
    default: write_logs(b, ", not a string or missing field,"); break;
    }
    return bst_ex_warn_print(b);
}

// Prints the bare value for the stack listings, without the kind that print_stk_lit adds. A
// missing field shows the name of the field, which is what its literal carries.
static Status print_lit(Bibtex &b, ExecVal v) {
    switch (v.kind) {
    case L_Integer:
        write_logs(b, std::to_string(v.v));
        write_logs(b, "\n");
        return Status::Ok;
    case L_String:
    case L_Missing:
        BIB_TRY(print_a_pool_str(b, v.str()));
        write_logs(b, "\n");
        return Status::Ok;
    case L_Function:
        BIB_TRY(print_a_pool_str(b, b.hash.at(HashPointer(v.v)).text));
        write_logs(b, "\n");
        return Status::Ok;
    default: write_logs(b, "Illegal literal type"); return this_cant_happen(b);
    }
}

static Status pop_top_and_print(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind == L_Illegal) {
        write_logs(b, "Empty literal\n");
        return Status::Ok;
    }
    return print_lit(b, v);
}

// Empties the stack from the top down, the one order in which pop_stack accepts temporary strings.
static Status pop_whole_stack(Bibtex &b) {
    while (!b.lit_stack.empty()) BIB_TRY(pop_top_and_print(b));
    return Status::Ok;
}

// Run after each command: a style function must leave nothing behind. Leftover literals are listed
// and dropped with a warning.
Status check_command_execution(Bibtex &b) {
    if (!b.lit_stack.empty()) {
        write_logs(b, "ptr=" + std::to_string(b.lit_stack.size()) + ", stack=\n");
        BIB_TRY(pop_whole_stack(b));
        write_logs(b, "---the literal stack isn't empty");
        BIB_TRY(bst_ex_warn_print(b));
    }
    // With the stack empty each temporary must have been released, so next_string is back at
    // temp_floor. A difference means that stack and pool have come apart, which is an internal
    // error and not a fault of the style.
    if (b.pool.next_string != b.temp_floor) {
        write_logs(b, "Nonempty empty string stack");
        return this_cant_happen(b);
    }
    return Status::Ok;
}

static Status cant_mess(Bibtex &b) {
    write_logs(b, "You can't mess with entries here");
    return bst_ex_warn_print(b);
}

// ------------------------------------------------------------------ assignment

static Status builtin_gets(Bibtex &b) {
    ExecVal var, val;
    BIB_TRY(pop_stack(b, var));
    BIB_TRY(pop_stack(b, val));
    if (var.kind != L_Function) return print_wrong_stk_lit(b, var, L_Function);
    Node &n = b.hash.at(HashPointer(var.v));
    switch (n.fn_class) {
    case FN_INT_ENTRY:
        if (!b.mess_with_entries) return cant_mess(b);
        if (val.kind != L_Integer) return print_wrong_stk_lit(b, val, L_Integer);
        // Entry variables lie entry by entry: with 3 integers per entry, variable 1 of entry 2 is
        // at 2 * 3 + 1 = 7. execute_fn_body reads them back with the same sum.
        b.entries.int_values[b.cites.cite_cursor * b.entries.int_count + size_t(n.fn_datum)] = val.v;
        return Status::Ok;
    case FN_STR_ENTRY: {
        if (!b.mess_with_entries) return cant_mess(b);
        if (val.kind != L_String) return print_wrong_stk_lit(b, val, L_String);
        // The bytes of a released temporary stay until the next string.
        std::string_view s = b.pool.get_str(val.str());
        if (s.size() > ENT_STR_SIZE) {
            write_logs(b, "Warning--you've exceeded ");
            write_logs(b, std::to_string(ENT_STR_SIZE) + ", the entry");
            BIB_TRY(bst_2print_string_size_exceeded(b));
            s = s.substr(0, ENT_STR_SIZE);
        }
        const size_t slot = b.cites.cite_cursor * b.entries.str_count + size_t(n.fn_datum);
        EntryData &e = b.entries;
        // The bytes the slot needs beyond the present ones are reserved first, so set_str grows
        // the table within the memory limit.
        if (size_t grow = e.str_growth(slot, s.size())) BIB_TRY(reserve(b, e.str_bytes, e.str_bytes.size() + grow));
        e.set_str(slot, reinterpret_cast<const Byte *>(s.data()), s.size());
        return Status::Ok;
    }
    case FN_INT_GLOBAL:
        if (val.kind != L_Integer) return print_wrong_stk_lit(b, val, L_Integer);
        // An integer global has no table: its value is kept in the hash node itself.
        n.fn_datum = val.v;
        return Status::Ok;
    case FN_STR_GLOBAL: {
        if (val.kind != L_String) return print_wrong_stk_lit(b, val, L_String);
        size_t slot = size_t(n.fn_datum);
        // A lasting string keeps its number for the whole run, so the number alone is stored, with
        // no copy and no cut to GLOB_STR_SIZE.
        if (val.str() < b.temp_floor) {
            b.globals.glob_str_numbers[slot] = val.str();
            return Status::Ok;
        }
        // A temporary's number will soon name another string, so its bytes are copied. The 0 tells
        // execute_fn_body to read the slot's own bytes instead of a pool string.
        b.globals.glob_str_numbers[slot] = 0;
        std::string_view s = b.pool.get_str(val.str());
        if (s.size() > GLOB_STR_SIZE) {
            write_logs(b, "Warning--you've exceeded ");
            write_logs(b, std::to_string(GLOB_STR_SIZE) + ", the global");
            BIB_TRY(bst_2print_string_size_exceeded(b));
            s = s.substr(0, GLOB_STR_SIZE);
        }
        b.globals.set_str(slot, reinterpret_cast<const Byte *>(s.data()), s.size());
        return Status::Ok;
    }
    default:
        write_logs(b, "You can't assign to type ");
        print_fn_class(b, HashPointer(var.v));
        write_logs(b, ", a nonvariable function class");
        return bst_ex_warn_print(b);
    }
}

// --------------------------------------------------------------------- write$

static Status out_room(Bibtex &b, size_t len) {
    GlobalBuffer &g = b.buffers;
    // Every buffer grows with the output buffer: text that never breaks
    // into lines costs five times its length.
    while (g.output_fill + len >= g.buf_len) BIB_TRY(grow_buffers(b));
    return Status::Ok;
}

// Appends text to the output buffer and writes out each line that has become too long, broken at
// white space. What remains, at most MAX_PRINT_LINE bytes or a tail without a place to break,
// waits for the next write$ or newline$.
static Status add_out_pool(Bibtex &b, std::string_view s) {
    GlobalBuffer &g = b.buffers;
    BIB_TRY(out_room(b, s.size()));
    // A tail longer than a line that is still in the buffer has no white
    // space to break at past the line: the search goes on after it, so that
    // text without spaces costs its length, not its square.
    size_t searched = std::max(g.output_fill, MAX_PRINT_LINE + 1);
    if (!s.empty()) std::memcpy(g.out() + g.output_fill, s.data(), s.size());
    size_t fill = g.output_fill + s.size();
    // The text still to break is out[base, fill): each line written moves
    // the base past it, and the rest moves to the front once at the end,
    // so that a long text costs its length, not its length times its lines.
    size_t base = 0;
    while (fill - base > MAX_PRINT_LINE) {
        Byte *out = g.out() + base;
        size_t end = fill - base;
        size_t p = MAX_PRINT_LINE;
        while (!is_space(out[p]) && p >= MIN_PRINT_LINE) --p;
        // No break was found within the line, so the search turns forwards and accepts a longer
        // line. From a run of spaces it takes the last one, so that the next line doesn't begin
        // with the rest of the run.
        if (p == MIN_PRINT_LINE - 1) {
            p = searched;
            while (p < end && !is_space(out[p])) ++p;
            if (p == end) break;  // an unbreakable tail waits for more text
            while (p + 1 < end && is_space(out[p + 1])) ++p;
        }
        // The line must be written before the two spaces are set, because the first of them falls
        // on its last byte. With p = 79 the base moves by 78: offsets 78 and 79 become the spaces
        // and the text from offset 80 follows them.
        write_bbl_line(b, base, base + p);
        // The continuation starts with two spaces, put over the end of the
        // line just written.
        base += p + 1 - 2;
        g.out()[base] = ' ';
        g.out()[base + 1] = ' ';
        searched = MAX_PRINT_LINE + 1;
    }
    if (base > 0) std::memmove(g.out(), g.out() + base, fill - base);
    g.output_fill = fill - base;
    return Status::Ok;
}

static Status builtin_write(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind == L_Illegal) return Status::Ok;
    if (v.kind != L_String) return print_wrong_stk_lit(b, v, L_String);
    // The output buffer is apart from the pool, and nothing is added to the
    // pool while the text is copied into it.
    return add_out_pool(b, b.pool.get_str(v.str()));
}

// --------------------------------------------------------- control and stack

static Status builtin_empty(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    switch (v.kind) {
    case L_String: {
        std::string_view s = b.pool.get_str(v.str());
        bool all_white = true;
        for (char c : s)
            if (!is_space(Byte(c))) {
                all_white = false;
                break;
            }
        push_stack(b, ExecVal::integer(all_white ? 1 : 0));
        return Status::Ok;
    }
    case L_Missing: push_stack(b, ExecVal::integer(1)); return Status::Ok;
    case L_Illegal: push_stack(b, ExecVal::integer(0)); return Status::Ok;
    default:
        BIB_TRY(print_wrong_stk_lit(b, v, L_Missing));
        push_stack(b, ExecVal::integer(0));
        return Status::Ok;
    }
}

// Tells a missing field from a present one: unlike in builtin_empty, a field that is there but
// blank gives 0.
static Status builtin_missing(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (!b.mess_with_entries) return cant_mess(b);
    if (v.kind == L_Missing) {
        push_stack(b, ExecVal::integer(1));
    } else if (v.kind == L_String || v.kind == L_Illegal) {
        push_stack(b, ExecVal::integer(0));
    } else {
        BIB_TRY(print_wrong_stk_lit(b, v, L_Missing));
        push_stack(b, ExecVal::integer(0));
    }
    return Status::Ok;
}

// Two stack entries can't share one temporary: the first pop would release it and the second would
// fail the order check in pop_stack. So a temporary is put back and a copy gets a number of its
// own, while other literals are simply pushed twice.
static Status builtin_duplicate(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind != L_String || !is_temp(b, v)) {
        push_stack(b, v);
        push_stack(b, v);
        return Status::Ok;
    }
    repush_string(b, v);
    BIB_TRY(copy_str(b, v.str(), b.scratch));
    return push_new_string(b, b.scratch);
}

// Temporaries can't trade places by number, since pool order must follow stack order. If "a" is
// 500 and "b" above it is 501, then "b" is made anew as 500 and "a" as 501.
static Status builtin_swap(Bibtex &b) {
    ExecVal top, second;
    BIB_TRY(pop_stack(b, top));
    BIB_TRY(pop_stack(b, second));
    bool top_temp = is_temp(b, top), second_temp = is_temp(b, second);
    // Both texts are saved before either is pushed, because the first push may overwrite the
    // released bytes of the other.
    if (top_temp) BIB_TRY(copy_str(b, top.str(), b.scratch));
    if (second_temp) BIB_TRY(copy_str(b, second.str(), b.scratch2));
    if (top_temp) BIB_TRY(push_new_string(b, b.scratch));
    else push_stack(b, top);
    if (second_temp) BIB_TRY(push_new_string(b, b.scratch2));
    else push_stack(b, second);
    return Status::Ok;
}

static Status builtin_preamble(Bibtex &b) {
    std::string &s = b.scratch;
    size_t len = 0;
    // The lengths are summed first so that the buffer is reserved once. With no preamble the
    // result is an empty string.
    for (StrNumber p : b.bibs.preamble) len += b.pool.str_len(p);
    BIB_TRY(reserve(b, s, len));
    s.clear();
    for (StrNumber p : b.bibs.preamble) s.append(b.pool.get_str(p));
    return push_new_string(b, s);
}

static Status builtin_warning(Bibtex &b) {
    ExecVal v;
    BIB_TRY(pop_stack(b, v));
    if (v.kind == L_Illegal) return Status::Ok;
    if (v.kind != L_String) return print_wrong_stk_lit(b, v, L_String);
    write_logs(b, "Warning--");
    BIB_TRY(print_a_pool_str(b, v.str()));
    write_logs(b, "\n");
    mark_warning(b);
    return Status::Ok;
}

// Takes the body from the top and the condition below it, both as quoted functions. The condition
// must leave an integer, and the loop ends once this is 0 or less. A loop without end is caught by
// the steps that execute_fn counts.
static Status builtin_while(Bibtex &b) {
    ExecVal body, cond;
    BIB_TRY(pop_stack(b, body));
    BIB_TRY(pop_stack(b, cond));
    if (body.kind != L_Function) return print_wrong_stk_lit(b, body, L_Function);
    if (cond.kind != L_Function) return print_wrong_stk_lit(b, cond, L_Function);
    for (;;) {
        BIB_TRY(execute_fn(b, HashPointer(cond.v)));
        ExecVal r;
        BIB_TRY(pop_stack(b, r));
        if (r.kind != L_Integer) return print_wrong_stk_lit(b, r, L_Integer);
        if (r.v <= 0) return Status::Ok;
        BIB_TRY(execute_fn(b, HashPointer(body.v)));
    }
}

// Runs the built-ins that work on the stack and return. BI_IF and BI_CALL_TYPE aren't here because
// execute_fn_body handles them by changing the function it is running.
static Status execute_builtin(Bibtex &b, Builtin code) {
    switch (code) {
    case BI_GETS: return builtin_gets(b);
    case BI_CITE:
        if (!b.mess_with_entries) return cant_mess(b);
        push_stack(b, ExecVal::string(b.cites.keys[b.cites.cite_cursor]));
        return Status::Ok;
    case BI_DUPLICATE: return builtin_duplicate(b);
    case BI_EMPTY: return builtin_empty(b);
    case BI_MISSING: return builtin_missing(b);
    case BI_NEWLINE: output_bbl_line(b); return Status::Ok;
    case BI_POP: {
        ExecVal v;
        return pop_stack(b, v);
    }
    case BI_PREAMBLE: return builtin_preamble(b);
    case BI_QUOTE: return push_new_string(b, "\"");
    case BI_SKIP: return Status::Ok;
    case BI_STACK: return pop_whole_stack(b);
    case BI_TOP: return pop_top_and_print(b);
    case BI_SWAP: return builtin_swap(b);
    case BI_TYPE: {
        if (!b.mess_with_entries) return cant_mess(b);
        int64_t t = b.cites.entry_types[b.cites.cite_cursor];
        // An entry with no type or an unknown one gives the empty string, so the style can test
        // for it with empty$.
        if (t == UNDEFINED_TYPE || t == 0) push_stack(b, ExecVal::string(b.empty_str));
        else push_stack(b, ExecVal::string(b.hash.at(HashPointer(t)).text));
        return Status::Ok;
    }
    case BI_WARNING: return builtin_warning(b);
    case BI_WHILE: return builtin_while(b);
    case BI_WRITE: return builtin_write(b);
    case BI_NUM_NAMES: return builtin_num_names(b);
    case BI_FORMAT_NAME: return builtin_format_name(b);
    case BI_CHANGE_CASE: return builtin_change_case(b);
    case BI_PURIFY: return builtin_purify(b);
    case BI_WIDTH: return builtin_width(b);
    default: return builtin_string_int(b, code);
    }
}

static Status execute_fn_body(Bibtex &b, HashPointer loc);

// Bounds the nesting so that a function calling itself can't use up the C++ stack. The status is
// held until the depth is lowered again, so a failed call leaves the count right too.
Status execute_fn(Bibtex &b, HashPointer loc) {
    if (b.exec_depth >= MAX_EXEC_DEPTH) return overflow(b, "function-call depth", MAX_EXEC_DEPTH);
    ++b.exec_depth;
    Status s = execute_fn_body(b, loc);
    --b.exec_depth;
    return s;
}

static Status execute_fn_body(Bibtex &b, HashPointer loc) {
    // Each turn runs one function. if$ and call.type$ only set loc and go round again, so a chosen
    // branch adds no call depth, yet still counts as a step.
    for (;;) {
        BIB_TRY(step(b));
        const Node &n = b.hash.at(loc);
        switch (n.fn_class) {
        case FN_BUILTIN: {
            Builtin code = Builtin(n.fn_datum);
            if (code == BI_IF) {
                ExecVal else_fn, then_fn, cond;
                BIB_TRY(pop_stack(b, else_fn));
                BIB_TRY(pop_stack(b, then_fn));
                BIB_TRY(pop_stack(b, cond));
                if (else_fn.kind != L_Function) return print_wrong_stk_lit(b, else_fn, L_Function);
                if (then_fn.kind != L_Function) return print_wrong_stk_lit(b, then_fn, L_Function);
                if (cond.kind != L_Integer) return print_wrong_stk_lit(b, cond, L_Integer);
                // Any value above 0 takes the then branch, so 2 counts as true and -1 as false.
                loc = HashPointer(cond.v > 0 ? then_fn.v : else_fn.v);
                continue;
            }
            if (code == BI_CALL_TYPE) {
                if (!b.mess_with_entries) return bst_cant_mess_with_entries_print(b);
                int64_t t = b.cites.entry_types[b.cites.cite_cursor];
                // With type 0 nothing is run, while an unknown type runs the style's default
                // function.
                if (t == 0) return Status::Ok;
                loc = t == UNDEFINED_TYPE ? b.exec_default_fn : HashPointer(t);
                continue;
            }
            return execute_builtin(b, code);
        }
        case FN_WIZARD: {
            // fn_datum is the index of the function's first operation in the shared table; the
            // operations follow one another up to W_End.
            size_t i = size_t(n.fn_datum);
            for (;;) {
                WizOp op = b.other.wiz_functions[i++];
                // A call is left out because execute_fn counts a step for the function it enters,
                // and counting it here would charge it twice.
                if (op.kind != W_Call && op.kind != W_End) BIB_TRY(step(b));
                switch (op.kind) {
                case W_StrLit: push_stack(b, ExecVal::string(b.hash.at(op.loc).text)); break;
                case W_IntLit: push_stack(b, ExecVal::integer(b.hash.at(op.loc).integer)); break;
                // A quoted function is pushed and not run; if$, while$ and the assignment take it
                // from the stack later.
                case W_Quoted: push_stack(b, ExecVal::function(op.loc)); break;
                case W_Call: BIB_TRY(execute_fn(b, op.loc)); break;
                case W_End: return Status::Ok;
                }
            }
        }
        case FN_FIELD: {
            if (!b.mess_with_entries) return cant_mess(b);
            size_t idx = b.cites.cite_cursor * b.other.field_count + size_t(n.fn_datum);
            if (idx >= b.other.field_info.size()) {
                write_logs(b, "field_info index is out of range");
                return this_cant_happen(b);
            }
            StrNumber s = b.other.field_info[idx];
            // String number 0 marks a field the entry lacks. The literal pushed for it carries the
            // field's name, so that warnings can say which one is missing.
            push_stack(b, s ? ExecVal::string(s) : ExecVal::missing(n.text));
            return Status::Ok;
        }
        case FN_INT_ENTRY:
            if (!b.mess_with_entries) return cant_mess(b);
            push_stack(b, ExecVal::integer(
                              b.entries.int_values[b.cites.cite_cursor * b.entries.int_count + size_t(n.fn_datum)]));
            return Status::Ok;
        case FN_STR_ENTRY: {
            if (!b.mess_with_entries) return cant_mess(b);
            std::string_view s = b.entries.str(b.cites.cite_cursor * b.entries.str_count + size_t(n.fn_datum));
            return push_new_string(b, reinterpret_cast<const Byte *>(s.data()), s.size());
        }
        case FN_INT_GLOBAL: push_stack(b, ExecVal::integer(n.fn_datum)); return Status::Ok;
        case FN_STR_GLOBAL: {
            size_t slot = size_t(n.fn_datum);
            StrNumber s = b.globals.glob_str_numbers[slot];
            // Mirrors builtin_gets: a number other than 0 is a lasting string and is pushed as it
            // is, while 0 means that the slot's bytes must be made into a new temporary.
            if (s) {
                push_stack(b, ExecVal::string(s));
            } else {
                std::string_view v = b.globals.str(slot);
                BIB_TRY(push_new_string(b, reinterpret_cast<const Byte *>(v.data()), v.size()));
            }
            return Status::Ok;
        }
        default: write_logs(b, "Unknown function class"); return this_cant_happen(b);
        }
    }
}

}  // namespace orvanite::bibtex
