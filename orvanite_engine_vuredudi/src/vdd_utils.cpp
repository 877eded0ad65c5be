/* Converter utilities: allocation, messages, binary readers, the chained
 * hash table, the pointer stack, little text parsers, PDF dates and the
 * opening of font files by their signatures. */
#include "vdd_utils.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Static zeros give keep_cache 0, which lets vdd_delete_temp_file remove files until an option
// changes it.
vdd_conf_t vdd_conf = {0, 0, {0}};
int64_t ovpi_source_date_epoch = -1;
char work_buffer[WORK_BUFFER_SIZE];

/* ---------------------------------------------------------------- memory */

void *vdd_new(uint32_t size)
{
    // malloc(0) may return NULL, which the test below would take for running out of memory, so a
    // request for nothing asks for one byte. The block comes back uninitialised;
    // ht_init_table_sized, for instance, has to clear its slots itself.
    void *result = malloc(size ? (size_t)size : 1);
    if (!result)
        _ov_abort("Out of memory - asked for %u bytes\n", size);
    return result;
}

void *vdd_renew(void *mem, uint32_t size)
{
    // Size 0 frees the block and gives NULL without aborting, so here a NULL result does not mean
    // a failure. The caller must drop its old pointer in either case.
    if (size == 0) {
        free(mem);
        return NULL;
    }
    void *result = realloc(mem, size);
    if (!result)
        _ov_abort("Out of memory - asked for %u bytes\n", size);
    return result;
}

/* -------------------------------------------------------------- messages */

static int _mesg_quietness = 0;
// Set by vdd_warning and cleared by vdd_message, so that a run of consecutive warnings gets one
// separating newline before the first. A silenced message returns early and leaves it as it was.
static int _last_was_warning = 0;
// Shared by vdd_message and vdd_warning. Longer text is cut to 1,023 bytes and the terminator.
static char _mesg_buffer[1024];

/* The bridge hands out the standard output handle per run; keep the last one
 * together with the run state it belongs to. */
static ov_core_bridge_state *_mesg_state = NULL;
static ov_output_handle _mesg_handle = 0;

// Opens the output on first use and again when the bridge state pointer differs from the
// remembered one. The pointer test alone cannot tell two runs whose state has the same address,
// which is why shut_up and vdd_messages_new_run clear the handle as well.
static ov_output_handle mesg_output(void)
{
    ov_core_bridge_state *state = _ovbc_get_core_state();
    if (!_mesg_handle || state != _mesg_state) {
        _mesg_state = state;
        _mesg_handle = ovstub_output_open_stdout();
    }
    if (!_mesg_handle)
        _ov_abort("vuredudi cannot get output logging handle?!");
    return _mesg_handle;
}

static void mesg_write(const char *text, size_t length)
{
    ov_output_handle out = mesg_output();
    ovstub_output_write(out, text, length);
}

// Makes the next message open its output afresh and lets the first warning of the run start with
// its newline. The quietness level stays; shut_up is what changes it.
void vdd_messages_new_run(void)
{
    _mesg_state = NULL;
    _mesg_handle = 0;
    _last_was_warning = 0;
}

// Level 0 lets everything through, 1 silences vdd_message, and 2 or more silences vdd_warning too.
void shut_up(int quietness)
{
    /* Runs set the level as they start: a handle of an earlier run must not
       be used again (the bridge state may sit at the same address). */
    _mesg_state = NULL;
    _mesg_handle = 0;
    _mesg_quietness = quietness;
}

void vdd_message(const char *fmt, ...)
{
    if (_mesg_quietness > 0)
        return;
    va_list argp;
    va_start(argp, fmt);
    int n = vsnprintf(_mesg_buffer, sizeof(_mesg_buffer), fmt, argp);
    va_end(argp);
    if (n < 0)
        return;
    // vsnprintf returns the length the whole text would have had, not what was stored. For a
    // 2,000-byte text n is 2000, but 1,023 bytes are in the buffer, and writing n bytes would read
    // past its end.
    size_t len = (size_t)n < sizeof(_mesg_buffer) ? (size_t)n : sizeof(_mesg_buffer) - 1;
    mesg_write(_mesg_buffer, len);
    _last_was_warning = 0;
}

void vdd_warning(const char *fmt, ...)
{
    if (_mesg_quietness > 1)
        return;
    if (!_last_was_warning)
        mesg_write("\n", 1);
    va_list argp;
    va_start(argp, fmt);
    int n = vsnprintf(_mesg_buffer, sizeof(_mesg_buffer), fmt, argp);
    va_end(argp);
    size_t len = 0;
    // A formatting error leaves len at 0, so the warning still goes out, with empty text, and the
    // terminator set below keeps an older message in the buffer from being repeated.
    if (n > 0)
        len = (size_t)n < sizeof(_mesg_buffer) ? (size_t)n : sizeof(_mesg_buffer) - 1;
    _mesg_buffer[len] = '\0';
    mesg_write("warning: ", 9);
    mesg_write(_mesg_buffer, len);
    mesg_write("\n", 1);
    // The finished text goes through "%s" because it may itself hold percent signs, which must not
    // be read as conversions.
    ovstub_issue_warning("%s", _mesg_buffer);
    _last_was_warning = 1;
}

