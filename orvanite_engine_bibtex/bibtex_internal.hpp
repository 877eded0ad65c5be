// The BibTeX engine's shared tables and the declarations its modules use.
//
// One run of the engine works on a single `Bibtex` record that owns every
// store: the string pool, the name table, the working buffers, the cite and
// entry tables, the style program and the interpreter's literal stack. The
// record is created per job and dropped at its end, so nothing survives
// between jobs. Fatal conditions travel back as `Status::Fatal` return
// values; the engine never long-jumps, which is why the stores may be owned
// C++ containers.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "orvanite/bibtex.hpp"

namespace orvanite::bibtex {

using StrNumber = size_t;
using HashPointer = size_t;
using Byte = uint8_t;

// Result of engine operations. `Ok` is success; the others are the three
// failure kinds a job can meet.
enum class Status : uint8_t { Ok, Fatal, Recover, NoBst };

#define BIB_TRY(expr)                                                                                                  \
    do {                                                                                                               \
        ::orvanite::bibtex::Status bib_try_status_ = (expr);                                                           \
        if (bib_try_status_ != ::orvanite::bibtex::Status::Ok) return bib_try_status_;                                 \
    } while (0)

// Broken internal invariant: the engine code itself is wrong. Reports and
// ends the process.
[[noreturn]] void bib_internal_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------- file access

// The file services one job runs on. The production form forwards to the
// engine bridge state of the run; tests may supply their own.
class BibIo {
public:
    virtual ~BibIo() = default;
    // 0 when the file is not available.
    virtual uintptr_t input_open(const char *name, int format) = 0;
    // > 0 bytes read, 0 at the end, < 0 on a read error.
    virtual ssize_t input_read(uintptr_t handle, Byte *buf, size_t len) = 0;
    // 0 on success.
    virtual int input_close(uintptr_t handle) = 0;
    virtual uintptr_t output_open(const char *name) = 0;
    virtual uintptr_t output_open_stdout() = 0;
    // false when not every byte was written.
    virtual bool output_write(uintptr_t handle, const Byte *bytes, size_t len) = 0;
    virtual int output_close(uintptr_t handle) = 0;
};

inline constexpr int FORMAT_BIB = 6;
inline constexpr int FORMAT_BST = 7;
inline constexpr int FORMAT_TEX = 26;

// ------------------------------------------------------------ character classes

enum CharClass : uint8_t { Illegal = 0, Space = 1, Letter = 2, Digit = 3, Separator = 4, Other = 5 };
extern const std::array<CharClass, 256> CHAR_CLASS;
extern const std::array<int64_t, 256> CHAR_WIDTH_TABLE;
inline bool is_space(Byte b) { return CHAR_CLASS[b] == Space; }
inline Byte lower_ascii(Byte b) { return (b >= 'A' && b <= 'Z') ? Byte(b + 32) : b; }
inline Byte upper_ascii(Byte b) { return (b >= 'a' && b <= 'z') ? Byte(b - 32) : b; }
// Identifier bytes of style and database names.
bool is_id_byte(Byte b);

// ---------------------------------------------------------------- string pool

inline constexpr size_t POOL_STEP = 65536;
// The most the pool reserves at the start, whatever the bound.
inline constexpr uint64_t POOL_RESERVE_MAX = uint64_t(1) << 30;

struct StringPool {
    std::vector<Byte> strings;
    size_t pool_fill = 0;
    std::vector<size_t> offsets;
    StrNumber next_string = 1;
    // Whether the room for the whole bound was reserved at the job's start
    // (and is counted as it is filled); without it the pool grows as the
    // other tables do.
    bool room_reserved = false;

