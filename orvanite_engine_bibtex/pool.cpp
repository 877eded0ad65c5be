// The engine's stores: string pool, name table, work buffers, cite and entry
// tables, string globals, the fixed character tables, and the names that
// exist before any input is read.
#include "bibtex_internal.hpp"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace orvanite::bibtex {

// Keeps the tables that the engine's commands share. StringPool stores text as numbered byte
// ranges, and HashData maps a text to one node whose kind bits record the roles that text plays,
// such as command, field or cite key. Names are passed around as node locations and texts as
// string numbers, because both stay the same when the arrays behind them grow. Cites, entry
// variables and global strings sit in flat arrays indexed by cite or slot number.
// insert_predefined must run before lookups that expect built-in names. A broken internal rule
// ends in bib_internal_error, which prints and aborts, so its callers have no recovery path.
void bib_internal_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("bibtex internal error: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::abort();
}

// ------------------------------------------------------------ character tables

static constexpr CharClass class_of(int c) {
    // The three blanks have to be tested first, since tab and carriage return are below 0x20 and
    // the next test would make them Illegal. Line feed (0x0A) is not among them and does come out
    // as Illegal.
    if (c == 0x09 || c == 0x0D || c == 0x20) return Space;
    if (c < 0x20 || c == 0x7F) return Illegal;
    // Bytes from 0x80 up count as letters, so the bytes of a multi-byte UTF-8 character stay
    // together in a word instead of splitting it.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80) return Letter;
    if (c >= '0' && c <= '9') return Digit;
    if (c == '-' || c == '~') return Separator;
    return Other;
}

static constexpr auto CLASS_TABLE = [] {
    std::array<CharClass, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = class_of(c);
    return t;
}();
const std::array<CharClass, 256> CHAR_CLASS = CLASS_TABLE;

static constexpr auto WIDTH_TABLE = [] {
    std::array<int64_t, 256> w{};
    // Entry k is the width of character k + 32, so the list must keep exactly 95 values in code
    // order. 'A' is 65 and reads entry 33, which is 750. Codes outside 32 to 126 keep width 0.
    const int64_t printable[95] = {
        // 32-47
        278, 278, 500, 833, 500, 833, 778, 278, 389, 389, 500, 778, 278, 333, 278, 500,
        // 48-57
        500, 500, 500, 500, 500, 500, 500, 500, 500, 500,
        // 58-64
        278, 278, 278, 778, 472, 472, 778,
        // 65-90
        750, 708, 722, 764, 681, 653, 785, 750, 361, 514, 778, 625, 917, 750, 778, 681, 778, 736, 556, 722, 750, 750,
        1028, 750, 750, 611,
        // 91-96
        278, 500, 278, 500, 278, 278,
        // 97-122
        500, 556, 444, 556, 444, 306, 500, 556, 278, 306, 528, 278, 833, 556, 500, 556, 528, 392, 394, 389, 556, 528,
        722, 528, 528, 444,
        // 123-126
        500, 1000, 500, 500};
    for (int c = 32; c < 127; ++c) w[c] = printable[c - 32];
    return w;
}();
const std::array<int64_t, 256> CHAR_WIDTH_TABLE = WIDTH_TABLE;

bool is_id_byte(Byte b) {
    // Control characters and the space are refused here and the listed punctuation below. The rest
    // passes, including digits and bytes from 0x80 up.
    if (b <= 0x20) return false;
    switch (b) {
    case '"':
    case '#':
    case '%':
    case '\'':
    case '(':
    case ')':
    case ',':
    case '=':
    case '{':
    case '}': return false;
    default: return true;
    }
}

// ---------------------------------------------------------------- string pool

StringPool::StringPool() {
    strings.assign(POOL_STEP, 0);
    offsets.reserve(2048);
    // String n runs from offsets[n - 1] to offsets[n], so the leading 0 gives string 1 its start.
    // With offsets 0, 3, 5, string 2 starts at byte 3 and is 2 bytes long.
    offsets.push_back(0);
}

void StringPool::ensure(size_t end) {
    while (strings.size() < end) strings.resize(strings.size() + POOL_STEP, 0);
}

