/* Small services shared by every module of the PDF converter: allocation
 * that never fails, progress messages and warnings with a quietness level,
 * big-endian readers over the host's input handles, the TeX fixed-point
 * product, a chained hash table, a pointer stack, little text parsers,
 * PDF dates and the opening of font files by their signatures.
 * The implementations live in util/, one file per topic: messages.cpp
 * (state, memory, messages), binary_read.cpp (readers and metric
 * arithmetic), containers.cpp (hash table, pointer stack), text_parse.cpp,
 * dates.cpp and font_files.cpp.
 *
 * Everything here may end the run through `_ov_abort`; callers that can reach
 * these functions keep no C++ objects with destructors on the stack. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"

/* ---------------------------------------------------------------- memory */

/* `new` and `renew` of the converter ("new" is a C++ keyword, hence the
 * prefix). A failed allocation ends the run with "Out of memory - asked for
 * %u bytes\n". Blocks are released with free(). */
void *vdd_new(uint32_t size);
void *vdd_renew(void *mem, uint32_t size);

#define NEW(n, type) ((type *)vdd_new((uint32_t)((n) * sizeof(type))))
#define RENEW(p, n, type) ((type *)vdd_renew((p), (uint32_t)((n) * sizeof(type))))
#define RELEASE(p) free(p)

/* ---------------------------------------------------- configuration state */

/* The converter's option record. The converter entry sets `verbose_level`;
 * the DVI reader sets `compat_mode` (2 for XDV input); `keep_cache` (1: keep
 * temporary files) is read by vdd_delete_temp_file. Its storage lives in
 * util/messages.cpp so that every module (and the tests) link without the entry. */
struct vdd_conf_t {
  int32_t verbose_level;
  int32_t compat_mode;
  struct {
    int32_t keep_cache;
  } file;
};
extern vdd_conf_t vdd_conf;

/* The date (seconds since the epoch) used for every date the converter writes;
 * -1 before the first run. Set by the converter entry; storage in
 * util/messages.cpp. */
extern int64_t ovpi_source_date_epoch;

/* Nonzero in a process that ends right after its one PDF: closing the
 * document then writes every object but frees none of the font records,
 * encodings, glyph-list map or CMap cache, which stay reachable from their
 * tables until the process exits. Storage in util/messages.cpp. */
extern int vdd_leave_memory_at_close;

/* Nonzero in a process that is forked into many copies that each write a
 * PDF: a Type 1 font is parsed when a page first uses it and kept, so the
 * copies' closes subset a copy of it instead of decrypting and parsing the
 * font file again. Storage in util/messages.cpp. */
extern int vdd_keep_parsed_type1;

/* Shared 1,024-byte scratch text buffer; valid only between two calls of
 * other converter functions. */
#define WORK_BUFFER_SIZE 1024
extern char work_buffer[WORK_BUFFER_SIZE];

/* -------------------------------------------------------------- messages */

/* Also forgets the log output handle of an earlier run. */
void shut_up(int quietness);
/* Forgets the log output handle of an earlier run; called when a run starts
 * (the writer's and the input-PDF table's resets do it). */
void vdd_messages_new_run(void);
/* Silences messages (1) or warnings too (2) for a while: returns the level
 * before, which vdd_restore_quietness sets again. */
int vdd_raise_quietness(int quietness);
void vdd_restore_quietness(int saved);
void vdd_message(const char *fmt, ...) OV_PRINTF_LIKE(1, 2);
void vdd_warning(const char *fmt, ...) OV_PRINTF_LIKE(1, 2);
/* Every call of vdd_warning so far, silenced ones included: a result kept
 * for later runs must be one that warned of nothing. */
extern unsigned long vdd_warnings_issued;

/* -------------------------------------------------------- binary readers */

int32_t ov_get_unsigned_byte(ov_input_handle handle);
int32_t ov_get_signed_byte(ov_input_handle handle);
int32_t ov_get_unsigned_pair(ov_input_handle handle);
int32_t ov_get_signed_pair(ov_input_handle handle);
uint32_t ov_get_unsigned_quad(ov_input_handle handle);
int32_t ov_get_signed_quad(ov_input_handle handle);
uint32_t ov_get_unsigned_num(ov_input_handle handle, unsigned char n);
int32_t ov_get_positive_quad(ov_input_handle handle, const char *type, const char *name);
void ov_skip_bytes(unsigned int n, ov_input_handle handle);
char *ov_mfgets(char *buffer, int length, ov_input_handle handle);
/* Reads up to `count` bytes (fewer only at the end of the input); the number
 * read, or -1 on a read error. Unlike ovstub_input_read, a short input is not
 * an error. */
ssize_t vdd_read_upto(ov_input_handle handle, void *buffer, size_t count);
unsigned int sget_unsigned_pair(const unsigned char *s);

/* TeX's product of a scaled size and a TFM fix word. */
int32_t sqxfw(int32_t sq, int32_t fw);

/* A 128-bit key of a byte string (two independent 64-bit lanes), for
 * caches that must tell contents apart; `salt` separates kinds of use. Not
 * a cryptographic digest. */
void vdd_content_key(const unsigned char *data, size_t len, uint64_t salt, uint64_t key[2]);
/* vdd_content_key of an open input's whole contents, read from its start
 * (its position is kept), with their length in *size. False when they
 * could not all be read. */
bool vdd_input_content_key(ov_input_handle handle, uint64_t salt, uint64_t key[2], size_t *size);
/* The key results worked out from a font file are shared by: its whole
 * contents' vdd_input_content_key. Worked out once in a converter about to
 * be forked (when a page first uses the font), its copies find it made. */