/* -------------------------------------------------------- binary readers */

static int read_byte_or_die(ov_input_handle handle)
{
    int ch = ovstub_input_getc(handle);
    if (ch < 0)
        _ov_abort("File ended prematurely\n");
    return ch;
}

int32_t ov_get_unsigned_byte(ov_input_handle handle)
{
    return read_byte_or_die(handle);
}

int32_t ov_get_signed_byte(ov_input_handle handle)
{
    int byte = read_byte_or_die(handle);
    // Two's complement by hand: 0x7f stays 127, 0x80 becomes -128 and 0xff becomes -1.
    if (byte >= 0x80)
        byte -= 0x100;
    return byte;
}

int32_t ov_get_unsigned_pair(ov_input_handle handle)
{
    int32_t pair = read_byte_or_die(handle);
    // The two reads stand in separate statements because the high byte must be taken from the
    // input first.
    pair = (pair << 8) | read_byte_or_die(handle);
    return pair;
}

int32_t ov_get_signed_pair(ov_input_handle handle)
{
    // The sign comes from the high byte alone and the low byte is added unsigned: bytes ff fe give
    // -1 * 256 + 254 = -2. Multiplying avoids a left shift of a negative number.
    int32_t pair = ov_get_signed_byte(handle);
    pair = pair * 256 + read_byte_or_die(handle);
    return pair;
}

uint32_t ov_get_unsigned_quad(ov_input_handle handle)
{
    // Built up unsigned, so a first byte of 0x80 or more can move into the top bit without signed
    // overflow.
    uint32_t quad = 0;
    for (int i = 0; i < 4; i++)
        quad = (quad << 8) | (uint32_t)read_byte_or_die(handle);
    return quad;
}

int32_t ov_get_signed_quad(ov_input_handle handle)
{
    return (int32_t)ov_get_unsigned_quad(handle);
}

uint32_t ov_get_unsigned_num(ov_input_handle handle, unsigned char num)
{
    uint32_t val = (uint32_t)read_byte_or_die(handle);
    // The low two bits of num say how many bytes follow the first one: 0 reads one byte in total,
    // 3 reads four. Higher bits are ignored, so an opcode whose low bits hold the size can be
    // passed whole.
    for (int i = 0; i < (num & 3); i++)
        val = (val << 8) | (uint32_t)read_byte_or_die(handle);
    return val;
}

int32_t ov_get_positive_quad(ov_input_handle handle, const char *type, const char *name)
{
    // A value with the top bit set, 0x80000000 or more, comes out negative and ends the run; type
    // and name only word the message.
    int32_t val = ov_get_signed_quad(handle);
    if (val < 0)
        _ov_abort("Bad %s: negative %s: %d", type, name, val);
    return val;
}

void ov_skip_bytes(unsigned int n, ov_input_handle handle)
{
    while (n-- > 0)
        read_byte_or_die(handle);
}

// Reads one line without its line end, taking LF, CR or CR LF as the end. NULL means the input
// ended before a character was read; a blank line gives an empty string, and a last line without a
// line end is returned as usual.
char *ov_mfgets(char *buffer, int length, ov_input_handle handle)
{
    if (length < 2) {
        if (length > 0)
            buffer[0] = '\0';
        return buffer;
    }
    int ch = 0, i = 0;
    // The room test comes before the read, so a full buffer consumes nothing more. A line longer
    // than length - 1 characters continues in the next call.
    while (i < length - 1 && (ch = ovstub_input_getc(handle)) >= 0 && ch != '\n' && ch != '\r')
        buffer[i++] = (char)ch;
    buffer[i] = '\0';
    if (ch < 0 && i == 0)
        return NULL;
    // After a CR, a following LF belongs to the same line end and is swallowed. Another character
    // starts the next line and is put back.
    if (ch == '\r') {
        ch = ovstub_input_getc(handle);
        if (ch >= 0 && ch != '\n')
            ovstub_input_ungetc(handle, ch);
    }
    return buffer;
}

ssize_t vdd_read_upto(ov_input_handle handle, void *buffer, size_t count)
{
    size_t total = 0;
    while (total < count) {
        // One partial read may deliver less than asked for without being at the end, so the loop
        // goes on until count is reached or a read returns 0.
        ssize_t n = ovstub_input_read_partial(handle, (char *)buffer + total, count - total);
        // An error after some bytes have arrived is reported as a short count, not as -1. Callers
        // that need an exact size must compare the result, as read_exact does.
        if (n < 0)
            return total ? (ssize_t)total : -1;
        if (n == 0)
            break;
        total += (size_t)n;
    }
    return (ssize_t)total;
}

// Big-endian like the stream readers, but from memory and without a bounds check: s must have two
// readable bytes.
unsigned int sget_unsigned_pair(const unsigned char *s)
{
    return ((unsigned int)s[0] << 8) | s[1];
}