StrNumber StringPool::add_string(const Byte *bytes, size_t len) {
    ensure(pool_fill + len);
    if (len) std::memmove(strings.data() + pool_fill, bytes, len);
    pool_fill += len;
    // An end slot for this number may already exist if next_string has been moved back. It is then
    // overwritten, so that offsets[n] stays the end of string n whether the number is new or
    // reused.
    if (offsets.size() == next_string) offsets.push_back(pool_fill);
    else offsets[next_string] = pool_fill;
    return next_string++;
}

// The pointer leads into the strings vector, so a later add_string that makes the pool grow can
// leave it dangling. Keep the string number across such calls and ask for the pointer again.
const Byte *StringPool::str_ptr(StrNumber n) const {
    if (!is_valid(n)) bib_internal_error("String number %zu doesn't exist", n);
    return strings.data() + offsets[n - 1];
}

size_t StringPool::str_len(StrNumber n) const {
    if (!is_valid(n)) bib_internal_error("String number %zu doesn't exist", n);
    // A released string whose end slot was reused reads as empty rather than
    // as a negative range.
    return offsets[n] >= offsets[n - 1] ? offsets[n] - offsets[n - 1] : 0;
}

// ------------------------------------------------------------------ name table

HashData::HashData() {
    // The seed is drawn once, so every table in the process hashes alike. Bucket positions can
    // differ from run to run, but node locations do not depend on the hash: they count up in order
    // of insertion.
    static const uint64_t process_seed = [] {
        std::random_device rd;
        return (uint64_t(rd()) << 32) ^ rd();
    }();
    seed = process_seed;
    // The bucket count must be a power of two, because probes reduce a hash with size - 1 as a
    // mask. Doubling in rehash keeps it so. A bucket holds a node location plus one, which leaves
    // 0 to mean empty.
    buckets.assign(1 << 14, 0);
    nodes.reserve(4096);
}

uint64_t HashData::hash_bytes(const Byte *bytes, size_t len) const {
    uint64_t h = seed ^ 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; ++i) {
        h ^= bytes[i];
        h *= 0x100000001b3ull;
    }
    // The mask keeps just the low bits of a hash, so these steps fold the high bits down into them
    // before the value is cut to 32 bits.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

void HashData::rehash() {
    buckets.assign(buckets.size() * 2, 0);
    size_t mask = buckets.size() - 1;
    // Nodes stay where they are and only the buckets are refilled, so locations held elsewhere
    // remain valid. The stored hash is reused and no text is compared, since no two nodes hold the
    // same text.
    for (size_t loc = 0; loc < nodes.size(); ++loc) {
        size_t i = nodes[loc].hash & mask;
        while (buckets[i]) i = (i + 1) & mask;
        buckets[i] = uint32_t(loc + 1);
    }
}

// Probes forward from the hash's home bucket until the text or an empty bucket turns up. found
// means the text exists with this kind, while exists alone means it is known in some other role.
// When neither is set, loc is just 0 and must not be used.
LookupResult HashData::lookup(const Byte *bytes, size_t len, Kind kind, const StringPool &pool) const {
    const uint32_t h = uint32_t(hash_bytes(bytes, len));
    size_t mask = buckets.size() - 1;
    for (size_t i = h & mask; buckets[i]; i = (i + 1) & mask) {
        const Node &n = nodes[buckets[i] - 1];
        // Comparing the stored hash first spares most mismatches a trip to the pool. Equal hashes
        // still need the length and byte checks, because different texts can share one.
        if (n.hash != h) continue;
        size_t l = pool.str_len(n.text);
        if (l == len && (len == 0 || std::memcmp(pool.str_ptr(n.text), bytes, len) == 0))
            return {(n.kinds & kind) != 0, true, buckets[i] - 1};
    }
    return {false, false, 0};
}