    StringPool();
    StrNumber add_string(const Byte *bytes, size_t len);
    StrNumber add_string(std::string_view s) { return add_string(reinterpret_cast<const Byte *>(s.data()), s.size()); }
    bool is_valid(StrNumber n) const { return n != 0 && n < next_string + 3 && n < offsets.size(); }
    const Byte *str_ptr(StrNumber n) const;
    size_t str_len(StrNumber n) const;
    std::string_view get_str(StrNumber n) const { return {reinterpret_cast<const char *>(str_ptr(n)), str_len(n)}; }
    size_t str_start(StrNumber n) const { return offsets[n - 1]; }
    void ensure(size_t end);
    // Releases the newest string (temporary strings live in stack order).
    void flush_string() {
        --next_string;
        pool_fill = offsets[next_string - 1];
    }
    // Makes a just-released string newest again.
    void unflush_string() {
        pool_fill = offsets[next_string];
        ++next_string;
    }
};

// ------------------------------------------------------------------ name table

enum Kind : uint16_t {
    K_Text = 1 << 0,
    K_Integer = 1 << 1,
    K_AuxCommand = 1 << 2,
    K_AuxFile = 1 << 3,
    K_BstCommand = 1 << 4,
    K_BstFile = 1 << 5,
    K_BibFile = 1 << 6,
    K_FileExt = 1 << 7,
    K_Cite = 1 << 8,
    K_LcCite = 1 << 9,
    K_BstFn = 1 << 10,
    K_BibCommand = 1 << 11,
    K_Macro = 1 << 12,
    K_ControlSeq = 1 << 13,
};

enum FnClass : uint8_t {
    FN_BUILTIN = 0,
    FN_WIZARD = 1,
    FN_FIELD = 2,
    FN_INT_ENTRY = 3,
    FN_STR_ENTRY = 4,
    FN_INT_GLOBAL = 5,
    FN_STR_GLOBAL = 6,
};

// A database of many entries has several nodes per entry, so a node is kept
// small: locations and cite numbers fit 32 bits (the buckets hold locations
// in 32 bits, and every cite has a node), and the hash keeps its low half.
struct Node {
    StrNumber text = 0;
    StrNumber macro = 0;   // Macro: value
    int64_t fn_datum = 0;  // BstFn
    int64_t integer = 0;   // Integer
    uint32_t hash = 0;     // of the text, low half
    uint32_t cite = 0;     // Cite: cite number
    uint32_t lc_cite = 0;  // LcCite: location of the as-written node
    uint16_t kinds = 0;
    uint8_t fn_class = 0;  // BstFn
    uint8_t command = 0;   // AuxCommand / BstCommand / BibCommand / ControlSeq
};
static_assert(sizeof(Node) == 48);

struct LookupResult {
    bool found;       // the text exists and has the kind asked for
    bool exists;      // the text exists at all
    HashPointer loc;  // meaningful when exists
};

struct HashData {
    std::vector<Node> nodes;
    std::vector<uint32_t> buckets;  // location + 1, 0 empty
    uint64_t seed;

    HashData();
    LookupResult lookup(const Byte *bytes, size_t len, Kind kind, const StringPool &pool) const;
    // Returns the location and whether the text already had the kind. A new
    // kind on an existing text leaves all other values alone; the caller
    // stores the kind's value.
    LookupResult lookup_insert(const Byte *bytes, size_t len, Kind kind, StringPool &pool);
    LookupResult lookup(std::string_view s, Kind kind, const StringPool &pool) const {
        return lookup(reinterpret_cast<const Byte *>(s.data()), s.size(), kind, pool);
    }
    LookupResult lookup_insert(std::string_view s, Kind kind, StringPool &pool) {
        return lookup_insert(reinterpret_cast<const Byte *>(s.data()), s.size(), kind, pool);
    }
    Node &at(HashPointer loc) { return nodes[loc]; }
    const Node &at(HashPointer loc) const { return nodes[loc]; }

private:
    uint64_t hash_bytes(const Byte *bytes, size_t len) const;
    void rehash();
};

// --------------------------------------------------------------- work buffers

enum BufferId { B_Line = 0, B_Saved = 1, B_Value = 2, B_Output = 3 };
inline constexpr size_t BUF_START = 20001;
inline constexpr size_t BUF_STEP = 20000;

struct GlobalBuffer {
    std::vector<Byte> buf[4];
    size_t buf_len = BUF_START;
    size_t token_start = 0, cursor = 0, line_end = 0;
    size_t value_fill = 0, output_fill = 0;