// Computes sq * fw / 2^20 rounded to nearest, in 32-bit pieces. For 10pt times one half, sq is
// 655360 and fw is 524288: a = 10, c = 8, b = d = 0, so ac = 80 and the result is 80 << 12 =
// 327680, which is 5pt.
int32_t sqxfw(int32_t sq, int32_t fw)
{
    int sign = 1;
    uint32_t a, b, c, d, ad, bd, bc, ac, e, f, g, h, i, j = 0, k = 0;
    /* Work on magnitudes; the sign comes back at the end. */
    uint32_t usq = (uint32_t)sq, ufw = (uint32_t)fw;
    // Negating as unsigned also works for the smallest int32_t, whose magnitude has no signed
    // counterpart.
    if (sq < 0) {
        sign = -sign;
        usq = 0u - usq;
    }
    if (fw < 0) {
        sign = -sign;
        ufw = 0u - ufw;
    }
    // With 16-bit halves the product is ac * 2^32 + (ad + bc) * 2^16 + bd, and each partial
    // product fits in 32 bits.
    a = usq >> 16u;
    b = usq & 0xffffu;
    c = ufw >> 16u;
    d = ufw & 0xffffu;
    ad = a * d;
    bd = b * d;
    bc = b * c;
    ac = a * c;
    e = bd >> 16u;
    f = ad >> 16u;
    g = ad & 0xffffu;
    h = bc >> 16u;
    i = bc & 0xffffu;
    (void)j;
    (void)k;
    // Dividing by 2^20 turns ac into ac << 12, the high halves of ad and bc into << 12, and their
    // low halves, with the carry from bd, into >> 4. The 1 << 3 is half of the 16 divided away, so
    // it rounds. Because the sign was taken off first, halves round away from zero.
    uint32_t result = (((e + g + i + (1u << 3)) >> 4u) + ((f + h + (ac & 0xfffffu)) << 12u));
    int32_t sresult = (int32_t)result;
    return sign > 0 ? sresult : (int32_t)(0u - result);
}

/* ------------------------------------------------------------ hash table */

static unsigned int get_hash(const void *key, int32_t keylen)
{
    unsigned int hkey = 0;
    for (int32_t i = 0; i < keylen; i++)
        hkey = (hkey << 5) + hkey + (unsigned int)(int)((const signed char *)key)[i];
    return hkey;
}

void ht_init_table_sized(ht_table *ht, hval_free_func hval_free_fn, int32_t size)
{
    ht->count = 0;
    ht->hval_free_fn = hval_free_fn;
    // At least one slot, since the hash is taken modulo the size; 0 is the mark of a cleared
    // table.
    ht->size = size > 0 ? size : 1;
    ht->table = NEW(ht->size, ht_entry *);
    for (int32_t i = 0; i < ht->size; i++)
        ht->table[i] = NULL;
}

void ht_init_table(ht_table *ht, hval_free_func hval_free_fn)
{
    ht_init_table_sized(ht, hval_free_fn, HASH_TABLE_SIZE);
}

// Frees entries and slots, and passes each non-null value to hval_free_fn if there is one.
// Afterwards lookups, removals and iteration find an empty table, but inserting needs a new
// ht_init_table first, because the slot is computed modulo size.
void ht_clear_table(ht_table *ht)
{
    for (int32_t i = 0; i < ht->size; i++) {
        ht_entry *hent = ht->table[i];
        while (hent) {
            if (hent->value && ht->hval_free_fn)
                ht->hval_free_fn(hent->value);
            hent->value = NULL;
            ht_entry *next = hent->next;
            free(hent);
            hent = next;
        }
        ht->table[i] = NULL;
    }
    free(ht->table);
    ht->table = NULL;
    ht->size = 0;
    ht->count = 0;
    ht->hval_free_fn = NULL;
}

int32_t ht_table_size(ht_table *ht)
{
    return ht->count;
}

ht_entry *ht_lookup_entry(ht_table *ht, const void *key, int32_t keylen)
{
    if (!ht->size)
        return NULL;
    unsigned int hkey = get_hash(key, keylen) % (unsigned int)ht->size;
    for (ht_entry *hent = ht->table[hkey]; hent; hent = hent->next) {
        // Lengths are compared first, so a key that is a prefix of another does not match it, and
        // keys may contain zero bytes.
        if (hent->keylen == keylen && memcmp(hent->key, key, (size_t)keylen) == 0)
            return hent;
    }
    return NULL;
}

void *ht_lookup_table(ht_table *ht, const void *key, int32_t keylen)
{
    ht_entry *hent = ht_lookup_entry(ht, key, keylen);
    // NULL stands for a missing key and for a stored null value alike; ht_lookup_entry tells them
    // apart.
    return hent ? hent->value : NULL;
}

// Copies the key into the entry's own allocation, so the caller keeps its key buffer. storedlen
// may exceed keylen: the extra bytes travel with the entry but take no part in hashing or
// comparing. It must not be smaller, as lookups compare keylen bytes.
static ht_entry *ht_new_entry(const void *key, int32_t keylen, int32_t storedlen)
{
    ht_entry *hent =
        (ht_entry *)vdd_new((uint32_t)(offsetof(ht_entry, key) + (size_t)storedlen + 1));
    hent->keylen = keylen;
    hent->value = NULL;
    hent->next = NULL;
    memcpy(hent->key, key, (size_t)storedlen);
    // The added zero lets a text key be used as a C string; neither length counts it.
    hent->key[storedlen] = '\0';
    return hent;
}