LookupResult HashData::lookup_insert(const Byte *bytes, size_t len, Kind kind, StringPool &pool) {
    LookupResult r = lookup(bytes, len, kind, pool);
    if (r.found) return r;
    // The text is already stored for another use, so its node gains the new kind instead of a
    // second copy being made. found is still false, which tells the caller that this role is new
    // and its data has to be filled in.
    if (r.exists) {
        nodes[r.loc].kinds |= kind;
        return {false, true, r.loc};
    }
    // Keeping at least half the buckets empty is what makes the probing loops end. With 16384
    // buckets, the 8193rd node asks for 16386 and doubles the table first. This must come before
    // the bucket is chosen, as the mask changes with the size.
    if ((nodes.size() + 1) * 2 > buckets.size()) rehash();
    Node n;
    n.hash = uint32_t(hash_bytes(bytes, len));
    n.text = pool.add_string(bytes, len);
    n.kinds = kind;
    HashPointer loc = nodes.size();
    nodes.push_back(n);
    size_t mask = buckets.size() - 1;
    size_t i = n.hash & mask;
    while (buckets[i]) i = (i + 1) & mask;
    buckets[i] = uint32_t(loc + 1);
    return {false, false, loc};
}

// --------------------------------------------------------------- work buffers

GlobalBuffer::GlobalBuffer() {
    for (auto &b : buf) b.assign(BUF_START + 1, 0);
}

// The buffers grow together because one buf_len describes them all, and text is copied between
// them at equal offsets.
void GlobalBuffer::grow_all() {
    for (auto &b : buf) b.resize(b.size() + BUF_STEP, 0);
    buf_len += BUF_STEP;
}

void GlobalBuffer::copy_within(BufferId from, BufferId to, size_t from_start, size_t to_start, size_t len) {
    // The comparison is strict, so a range that ends exactly at buf_len is refused too. memmove is
    // needed because from and to may name the same buffer with overlapping ranges.
    if (!(to_start + len < buf_len)) bib_internal_error("assertion failed: to_start + len < self.buf_len");
    if (!(from_start + len < buf_len)) bib_internal_error("assertion failed: from_start + len < self.buf_len");
    if (len) std::memmove(buf[to].data() + to_start, buf[from].data() + from_start, len);
}

// ------------------------------------------------------------ cites and entries

CiteInfo::CiteInfo()
    : keys(MAX_CITES_START, 0), xref_counts(MAX_CITES_START, 0), entry_types(MAX_CITES_START, 0),
      found(MAX_CITES_START, 0) {}

// The four arrays are parallel and indexed by cite number, so they must be lengthened together.
void CiteInfo::grow() {
    size_t n = keys.size() + CITE_STEP;
    keys.resize(n, 0);
    xref_counts.resize(n, 0);
    entry_types.resize(n, 0);
    found.resize(n, 0);
}

void EntryData::init_entries(size_t cite_count) {
    // Remembering the counts used for this layout lets ensure_entry_tables notice variables
    // declared later. The assignments reset every value: with 3 cites and 2 integers, int_values
    // becomes 4 * 3 + 1 = 13 zeros. Each string slot also starts with no bytes of its own.
    laid_out_ints = int_count;
    laid_out_strs = str_count;
    int_values.assign((cite_count + 1) * (int_count + 1) + 1, 0);
    str_slots.assign((cite_count + 1) * (str_count + 1) + 1, EntryStr{});
    str_bytes.clear();
}

// A slot that needs more room than it has moves to the end, taking twice
// its old room (up to the longest entry string), so that a style that
// lengthens a string step by step leaves little behind.
static size_t new_room(const EntryStr &s, size_t len) {
    // A slot with room for 20 bytes that must hold 25 gets 40, provided ENT_STR_SIZE allows it.
    // The outer max covers a fresh slot, whose doubled room would be too small.
    return std::max(len, std::min<size_t>(ENT_STR_SIZE, 2 * s.room));
}

size_t EntryData::str_growth(size_t slot, size_t len) const {
    if (slot >= str_slots.size()) bib_internal_error("entry string slot %zu out of range", slot);
    return len <= str_slots[slot].room ? 0 : new_room(str_slots[slot], len);
}

void EntryData::set_str(size_t slot, const Byte *bytes, size_t len) {
    if (len > ENT_STR_SIZE) bib_internal_error("assertion failed: val.len() <= ENT_STR_SIZE");
    // A result of 0 means the string fits where it is. Otherwise the slot is pointed at fresh
    // bytes at the end, and its old bytes stay unused until init_entries clears the array.
    if (size_t grow = str_growth(slot, len)) {
        str_slots[slot].start = str_bytes.size();
        str_slots[slot].room = uint8_t(grow);
        str_bytes.resize(str_bytes.size() + grow);
    }
    EntryStr &s = str_slots[slot];
    if (len) std::memcpy(str_bytes.data() + s.start, bytes, len);
    // An entry string ends at its first end-of-string byte, as it always has.
    const void *end = len ? std::memchr(bytes, END_OF_STRING, len) : nullptr;
    s.len = uint8_t(end ? size_t(static_cast<const Byte *>(end) - bytes) : len);
}