    GlobalBuffer();
    void grow_all();
    Byte *line() { return buf[B_Line].data(); }
    Byte *value() { return buf[B_Value].data(); }
    Byte *out() { return buf[B_Output].data(); }
    void copy_within(BufferId from, BufferId to, size_t from_start, size_t to_start, size_t len);
};

// --------------------------------------------------------------- input files

struct PeekableInput {
    uintptr_t handle = 0;
    int pending = -1;
    bool failed = false;
    // Bytes read from the bridge in blocks; the engine sees them one by one.
    std::vector<Byte> block;
    size_t block_pos = 0, block_len = 0;
};

struct File {
    StrNumber name = 0;
    PeekableInput input;
    uint32_t line = 0;
};

// --------------------------------------------------------------------- scanning

struct Scan {
    const char *stop_chars = "";  // NUL-terminated list
    int while_class = -1;
    int stop_class = -1;
};

enum ScanResult : uint8_t { IdNull = 0, SpecifiedCharAdjacent = 1, OtherCharAdjacent = 2, WhiteAdjacent = 3 };

// ------------------------------------------------------------ cites and entries

inline constexpr size_t MAX_CITES_START = 751;
inline constexpr size_t CITE_STEP = 750;
inline constexpr size_t FIELD_START = 17251;
inline constexpr size_t FIELD_STEP = 17250;
inline constexpr size_t ENT_STR_SIZE = 250;
inline constexpr size_t GLOB_STR_SIZE = 20000;
inline constexpr Byte END_OF_STRING = 127;
inline constexpr int64_t UNDEFINED_TYPE = -1;
inline constexpr size_t MAX_AUX_DEPTH = 20;
// Nesting limits that keep hostile style files from exhausting the native
// stack: function bodies inside function bodies, and calls inside calls.
inline constexpr size_t MAX_FN_DEF_DEPTH = 1000;
inline constexpr size_t MAX_EXEC_DEPTH = 10000;
// The longest field, preamble or macro value: values built by joining
// macros with "#" would otherwise double with every line of a database.
inline constexpr size_t MAX_FIELD_VALUE_SIZE = 100000;

struct CiteInfo {
    std::vector<StrNumber> keys;
    std::vector<size_t> xref_counts;
    std::vector<int64_t> entry_types;
    std::vector<Byte> found;
    size_t cite_cursor = 0, entry_cite = 0, cite_count = 0, old_cite_count = 0, star_mark = 0;
    CiteInfo();
    void grow();
};

enum WizKind : uint8_t { W_StrLit, W_IntLit, W_Call, W_Quoted, W_End };
struct WizOp {
    WizKind kind;
    HashPointer loc;
};

struct OtherData {
    std::vector<StrNumber> field_info;
    size_t field_count = 0, predefined_field_count = 0, crossref_field = 0;
    // Every body ends with an end item. The list starts with one lone end
    // item, the body of a function whose definition never completed (its
    // start stays 0), so running such a function does nothing.
    std::vector<WizOp> wiz_functions;
    OtherData() : field_info(FIELD_START, 0), wiz_functions{{W_End, 0}} {}
    void check_field_overflow(size_t required) {
        while (field_info.size() < required) field_info.resize(field_info.size() + FIELD_STEP, 0);
    }
};

// Where an entry string lives in the entry strings' bytes, what it holds and
// what room it has there (at most ENT_STR_SIZE).
struct EntryStr {
    size_t start = 0;
    uint8_t len = 0, room = 0;
};
static_assert(ENT_STR_SIZE <= UINT8_MAX);

struct EntryData {
    std::vector<int64_t> int_values;
    // Entry strings are mostly short (labels, sort keys): each slot takes
    // the room its longest value needed, at the end of one byte store, so
    // that a database of many entries does not hold ENT_STR_SIZE bytes for
    // every slot of every entry.
    std::vector<EntryStr> str_slots;
    std::vector<Byte> str_bytes;
    size_t int_count = 0, str_count = 0, sort_key_slot = 0;
    // The counts the tables were last laid out for.
    size_t laid_out_ints = SIZE_MAX, laid_out_strs = SIZE_MAX;
    void init_entries(size_t cite_count);
    // Bytes the store must grow by before `len` bytes go to `slot`.
    size_t str_growth(size_t slot, size_t len) const;
    void set_str(size_t slot, const Byte *bytes, size_t len);
    std::string_view str(size_t slot) const;
};

struct GlobalData {
    std::vector<Byte> slots;
    std::vector<size_t> glob_str_lengths;
    std::vector<StrNumber> glob_str_numbers;
    size_t glob_str_count = 0;
    GlobalData() { grow(); }
    void grow();
    void set_str(size_t slot, const Byte *bytes, size_t len);
    std::string_view str(size_t slot) const {
        return {reinterpret_cast<const char *>(slots.data() + slot * (GLOB_STR_SIZE + 1)), glob_str_lengths[slot]};
    }
};

struct BibData {
    std::vector<File> files;  // still to read, front first
    size_t front = 0;
    std::vector<StrNumber> preamble;
};

// --------------------------------------------------------------- interpreter

enum LitKind : uint8_t { L_Integer, L_String, L_Function, L_Missing, L_Illegal };
struct ExecVal {
    LitKind kind;
    int64_t v;  // integer value, StrNumber, location
    static ExecVal integer(int64_t x) { return {L_Integer, x}; }
    static ExecVal string(StrNumber s) { return {L_String, int64_t(s)}; }
    static ExecVal function(HashPointer p) { return {L_Function, int64_t(p)}; }
    static ExecVal missing(StrNumber s) { return {L_Missing, int64_t(s)}; }
    static ExecVal illegal() { return {L_Illegal, 0}; }
    StrNumber str() const { return StrNumber(v); }
};

// Built-in codes.
enum Builtin : uint8_t {
    BI_EQ,
    BI_GT,
    BI_LT,
    BI_PLUS,
    BI_MINUS,
    BI_CONCAT,
    BI_GETS,
    BI_ADD_PERIOD,
    BI_CALL_TYPE,
    BI_CHANGE_CASE,
    BI_CHR_TO_INT,
    BI_CITE,
    BI_DUPLICATE,
    BI_EMPTY,
    BI_FORMAT_NAME,
    BI_IF,
    BI_INT_TO_CHR,
    BI_INT_TO_STR,
    BI_MISSING,
    BI_NEWLINE,
    BI_NUM_NAMES,
    BI_POP,
    BI_PREAMBLE,
    BI_PURIFY,
    BI_QUOTE,
    BI_SKIP,
    BI_STACK,
    BI_SUBSTRING,
    BI_SWAP,
    BI_TEXT_LENGTH,
    BI_TEXT_PREFIX,
    BI_TOP,
    BI_TYPE,
    BI_WARNING,
    BI_WHILE,
    BI_WIDTH,
    BI_WRITE,
    BI_COUNT
};

// Control-sequence codes of special characters.
enum ControlSeq : uint8_t {
    CS_i = 0,
    CS_j = 1,
    CS_aa = 2,
    CS_AA = 3,
    CS_ae = 4,
    CS_AE = 5,
    CS_oe = 6,
    CS_OE = 7,
    CS_o = 8,
    CS_O = 9,
    CS_l = 10,
    CS_L = 11,
    CS_ss = 12
};

// ------------------------------------------------------------------ run record

struct Bibtex {
    // Job settings.
    int32_t crossref_threshold = 2;
    bool verbose = false;
    BibIo *io = nullptr;