// New entries go to the end of their chain. Entries in one slot are therefore visited in the order
// they were added, and of duplicate keys the oldest is found first.
static void ht_link_at_end(ht_table *ht, ht_entry *hent)
{
    unsigned int hkey = get_hash(hent->key, hent->keylen) % (unsigned int)ht->size;
    ht_entry **slot = &ht->table[hkey];
    while (*slot)
        slot = &(*slot)->next;
    *slot = hent;
    ht->count++;
}

// Finds the entry or adds one whose value is NULL, for the caller to fill in. For a key already
// present, storedlen is ignored and the first stored bytes stay.
ht_entry *ht_ensure_entry(ht_table *ht, const void *key, int32_t keylen, int32_t storedlen)
{
    ht_entry *hent = ht_lookup_entry(ht, key, keylen);
    if (hent)
        return hent;
    hent = ht_new_entry(key, keylen, storedlen);
    ht_link_at_end(ht, hent);
    return hent;
}

void ht_insert_table(ht_table *ht, const void *key, int32_t keylen, void *value)
{
    ht_entry *hent = ht_ensure_entry(ht, key, keylen, keylen);
    // The old value is released before the new one is stored, so with a free function set, value
    // must not be the pointer the entry already holds.
    if (hent->value && ht->hval_free_fn)
        ht->hval_free_fn(hent->value);
    hent->value = value;
}

// Adds without looking for the key, so duplicates are kept. Lookup and removal then reach the
// earliest one; the later ones are met by iterating.
void ht_append_table(ht_table *ht, const void *key, int32_t keylen, void *value)
{
    ht_entry *hent = ht_new_entry(key, keylen, keylen);
    hent->value = value;
    ht_link_at_end(ht, hent);
}

int ht_remove_table(ht_table *ht, const void *key, int32_t keylen)
{
    if (!ht->size)
        return 0;
    unsigned int hkey = get_hash(key, keylen) % (unsigned int)ht->size;
    // Walks the links rather than the entries, so unlinking the first entry of a chain and one
    // further along is the same assignment.
    for (ht_entry **slot = &ht->table[hkey]; *slot; slot = &(*slot)->next) {
        ht_entry *hent = *slot;
        if (hent->keylen == keylen && memcmp(hent->key, key, (size_t)keylen) == 0) {
            *slot = hent->next;
            if (hent->value && ht->hval_free_fn)
                ht->hval_free_fn(hent->value);
            free(hent);
            ht->count--;
            return 1;
        }
    }
    return 0;
}

// Places the iterator on the first entry and returns 0, or returns -1 for an empty table and
// leaves the iterator untouched. The usual loop handles the current entry first and then repeats
// while ht_iter_next returns 0.
int ht_set_iter(ht_table *ht, ht_iter *iter)
{
    for (int32_t i = 0; i < ht->size; i++) {
        if (ht->table[i]) {
            iter->index = i;
            iter->curr = ht->table[i];
            iter->hash = ht;
            return 0;
        }
    }
    return -1;
}

void ht_clear_iter(ht_iter *iter)
{
    iter->index = -1;
    iter->curr = NULL;
    iter->hash = NULL;
}

// The key returned is the table's own storage, valid until its entry is removed or the table is
// cleared.
char *ht_iter_getkey(ht_iter *iter, int32_t *keylen)
{
    ht_entry *hent = iter->curr;
    if (hent) {
        *keylen = hent->keylen;
        return hent->key;
    }
    *keylen = 0;
    return NULL;
}

void *ht_iter_getval(ht_iter *iter)
{
    return iter->curr ? iter->curr->value : NULL;
}

int ht_iter_next(ht_iter *iter)
{
    ht_table *ht = iter->hash;
    if (!ht || !iter->curr)
        return -1;
    // Follows the chain and then looks for the next used slot. The current entry is read here, so
    // it must not have been removed since the last step.
    ht_entry *hent = iter->curr->next;
    while (!hent && ++iter->index < ht->size)
        hent = ht->table[iter->index];
    // At the end curr becomes NULL, and further calls keep returning -1.
    iter->curr = hent;
    return hent ? 0 : -1;
}

/* ---------------------------------------------------------- pointer stack */

void vdd_stack_init(vdd_stack *stack)
{
    stack->size = 0;
    stack->top = NULL;
    stack->bottom = NULL;
}

// The stack owns its links but not the data, which popping hands back unfreed.
void vdd_stack_push(vdd_stack *stack, void *data)
{
    vdd_stack_elem *elem = NEW(1, vdd_stack_elem);
    elem->prev = stack->top;
    elem->data = data;
    stack->top = elem;
    if (stack->size == 0)
        stack->bottom = elem;
    stack->size++;
}