// The view points into str_bytes, so it must not be kept across a set_str that makes a slot grow.
std::string_view EntryData::str(size_t slot) const {
    if (slot >= str_slots.size()) bib_internal_error("entry string slot %zu out of range", slot);
    const EntryStr &s = str_slots[slot];
    return {reinterpret_cast<const char *>(str_bytes.data() + s.start), s.len};
}

void GlobalData::grow() {
    size_t slots_now = glob_str_lengths.size() + 10;
    // Slot s starts at s * (GLOB_STR_SIZE + 1). That width never changes, so lengthening the array
    // leaves existing strings in place.
    slots.resize(slots_now * (GLOB_STR_SIZE + 1), 0);
    glob_str_lengths.resize(slots_now, 0);
    glob_str_numbers.resize(slots_now, 0);
}

void GlobalData::set_str(size_t slot, const Byte *bytes, size_t len) {
    if (len > GLOB_STR_SIZE) bib_internal_error("global string too long");
    if (len) std::memmove(slots.data() + slot * (GLOB_STR_SIZE + 1), bytes, len);
    glob_str_lengths[slot] = len;
}

// Records entry n under two names. The lowercase node leads to the node of the key as written, and
// that one holds the cite number, so a reference in different case still reaches the entry. The
// caller continues from next.
Status add_database_cite(Bibtex &b, size_t n, HashPointer cite_loc, HashPointer lc_loc, size_t &next) {
    CiteInfo &c = b.cites;
    if (n == c.keys.size()) c.grow();
    b.other.check_field_overflow(b.other.field_count * (n + 1));
    Node &cite = b.hash.at(cite_loc);
    c.keys[n] = cite.text;
    cite.kinds |= K_Cite;
    cite.cite = n;
    Node &lc = b.hash.at(lc_loc);
    lc.kinds |= K_LcCite;
    lc.lc_cite = cite_loc;
    next = n + 1;
    return Status::Ok;
}

CiteLocs find_cite_locs_for_this_cite_key(Bibtex &b, StrNumber key) {
    std::string &s = b.scratch2;
    s.assign(b.pool.get_str(key));
    // This lookup must precede the loop below, which lowercases the scratch copy in place. A key
    // "Knuth84" is sought first as written and then as "knuth84". Each location counts only if its
    // found flag is set.
    LookupResult as_written = b.hash.lookup(s, K_Cite, b.pool);
    for (char &ch : s) ch = char(lower_ascii(Byte(ch)));
    LookupResult lc = b.hash.lookup(s, K_LcCite, b.pool);
    return {as_written.found, as_written.loc, lc.found, lc.loc};
}

// Despite its name this is a three-way comparison of sort keys, giving -1, 0 or 1. Bytes compare
// as unsigned values, and a key that is a prefix of the other comes first: "ab" against "abc"
// gives -1.
int less_than(const Bibtex &b, size_t x, size_t y) {
    const EntryData &e = b.entries;
    std::string_view a = e.str(x * e.str_count + e.sort_key_slot);
    std::string_view c = e.str(y * e.str_count + e.sort_key_slot);
    size_t n = std::min(a.size(), c.size());
    int r = n ? std::memcmp(a.data(), c.data(), n) : 0;
    if (r != 0) return r < 0 ? -1 : 1;
    if (a.size() == c.size()) return 0;
    return a.size() < c.size() ? -1 : 1;
}

// ------------------------------------------------------------- pre-defined names