    uint32_t history = 0, error_count = 0;
    uintptr_t terminal = 0, blg = 0, bbl = 0;
    size_t bbl_line = 1;

    bool bst_open = false;
    PeekableInput bst;
    StrNumber bst_name = 0;
    uint32_t bst_line = 0;

    HashPointer default_fn = 0;
    StrNumber empty_str = 0, default_type_str = 0, aux_ext_str = 0;
    bool seen_bibdata = false, seen_bibstyle = false, seen_citation = false, cite_all = false;
    bool seen_entry = false, seen_read = false, read_started = false, read_finished = false;
    size_t implicit_fn_count = 0;
    size_t fn_def_depth = 0, exec_depth = 0;

    // Stores.
    GlobalBuffer buffers;
    StringPool pool;
    HashData hash;
    CiteInfo cites;
    OtherData other;
    EntryData entries;
    GlobalData globals;
    BibData bibs;
    std::vector<File> aux_stack;

    // Interpreter state.
    std::vector<ExecVal> lit_stack;
    HashPointer exec_default_fn = 0;
    StrNumber temp_floor = 0;
    bool mess_with_entries = false;
    std::string scratch, scratch2;  // operand copies of released temporaries
    // Bounds of the job and what counts against them.
    BibtexLimits limits;
    std::chrono::steady_clock::time_point deadline;
    uint64_t steps = 0;       // of the job; the clock is read every STEPS_PER_CLOCK_READ
    uint64_t run_steps = 0;   // of the function run a style command started
    uint64_t lines_read = 0;  // of every input; the clock is read every STEPS_PER_CLOCK_READ
    uint64_t bbl_written = 0, blg_written = 0, term_written = 0;
    std::string stopped;  // why a bound stopped the job
    // Once a bound has stopped the job nothing more is written but the
    // closing words, and every reader and the interpreter end.
    bool halted = false, final_words = false;
    // Name formatting: the names text, the chosen name's token bytes with
    // their starts and preceding separators, the format and the result.
    std::string names_text, fmt_text, name_out, tok_bytes;
    std::vector<size_t> tok_starts;
    std::vector<Byte> tok_seps;
};

// ------------------------------------------------------------- store registry

// What a store is for: a table the job needs to its end, the string pool
// when its room for the whole bound was reserved once (so that it never
// moves, and takes memory only as it is filled), or a working copy that a
// refused allocation may drop.
enum class StoreUse : uint8_t { Table, Pool, WorkingCopy };

// Every store of a job, named once: `visit(store, use)` is called with each
// vector or string the record owns. The memory bound counts what they hold
// and a refused allocation releases the working copies, both by walking this
// list, so a store named here is counted and one that is not cannot grow.
// `Job` is `Bibtex` or `const Bibtex`.
template <class Job, class Visit>
void for_each_store(Job &b, Visit &&visit) {
    constexpr StoreUse table = StoreUse::Table, copy = StoreUse::WorkingCopy;
    for (auto &v : b.buffers.buf) visit(v, table);
    visit(b.pool.strings, b.pool.room_reserved ? StoreUse::Pool : table);
    visit(b.pool.offsets, table);
    visit(b.hash.nodes, table);
    visit(b.hash.buckets, table);
    visit(b.cites.keys, table);
    visit(b.cites.xref_counts, table);
    visit(b.cites.entry_types, table);
    visit(b.cites.found, table);
    visit(b.other.field_info, table);
    visit(b.other.wiz_functions, table);
    visit(b.entries.int_values, table);
    visit(b.entries.str_slots, table);
    visit(b.entries.str_bytes, table);
    visit(b.globals.slots, table);
    visit(b.globals.glob_str_lengths, table);
    visit(b.globals.glob_str_numbers, table);
    visit(b.bibs.files, table);
    for (auto &f : b.bibs.files) visit(f.input.block, table);
    visit(b.bibs.preamble, table);
    visit(b.aux_stack, table);
    for (auto &f : b.aux_stack) visit(f.input.block, table);
    visit(b.bst.block, table);
    visit(b.lit_stack, table);
    visit(b.stopped, table);
    for (auto *s : {&b.scratch, &b.scratch2, &b.names_text, &b.fmt_text, &b.name_out, &b.tok_bytes}) visit(*s, copy);
    visit(b.tok_starts, copy);
    visit(b.tok_seps, copy);
}

// -------------------------------------------------------------- module entry points

// pool.cpp
void insert_predefined(Bibtex &b);
Status add_database_cite(Bibtex &b, size_t n, HashPointer cite_loc, HashPointer lc_loc, size_t &next);
struct CiteLocs {
    bool found_as_written;
    HashPointer loc_as_written;
    bool found_lc;
    HashPointer loc_lc;
};
CiteLocs find_cite_locs_for_this_cite_key(Bibtex &b, StrNumber key);
int less_than(const Bibtex &b, size_t a, size_t c);

// log.cpp
// Ends the job as fatal, naming the style and the bound it passed: "why"
// says what the style did ("it needed more than 256 MiB of memory"). The
// first stop is the one reported.
Status stop_job(Bibtex &b, const std::string &why);
std::string size_text(uint64_t bytes);
// A report that one call of a built-in may give again for every byte of its
// operand: the first is written, the others are only counted (as warnings or
// errors), and one line says how many there were.
struct Repeats {
    bool error;
    uint64_t times = 0;
};
// Whether to write this report; counts it when not.
bool report_again(Bibtex &b, Repeats &r);
void end_repeats(Bibtex &b, const Repeats &r);
// A report of the style's run about the string `s`, shown between `before`
// and `after`, with where the style was.
Status report_string(Bibtex &b, Repeats &r, std::string_view before, StrNumber s, std::string_view after);
// The warning for a string whose braces do not balance.
inline Status brace_warning(Bibtex &b, StrNumber s, Repeats &r) {
    return report_string(b, r, "Warning--\"", s, "\" isn't a brace-balanced string");
}
void write_logs(Bibtex &b, std::string_view s);
void write_log_file(Bibtex &b, std::string_view s);
void write_term(Bibtex &b, std::string_view s);
void write_logs_u(Bibtex &b, uint64_t n);
void mark_warning(Bibtex &b);
void mark_error(Bibtex &b);
void mark_fatal(Bibtex &b);
Status this_cant_happen(Bibtex &b);
Status print_a_pool_str(Bibtex &b, StrNumber s);
Status out_pool_str(Bibtex &b, StrNumber s);
void print_a_token(Bibtex &b);
Status print_aux_name(Bibtex &b, StrNumber s);
Status print_bib_name(Bibtex &b, StrNumber s);
Status log_pr_bib_name(Bibtex &b, StrNumber s);
Status log_pr_bst_name(Bibtex &b);
void print_fn_class(Bibtex &b, HashPointer loc);
void print_bad_input_line(Bibtex &b);
Status aux_err_print(Bibtex &b);
Status bib_ln_num_print(Bibtex &b);
Status bib_err_print(Bibtex &b, bool entry);
Status bst_ln_num_print(Bibtex &b);
Status bst_err_print_and_look_for_blank_line(Bibtex &b);
Status hash_cite_confusion(Bibtex &b);
Status cite_key_disappeared_confusion(Bibtex &b);
Status bib_id_print(Bibtex &b, ScanResult r);
Status bst_id_print(Bibtex &b, ScanResult r);
Status eat_bib_print(Bibtex &b, bool entry);
Status bib_one_of_two_print(Bibtex &b, Byte c1, Byte c2, bool entry);
Status bib_equals_sign_print(Bibtex &b, bool entry);
Status bib_unbalanced_braces_print(Bibtex &b, bool entry);
Status bib_warn_print(Bibtex &b);
Status bst_warn_print(Bibtex &b);
Status print_missing_entry(Bibtex &b, StrNumber key);
Status overflow(Bibtex &b, const char *what, size_t limit);
Status bad_cross_reference_print(Bibtex &b, StrNumber referrer, StrNumber target);
Status nonexistent_cross_reference_error(Bibtex &b, StrNumber referrer, StrNumber target);
Status bst_mild_ex_warn_print(Bibtex &b);
Status bst_ex_warn_print(Bibtex &b);
Status bst_2print_string_size_exceeded(Bibtex &b);
Status bst_cant_mess_with_entries_print(Bibtex &b);
Status already_seen_function_print(Bibtex &b, HashPointer loc);
void output_bbl_line(Bibtex &b);
// Writes out[from, to) as a line of the .bbl, without its trailing white
// space (a line of white space only is not written at all).
void write_bbl_line(Bibtex &b, size_t from, size_t to);

// scan.cpp
bool peekable_open(Bibtex &b, PeekableInput &in, const Byte *name, size_t len, int format);
int peekable_getc(Bibtex &b, PeekableInput &in);
inline void peekable_ungetc(PeekableInput &in, int c) { in.pending = c; }
bool peekable_eof(Bibtex &b, PeekableInput &in);
int peekable_close(Bibtex &b, PeekableInput &in);
bool input_ln(Bibtex &b, PeekableInput &in);
bool scan_till(GlobalBuffer &g, const Scan &s, size_t end);
bool scan_till_nonempty(GlobalBuffer &g, const Scan &s, size_t end);
bool eat_bst_white_space(Bibtex &b);
ScanResult scan_identifier(GlobalBuffer &g, Byte c1, Byte c2, Byte c3);
void lower_case(Byte *buf, size_t start, size_t len);

// auxi.cpp
Status read_aux_files(Bibtex &b);

// bst.cpp
Status get_bst_command_and_process(Bibtex &b);

// read.cpp
Status bst_read_command(Bibtex &b);
// Lays the per-entry tables out again when variables were declared after
// READ (possible only after a READ that came before ENTRY).
Status ensure_entry_tables(Bibtex &b);

// bibs.cpp
bool eat_bib_white_space(Bibtex &b);
Status get_bib_command_or_entry_and_process(Bibtex &b, HashPointer &cur_macro_loc, HashPointer &field_name_loc);

// exec.cpp
Status execute_fn(Bibtex &b, HashPointer fn);
// One function run that a style command starts, with its own step count,
// and the checks after it.
Status run_command_function(Bibtex &b, HashPointer fn);
// Bytes the job holds in its stores: what each has reserved, which is what
// it has touched at most (a store that shrinks keeps its pages), and for the
// string pool what it holds.
uint64_t memory_in_use(const Bibtex &b);
inline constexpr uint64_t STEPS_PER_CLOCK_READ = 1024;
Status bounds_reached(Bibtex &b);
// Counts one step of the interpreter against the job's bounds. Memory is
// counted where it is taken (room_for); here only as a backstop.
inline Status step(Bibtex &b) {
    ++b.steps;
    if (++b.run_steps > b.limits.operations || b.steps % STEPS_PER_CLOCK_READ == 0 || b.halted)
        return bounds_reached(b);
    return Status::Ok;
}
// Whether `bytes` more may be held; a fatal stop otherwise. Asked before
// every store grows.
Status room_for(Bibtex &b, uint64_t bytes);
// Bytes the job may still take.
uint64_t memory_left(const Bibtex &b);
// The memory and time bounds between the items of an input.
Status reading_bounds(Bibtex &b);
// Grows every work buffer by one step when the job may hold it.
Status grow_buffers(Bibtex &b);
// The capacity a store of `size` elements in `cap` grows to when it must
// hold `need`, when the job may take `room` more of its elements; 0 when
// `need` does not fit. The new block is taken while the old one is still
// held, so it must fit in the room by itself. Far from the bound the store
// doubles, so that one growing step by step costs linear time; near it the
// store takes half of what is left, never less than it needs, so that the
// other stores can still grow and a job whose data fits finishes.
size_t grown_capacity(size_t cap, size_t size, size_t need, uint64_t room);
// Bytes the pool may still take for `len` more bytes of strings; grows it by
// the rule above when it must.
Status pool_room(Bibtex &b, size_t len);
// Lets `v` hold `n` elements when the job may hold them.
template <class V>
Status reserve(Bibtex &b, V &v, size_t n) {
    if (n <= v.capacity()) return Status::Ok;
    size_t cap = grown_capacity(v.capacity(), v.size(), n, memory_left(b) / sizeof(typename V::value_type));
    if (cap == 0) return room_for(b, uint64_t(n) * sizeof(typename V::value_type));
    v.reserve(cap);
    return Status::Ok;
}
Status check_command_execution(Bibtex &b);
void init_command_execution(Bibtex &b, bool mess);
Status pop_stack(Bibtex &b, ExecVal &out);
// A stack that cannot grow stops the job (the push is dropped: nothing runs
// after it).
void push_stack_grow(Bibtex &b, ExecVal v);
inline void push_stack(Bibtex &b, ExecVal v) {
    if (b.lit_stack.size() == b.lit_stack.capacity()) return push_stack_grow(b, v);
    b.lit_stack.push_back(v);
}
Status print_wrong_stk_lit(Bibtex &b, ExecVal v, LitKind wanted);
Status print_stk_lit(Bibtex &b, ExecVal v);
// Copies a popped string's bytes into `out` (valid for released temporaries).
Status copy_str(Bibtex &b, StrNumber s, std::string &out);
Status push_new_string(Bibtex &b, const Byte *bytes, size_t len);
inline Status push_new_string(Bibtex &b, std::string_view s) {
    return push_new_string(b, reinterpret_cast<const Byte *>(s.data()), s.size());
}
inline bool is_temp(const Bibtex &b, ExecVal v) { return v.kind == L_String && v.str() >= b.temp_floor; }
// Pushes a popped string again unchanged, re-establishing a released temporary.
void repush_string(Bibtex &b, ExecVal v);

// builtins.cpp
Status builtin_string_int(Bibtex &b, Builtin code);

// names.cpp
Status builtin_num_names(Bibtex &b);
Status builtin_format_name(Bibtex &b);

// special.cpp
Status builtin_change_case(Bibtex &b);
Status builtin_purify(Bibtex &b);
Status builtin_width(Bibtex &b);
// Looks a control-sequence name up; -1 when unknown.
int control_seq_code(Bibtex &b, const Byte *name, size_t len);

// bibtex.cpp
void bibtex_main(Bibtex &b, const char *aux_name);

}  // namespace orvanite::bibtex