void *vdd_stack_pop(vdd_stack *stack)
{
    // An empty stack gives NULL, as does a pushed null pointer; vdd_stack_depth distinguishes the
    // two.
    vdd_stack_elem *top = stack->top;
    if (!top)
        return NULL;
    void *data = top->data;
    stack->top = top->prev;
    // The last element is going, so bottom must not keep pointing at the freed link.
    if (stack->size == 1)
        stack->bottom = NULL;
    free(top);
    stack->size--;
    return data;
}

void *vdd_stack_top(vdd_stack *stack)
{
    return stack->top ? stack->top->data : NULL;
}

int32_t vdd_stack_depth(vdd_stack *stack)
{
    return stack->size;
}

/* --------------------------------------------------------- text parsers */

static int is_white(int c)
{
    // The six white-space characters of PDF, which include the zero byte, so zeros in the text are
    // skipped rather than taken as its end.
    return c == ' ' || c == '\t' || c == '\f' || c == '\r' || c == '\n' || c == '\0';
}

// Plain ASCII ranges, so the parsers do not change with the locale as isalpha could.
static int is_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static int is_digit(int c)
{
    return c >= '0' && c <= '9';
}

void skip_white_spaces(const char **pp, const char *endptr)
{
    while (*pp < endptr && is_white((unsigned char)**pp))
        (*pp)++;
}

int xtoi(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The parsers' results are made here: a terminated copy that the caller releases with free().
static char *copy_text(const char *start, size_t n)
{
    char *result = NEW(n + 1, char);
    memcpy(result, start, n);
    result[n] = '\0';
    return result;
}

char *parse_c_ident(const char **pp, const char *endptr)
{
    const char *p = *pp;
    // A digit may not come first, though it is accepted afterwards. On failure the cursor stays
    // where it was.
    if (p >= endptr || (!is_alpha((unsigned char)*p) && *p != '_'))
        return NULL;
    while (p < endptr && (is_alpha((unsigned char)*p) || is_digit((unsigned char)*p) || *p == '_'))
        p++;
    char *q = copy_text(*pp, (size_t)(p - *pp));
    *pp = p;
    return q;
}

// Returns the number's text, not its value, and stops at the first character that cannot belong to
// it: "1.5e-3pt" gives "1.5e-3" and leaves the cursor on "pt".
char *parse_float_decimal(const char **pp, const char *endptr)
{
    const char *p = *pp;
    if (p >= endptr)
        return NULL;
    if (*p == '+' || *p == '-')
        p++;
    int ndigits = 0, seen_point = 0, seen_exp = 0;
    for (; p < endptr; p++) {
        char c = *p;
        if (is_digit((unsigned char)c)) {
            ndigits++;
        } else if (c == '.' && !seen_point && !seen_exp) {
            // The digit count is tested before p[-1] is read, which guarantees there is a
            // character before this one.
            seen_point = 1;
        } else if ((c == 'e' || c == 'E') && ndigits > 0 && p[-1] != 'e' && p[-1] != 'E') {
            seen_exp = 1;
        } else if ((c == '+' || c == '-') && p > *pp && (p[-1] == 'e' || p[-1] == 'E')) {
            /* sign of the exponent */
        } else {
            break;
        }
    }
    // A sign or point without digits is no number, but the cursor still moves past it.
    if (ndigits > 0) {
        char *q = copy_text(*pp, (size_t)(p - *pp));
        *pp = p;
        return q;
    }
    *pp = p;
    return NULL;
}

// Decodes C string text after the opening quote, up to and past the closing one. A null q only
// counts. The result is the decoded length without the terminator, or -1 when the text ends first,
// -2 at a bare line end, -3 when len is used up; the cursor moves in each case.
int read_c_litstrc(char *q, int len, const char **pp, const char *endptr)
{
    const char *p = *pp;
    int l = 0;
    int s = -1; /* end of text before the closing quote */
    while (l < len && p < endptr) {
        if (*p == '"') {
            s = 0;
            p++;
            break;
        }
        if (*p == '\\') {
            // A backslash as the last character has nothing to escape; s stays -1, as for other
            // text without a closing quote.
            if (p + 1 >= endptr) {
                p++;
                break;
            }
            p++;
            char c = *p;
            switch (c) {
            case 'a': if (q) q[l] = '\a'; l++; p++; break;
            case 'b': if (q) q[l] = '\b'; l++; p++; break;
            case 'f': if (q) q[l] = '\f'; l++; p++; break;
            case 'n': if (q) q[l] = '\n'; l++; p++; break;
            case 'r': if (q) q[l] = '\r'; l++; p++; break;
            case 't': if (q) q[l] = '\t'; l++; p++; break;
            case 'v': if (q) q[l] = '\v'; l++; p++; break;
            case '\\': case '?': case '\'': case '"':
                if (q) q[l] = c;
                l++;
                p++;
                break;
            // A backslash before a line end joins the lines and adds nothing to the string; CR LF
            // counts as one line end.
            case '\n':
                p++;
                break;
            case '\r':
                p++;
                if (p < endptr && *p == '\n')
                    p++;
                break;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                int ch = 0;
                // Takes up to three octal digits, so "\101" is 65, and "\1011" is that byte
                // followed by a "1". Values above 255 keep their low eight bits: "\777" gives 255.
                for (int i = 0; i < 3 && p < endptr && *p >= '0' && *p <= '7'; i++, p++)
                    ch = (ch << 3) + (*p - '0');
                if (q) q[l] = (char)(ch & 0xff);
                l++;
                break;
            }
            case 'x': {
                int ch = 0;
                p++;
                // At most two hex digits, unlike C itself, which takes as many as follow: "\x414"
                // is byte 0x41 and then "4".
                for (int i = 0; i < 2 && p < endptr && xtoi(*p) >= 0; i++, p++)
                    ch = (ch << 4) + xtoi(*p);
                if (q) q[l] = (char)(ch & 0xff);
                l++;
                break;
            }
            // The backslash and the unknown character are both dropped, so neither adds to the
            // count.
            default:
                vdd_warning("Unknown escape char sequence: \\%c", c);
                p++;
                break;
            }
        } else if (*p == '\n' || *p == '\r') {
            s = -2;
            break;
        } else {
            if (q) q[l] = *p;
            l++;
            p++;
        }
    }
    // Reaching the quote means l was still below len, so the terminator has room. The buffer thus
    // needs one byte more than the text, which is why parse_c_string passes l + 1.
    if (s == 0) {
        if (q) {
            if (l >= len)
                s = -3;
            else
                q[l] = '\0';
        }
    } else if (s == -1 && l >= len && p < endptr) {
        s = -3;
    }
    *pp = p;
    return s == 0 ? l : s;
}