void insert_predefined(Bibtex &b) {
    StringPool &p = b.pool;
    HashData &h = b.hash;
    b.aux_ext_str = h.at(h.lookup_insert(".aux", K_FileExt, p).loc).text;

    const char *aux_cmds[] = {"\\bibdata", "\\bibstyle", "\\citation", "\\@input"};
    // The command code is the name's position in the list, so reordering a list changes what the
    // codes mean. A text has one node with one command field, so these lists must not share a
    // name.
    for (uint8_t i = 0; i < 4; ++i) h.at(h.lookup_insert(aux_cmds[i], K_AuxCommand, p).loc).command = i;

    const char *bst_cmds[] = {"entry", "execute", "function", "integers", "iterate",
                              "macro", "read",    "reverse",  "sort",     "strings"};
    for (uint8_t i = 0; i < 10; ++i) h.at(h.lookup_insert(bst_cmds[i], K_BstCommand, p).loc).command = i;

    const char *bib_cmds[] = {"comment", "preamble", "string"};
    for (uint8_t i = 0; i < 3; ++i) h.at(h.lookup_insert(bib_cmds[i], K_BibCommand, p).loc).command = i;

    const char *builtins[BI_COUNT] = {"=",
                                      ">",
                                      "<",
                                      "+",
                                      "-",
                                      "*",
                                      ":=",
                                      "add.period$",
                                      "call.type$",
                                      "change.case$",
                                      "chr.to.int$",
                                      "cite$",
                                      "duplicate$",
                                      "empty$",
                                      "format.name$",
                                      "if$",
                                      "int.to.chr$",
                                      "int.to.str$",
                                      "missing$",
                                      "newline$",
                                      "num.names$",
                                      "pop$",
                                      "preamble$",
                                      "purify$",
                                      "quote$",
                                      "skip$",
                                      "stack$",
                                      "substring$",
                                      "swap$",
                                      "text.length$",
                                      "text.prefix$",
                                      "top$",
                                      "type$",
                                      "warning$",
                                      "while$",
                                      "width$",
                                      "write$"};
    for (int i = 0; i < BI_COUNT; ++i) {
        HashPointer loc = h.lookup_insert(builtins[i], K_BstFn, p).loc;
        // The node is fetched afresh through its location, because an insertion can move the nodes
        // and invalidate a reference. The order of builtins has to match the BI_ constants, as the
        // index becomes fn_datum.
        h.at(loc).fn_class = FN_BUILTIN;
        h.at(loc).fn_datum = i;
        if (i == BI_SKIP) b.default_fn = loc;
    }

    b.empty_str = h.at(h.lookup_insert("", K_Text, p).loc).text;
    b.default_type_str = h.at(h.lookup_insert("default.type", K_Text, p).loc).text;

    struct {
        const char *name;
        uint8_t code;
    } seqs[] = {{"i", CS_i},   {"j", CS_j}, {"oe", CS_oe}, {"OE", CS_OE}, {"ae", CS_ae}, {"AE", CS_AE}, {"aa", CS_aa},
                {"AA", CS_AA}, {"o", CS_o}, {"O", CS_O},   {"l", CS_l},   {"L", CS_L},   {"ss", CS_ss}};
    for (auto &s : seqs) h.at(h.lookup_insert(s.name, K_ControlSeq, p).loc).command = s.code;

    HashPointer loc = h.lookup_insert("crossref", K_BstFn, p).loc;
    h.at(loc).fn_class = FN_FIELD;
    h.at(loc).fn_datum = 0;
    // Field 0 is now taken, so the style's own fields number from 1. predefined_field_count marks
    // that boundary, and cross-reference inheritance starts there.
    b.other.field_count = 1;
    b.other.predefined_field_count = 1;
    b.other.crossref_field = 0;

    loc = h.lookup_insert("sort.key$", K_BstFn, p).loc;
    h.at(loc).fn_class = FN_STR_ENTRY;
    h.at(loc).fn_datum = 0;
    // The sort key takes string slot 0 of every entry, which less_than relies on to find it.
    b.entries.str_count = 1;
    b.entries.sort_key_slot = 0;

    loc = h.lookup_insert("entry.max$", K_BstFn, p).loc;
    h.at(loc).fn_class = FN_INT_GLOBAL;
    h.at(loc).fn_datum = int64_t(ENT_STR_SIZE);
    loc = h.lookup_insert("global.max$", K_BstFn, p).loc;
    h.at(loc).fn_class = FN_INT_GLOBAL;
    h.at(loc).fn_datum = int64_t(GLOB_STR_SIZE);
}

}  // namespace orvanite::bibtex