bool vdd_font_file_key(ov_input_handle handle, uint64_t key[2], size_t *size);
/* vdd_input_content_key of the input `open` gives for `name`, remembered
 * by name when the contents are held for good (worked out when a page first
 * uses the font, a converter's copies then open nothing for it). False,
 * with nothing keyed, for an input of more than `most` bytes. */
typedef ov_input_handle (*vdd_opener)(const char *name);
bool vdd_named_content_key(const char *name, vdd_opener open, uint64_t salt, size_t most,
                           uint64_t key[2], size_t *size);

/* ------------------------------------------------------- shared results */

/* Results kept in memory shared with every process forked afterwards
 * (util/shared_results.cpp): vdd_share_results makes room for data_bytes
 * of them (0 on success or when already made, negative when the memory
 * could not be had, and then nothing is kept). A found result's bytes stay
 * valid for the life of the process. */
int vdd_share_results(size_t data_bytes);
int vdd_sharing_results(void);
size_t vdd_shared_results_used(void);
const unsigned char *vdd_shared_result(const uint64_t key[2], size_t *length);
void vdd_keep_shared_result(const uint64_t key[2], const unsigned char *bytes, size_t length);

/* One piece of work whose result the copies share, keyed by a fixed-size
 * record (padding zeroed) of everything the work depends on; a null
 * record shares nothing. `find` gives a result kept earlier; `keep` keeps
 * this one only when the work warned of nothing since the piece was made,
 * so that a copy that finds it says what it would have said. */
struct vdd_shared_work {
  vdd_shared_work(const void *record, size_t size, uint64_t salt);
  const unsigned char *find(size_t *length) const;
  void keep(const unsigned char *bytes, size_t length) const;

private:
  bool shared_ = false;
  uint64_t key_[2] = {0, 0};
  unsigned long warnings_ = 0;
};

/* ------------------------------------------------------------ hash table */

#define HASH_TABLE_SIZE 503

struct ht_entry {
  int32_t keylen;
  void *value;
  ht_entry *next;
  char key[1]; /* keylen (or the stored length) bytes follow */
};

typedef void (*hval_free_func)(void *);

struct ht_table {
  int32_t count;
  hval_free_func hval_free_fn;
  int32_t size;
  ht_entry **table;
};

struct ht_iter {
  int32_t index;
  ht_entry *curr;
  ht_table *hash;
};

void ht_init_table(ht_table *ht, hval_free_func hval_free_fn);
void ht_init_table_sized(ht_table *ht, hval_free_func hval_free_fn, int32_t size);
void ht_clear_table(ht_table *ht);
int32_t ht_table_size(ht_table *ht);
void *ht_lookup_table(ht_table *ht, const void *key, int32_t keylen);
ht_entry *ht_lookup_entry(ht_table *ht, const void *key, int32_t keylen);
ht_entry *ht_ensure_entry(ht_table *ht, const void *key, int32_t keylen, int32_t storedlen);
void ht_insert_table(ht_table *ht, const void *key, int32_t keylen, void *value);
void ht_append_table(ht_table *ht, const void *key, int32_t keylen, void *value);
int ht_remove_table(ht_table *ht, const void *key, int32_t keylen);
int ht_set_iter(ht_table *ht, ht_iter *iter);
int ht_iter_next(ht_iter *iter);
char *ht_iter_getkey(ht_iter *iter, int32_t *keylen);
void *ht_iter_getval(ht_iter *iter);
void ht_clear_iter(ht_iter *iter);

/* ---------------------------------------------------------- pointer stack */

struct vdd_stack_elem {
  void *data;
  vdd_stack_elem *prev;
};

struct vdd_stack {
  int32_t size;
  vdd_stack_elem *top;
  vdd_stack_elem *bottom;
};

void vdd_stack_init(vdd_stack *stack);
void vdd_stack_push(vdd_stack *stack, void *data);
void *vdd_stack_pop(vdd_stack *stack);
void *vdd_stack_top(vdd_stack *stack);
int32_t vdd_stack_depth(vdd_stack *stack);

/* --------------------------------------------------------- text parsers */

/* Cursors: *pp is advanced past what was read; endptr is one past the text. */
void skip_white_spaces(const char **pp, const char *endptr);
int xtoi(char c);
char *parse_c_ident(const char **pp, const char *endptr);
char *parse_float_decimal(const char **pp, const char *endptr);
char *parse_c_string(const char **pp, const char *endptr);
int read_c_litstrc(char *q, int len, const char **pp, const char *endptr);
int vdd_util_read_length(double *vp, const char **pp, const char *endptr, double mag);

/* ------------------------------------------------------------------ dates */

int64_t vdd_util_get_unique_time_if_given(void);
int vdd_util_format_asn_date(char *date_string, int need_timezone);

/* ------------------------------------------------------------------ maths */

double min4(double v1, double v2, double v3, double v4);
double max4(double v1, double v2, double v3, double v4);

/* ------------------------------------------------------------------ files */

ov_input_handle vdd_ov_open(const char *filename, const char *suffix, int format);
ov_input_handle vdd_open_type1_file(const char *filename);
ov_input_handle vdd_open_truetype_file(const char *filename);
ov_input_handle vdd_open_opentype_file(const char *filename);
ov_input_handle vdd_open_dfont_file(const char *filename);
/* Takes ownership of `tmp` (freed here). */
void vdd_delete_temp_file(char *tmp, int force);