// Returns a new terminated string for the caller to free and moves the cursor past the closing
// quote. On failure it returns NULL and the cursor stays on the opening quote. Escapes can produce
// zero bytes, so strlen of the result may be shorter than what was decoded.
char *parse_c_string(const char **pp, const char *endptr)
{
    const char *p = *pp;
    if (p >= endptr || *p != '"')
        return NULL;
    p++;
    /* First pass counts, second decodes into a buffer of exactly that size. */
    const char *count_p = p;
    int l = read_c_litstrc(NULL, INT_MAX, &count_p, endptr);
    if (l < 0)
        return NULL;
    char *q = NEW((size_t)l + 1, char);
    /* The warnings of unknown escapes come once, from the first pass. */
    int saved = _mesg_quietness;
    // Level 2 is what silences vdd_warning; a higher level already in force is kept. It must be
    // restored before either return below.
    if (_mesg_quietness < 2)
        _mesg_quietness = 2;
    const char *copy_p = p;
    int l2 = read_c_litstrc(q, l + 1, &copy_p, endptr);
    _mesg_quietness = saved;
    if (l2 < 0) {
        free(q);
        return NULL;
    }
    *pp = copy_p;
    return q;
}

// The factor turns one unit into PostScript points, 72 to the inch.
struct length_unit {
    const char *name;
    double factor;
};

// 72.27pt make an inch, so 1pt is 72 / 72.27 bp; 65536sp make 1pt and 1157dd make 1238pt.
static const length_unit length_units[] = {
    {"pt", 72.0 / 72.27},
    {"in", 72.0},
    {"cm", 72.0 / 2.54},
    {"mm", 72.0 / 25.4},
    {"bp", 1.0},
    {"pc", 12.0 * 72.0 / 72.27},
    {"dd", 1238.0 / 1157.0 * 72.0 / 72.27},
    {"cc", 12.0 * 1238.0 / 1157.0 * 72.0 / 72.27},
    {"sp", 72.0 / 72.27 / 65536.0},
};

static int is_unit_char(int c)
{
    return is_alpha(c) || is_digit(c) || c == '_';
}

// Reads a number with an optional unit and stores it in bp; without a unit the number is taken as
// it stands. An unknown or missing unit returns -1, yet *vp is still written and the cursor has
// moved past what was read.
int vdd_util_read_length(double *vp, const char **pp, const char *endptr, double mag)
{
    const char *p = *pp;
    char *q = parse_float_decimal(&p, endptr);
    if (!q) {
        *vp = 0.0;
        *pp = p;
        return -1;
    }
    double v = atof(q);
    free(q);
    int error = 0;

    skip_white_spaces(&p, endptr);
    if (p < endptr && (is_alpha((unsigned char)*p) || *p == '_')) {
        const char *start = p;
        while (p < endptr && is_unit_char((unsigned char)*p))
            p++;
        size_t ulen = (size_t)(p - start);
        const char *unit = start;
        double fu = 1.0;
        // "true" cancels the magnification: "10truecm" at mag 2 is 10 / 2 * 28.35, about 141.7bp.
        // A mag of 0 is left out to avoid dividing by it. The length test keeps strncmp inside the
        // text.
        if (ulen > 3 && strncmp(start, "true", 4) == 0) {
            if (mag != 0.0)
                fu /= mag;
            unit = start + 4;
            ulen -= 4;
            // The unit may also stand apart, as in "10 true cm", so a second word is read here.
            if (ulen == 0) {
                skip_white_spaces(&p, endptr);
                unit = p;
                while (p < endptr && is_unit_char((unsigned char)*p))
                    p++;
                ulen = (size_t)(p - unit);
                if (ulen == 0) {
                    vdd_warning("Missing unit of measure after \"true\"");
                    error = -1;
                }
            }
        }
        if (!error) {
            int found = 0;
            for (const length_unit &u : length_units) {
                // The word in the text is not terminated, so the lengths must agree before the
                // bytes are compared. Case matters: "PT" is unknown.
                if (strlen(u.name) == ulen && memcmp(u.name, unit, ulen) == 0) {
                    fu *= u.factor;
                    found = 1;
                    break;
                }
            }
            if (!found) {
                char name[64];
                size_t n = ulen < sizeof(name) - 1 ? ulen : sizeof(name) - 1;
                memcpy(name, unit, n);
                name[n] = '\0';
                vdd_warning("Unknown unit of measure: %s", name);
                error = -1;
            }
        }
        v *= fu;
    }
    *vp = v;
    *pp = p;
    return error;
}

/* ------------------------------------------------------------------ dates */

int64_t vdd_util_get_unique_time_if_given(void)
{
    const char *source_date_epoch = getenv("SOURCE_DATE_EPOCH");
    if (!source_date_epoch)
        return -1;
    // strtoll reports overflow through errno but does not clear it on success, so an old error
    // would otherwise reject a good value.
    errno = 0;
    char *endptr = NULL;
    long long epoch = strtoll(source_date_epoch, &endptr, 10);
    // The entire value has to be one non-negative number: "12x", an empty value and "-5" are
    // treated like an unset variable.
    if (endptr == source_date_epoch || *endptr != '\0' || errno != 0 || epoch < 0)
        return -1;
    return (int64_t)epoch;
}

// Writes without knowing the size of date_string: a four-digit year with the time zone takes 23
// characters and the terminator. Epoch 0 gives "D:19700101000000-00'00'". Returns the length
// written.
int vdd_util_format_asn_date(char *date_string, int need_timezone)
{
    time_t when = (time_t)ovpi_source_date_epoch;
    struct tm bd;
    memset(&bd, 0, sizeof(bd));
    if (!gmtime_r(&when, &bd))
        memset(&bd, 0, sizeof(bd));
    if (need_timezone) {
        // gmtime_r works in UTC, where daylight saving is not in force, so the offset hour comes
        // out as 0.
        int tz_hour = bd.tm_isdst > 0 ? 1 : 0;
        sprintf(date_string, "D:%04d%02d%02d%02d%02d%02d%c%02d'%02d'", bd.tm_year + 1900,
                bd.tm_mon + 1, bd.tm_mday, bd.tm_hour, bd.tm_min, bd.tm_sec,
                bd.tm_isdst > 0 ? '+' : '-', tz_hour, 0);
    } else {
        sprintf(date_string, "D:%04d%02d%02d%02d%02d%02d", bd.tm_year + 1900, bd.tm_mon + 1,
                bd.tm_mday, bd.tm_hour, bd.tm_min, bd.tm_sec);
    }
    return (int)strlen(date_string);
}

/* ------------------------------------------------------------------ maths */

double min4(double x1, double x2, double x3, double x4)
{
    double v = x1;
    if (x2 < v) v = x2;
    if (x3 < v) v = x3;
    if (x4 < v) v = x4;
    return v;
}

double max4(double x1, double x2, double x3, double x4)
{
    double v = x1;
    if (x2 > v) v = x2;
    if (x3 > v) v = x3;
    if (x4 > v) v = x4;
    return v;
}

/* ------------------------------------------------------------------ files */

ov_input_handle vdd_ov_open(const char *filename, const char *suffix, int format)
{
    // The suffix is added when the name contains no dot at all; a name with one is opened as
    // given.
    if (suffix && suffix[0] && !strchr(filename, '.')) {
        size_t n = strlen(filename) + strlen(suffix) + 1;
        char *q = NEW(n, char);
        snprintf(q, n, "%s%s", filename, suffix);
        ov_input_handle handle = ovstub_input_open(q, format, 0);
        free(q);
        return handle;
    }
    return ovstub_input_open(filename, format, 0);
}

/* Reads exactly n bytes at the current position. */
static int read_exact(ov_input_handle handle, void *buf, size_t n)
{
    ssize_t got = vdd_read_upto(handle, buf, n);
    // The sign is tested first, since -1 converted to size_t would become a huge number.
    return got >= 0 && (size_t)got == n;
}

// Accepts the binary PFB form: a 0x80 marker, a segment type and a four-byte length come first, so
// the font's text starts at byte 6. The caller owns the returned handle; 0 means the file did not
// open or did not match.
ov_input_handle vdd_open_type1_file(const char *filename)
{
    ov_input_handle handle = ovstub_input_open(filename, OV_INPUT_FORMAT_TYPE1, 0);
    if (!handle)
        return 0;
    unsigned char sig[21];
    int ok = read_exact(handle, sig, sizeof(sig));
    // The signature check has moved the position; callers get the handle back at byte 0.
    ovstub_input_seek(handle, 0, SEEK_SET);
    if (ok && sig[0] == 0x80 && sig[1] <= 3 &&
        (memcmp(sig + 6, "%!PS", 4) == 0 || memcmp(sig + 6, "%!FontType1", 11) == 0))
        return handle;
    ovstub_input_close(handle);
    return 0;
}

ov_input_handle vdd_open_truetype_file(const char *filename)
{
    ov_input_handle handle = ovstub_input_open(filename, OV_INPUT_FORMAT_TRUETYPE, 0);
    if (!handle)
        return 0;
    unsigned char sig[4];
    int ok = read_exact(handle, sig, 4);
    ovstub_input_seek(handle, 0, SEEK_SET);
    static const unsigned char ttf_sig[4] = {0, 1, 0, 0};
    // "ttcf" marks a font collection, so callers may be handed one and must then pick a font
    // inside it.
    if (ok && (memcmp(sig, "true", 4) == 0 || memcmp(sig, ttf_sig, 4) == 0 ||
               memcmp(sig, "ttcf", 4) == 0))
        return handle;
    ovstub_input_close(handle);
    return 0;
}

ov_input_handle vdd_open_opentype_file(const char *filename)
{
    ov_input_handle handle = vdd_ov_open(filename, ".otf", OV_INPUT_FORMAT_OPENTYPE);
    if (!handle)
        return 0;
    unsigned char sig[4];
    int ok = read_exact(handle, sig, 4);
    ovstub_input_seek(handle, 0, SEEK_SET);
    // "OTTO" marks an OpenType font with CFF outlines; those with TrueType outlines carry the
    // signatures vdd_open_truetype_file accepts.
    if (ok && memcmp(sig, "OTTO", 4) == 0)
        return handle;
    ovstub_input_close(handle);
    return 0;
}

/* Reads an n-byte big-endian number; -1 at the end of the input. */
static int64_t read_be(ov_input_handle handle, int n)
{
    // Room for four bytes, so n must not exceed 4. Such a value fits in int64_t without turning
    // negative, which leaves -1 free to mean failure.
    unsigned char buf[4];
    if (!read_exact(handle, buf, (size_t)n))
        return -1;
    int64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | buf[i];
    return v;
}

// Looks through a Mac resource fork for an "sfnt" resource type. Bytes 4 to 7 give the position of
// the resource map, and two bytes at map + 24 give the type list's offset from the start of the
// map.
static int dfont_has_sfnt(ov_input_handle handle)
{
    if (ovstub_input_seek(handle, 4, SEEK_SET) != 4)
        return 0;
    int64_t map_pos = read_be(handle, 4);
    if (map_pos < 0)
        return 0;
    size_t size = ovstub_input_get_size(handle);
    // 26 is the offset 24 plus the two bytes read there. The 64-bit sum cannot wrap, even for a
    // map position near 2^32.
    if ((uint64_t)map_pos + 26 > size)
        return 0;
    ovstub_input_seek(handle, (ssize_t)map_pos + 24, SEEK_SET);
    int64_t types_off = read_be(handle, 2);
    if (types_off < 0 || (uint64_t)(map_pos + types_off) + 2 > size)
        return 0;
    ovstub_input_seek(handle, (ssize_t)(map_pos + types_off), SEEK_SET);
    int64_t types_num = read_be(handle, 2);
    if (types_num < 0)
        return 0;
    // The file stores the number of types less one, hence <=: a stored 0 still means one entry.
    for (int64_t i = 0; i <= types_num; i++) {
        int64_t tag = read_be(handle, 4);
        if (tag < 0)
            return 0;
        if (tag == 0x73666e74) /* "sfnt" */
            return 1;
        // Each entry has eight bytes: the tag and four more, read here just to reach the next tag.
        if (read_be(handle, 4) < 0)
            return 0;
    }
    return 0;
}

ov_input_handle vdd_open_dfont_file(const char *filename)
{
    size_t len = strlen(filename);
    ov_input_handle handle;
    // The length test keeps filename + len - 6 inside the string. Longer names without the ending
    // are opened through their "/rsrc" path; names of six characters or fewer are opened as they
    // are.
    if (len > 6 && strcmp(filename + len - 6, ".dfont") != 0) {
        // Five characters of "/rsrc" and the terminator.
        char *q = NEW(len + 6, char);
        snprintf(q, len + 6, "%s/rsrc", filename);
        handle = ovstub_input_open(q, OV_INPUT_FORMAT_TRUETYPE, 0);
        free(q);
    } else {
        handle = ovstub_input_open(filename, OV_INPUT_FORMAT_TRUETYPE, 0);
    }
    if (!handle)
        return 0;
    // The position is left inside the type list, unlike in the other open functions, so the caller
    // must seek before reading.
    if (dfont_has_sfnt(handle))
        return handle;
    ovstub_input_close(handle);
    return 0;
}

void vdd_delete_temp_file(char *tmp, int force)
{
    if (!tmp)
        return;
    // force removes the file even when keep_cache is 1. The name itself is freed in both cases, so
    // the caller must not use tmp afterwards.
    if (force || vdd_conf.file.keep_cache != 1)
        remove(tmp);
    free(tmp);
}
