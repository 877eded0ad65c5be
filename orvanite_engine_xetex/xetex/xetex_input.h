/* The input side of the interpreter: the input stack and token lists, the
 * token reader, expansion and macros, conditionals, conversion commands,
 * input files with their encodings, pseudo files (\scantokens), token-list
 * scanning, file names and the transcript, small system services (strings
 * to and from UTF-8, dates, file queries) and the state that outlives a run
 * (font keys, the kept equivalents block).
 *
 * Everything here is process-wide engine state of the one active run; it is
 * reset by `input_reset_run_state` at run start and by
 * `init_terminal_input` when the input stack is set up. */
#ifndef ORVANITE_XETEX_INPUT_H
#define ORVANITE_XETEX_INPUT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "orvanite/bridge.h"

/* ---------------------------------------------------------------- input stack */

/* One level of the input stack: a token list or a line of text. */
typedef struct input_state {
    uint16_t state;      /* token_list, or mid_line / skip_blanks / new_line */
    uint16_t index;      /* token-list kind, or the file level */
    int32_t start;       /* first node, or first buffer position */
    int32_t loc;         /* next node (null when used up), or next buffer position */
    int32_t limit;       /* macro: param_start; text: last buffer position */
    int32_t name;        /* text levels: 0 terminal, 1..17 \read, 18/19 pseudo, >19 file name */
    int32_t synctex_tag; /* SyncTeX tag of a file level */
} input_state;

/* Read-stream states (read_open); 0 (`normal`) means reading has begun. */
enum : uint8_t {
    just_open = 1,
    closed = 2,
};

struct unicode_file;

extern input_state *input_stack;
extern int32_t input_ptr;
extern int32_t max_in_stack;
extern input_state cur_input;
extern int32_t in_open;
extern int32_t open_parens;
extern struct unicode_file **input_file;
extern int32_t line;
extern int32_t *line_stack;
extern unsigned char *eof_seen;
extern int32_t *grp_stack;
extern int32_t *if_stack;
extern int32_t *source_filename_stack;
extern int32_t *full_source_filename_stack;
extern int32_t *buffer; /* buf_size + 1 code points */
extern int32_t first;
extern int32_t last;
extern int32_t max_buf_stack;
extern int32_t *param_stack; /* param_size + 1 token lists */
extern int32_t param_ptr;
extern int32_t max_param_stack;
extern int32_t align_state;
extern unsigned char scanner_status;
extern int32_t warning_index;
extern bool force_eof;
extern bool used_orvanite_coda_tokens;
extern int32_t mag_set;
extern unsigned char cur_cmd;
extern int32_t cur_chr;
extern int32_t cur_cs;
extern int32_t cur_tok;

void push_input(void); /* overflow "input stack size" when full */
void pop_input(void);
void begin_token_list(int32_t p, uint16_t t);
void end_token_list(void);
void back_input(void);
void back_error(void);
void ins_error(void); /* back up cur_tok as inserted text, then error */
void begin_file_reading(void);
void end_file_reading(void);
void check_outer_validity(void);
void token_show(int32_t p);
void print_meaning(void);
void show_cur_cmd_chr(void);
void int_error(int32_t n);
void prepare_mag(void);

/* Run start: reset the globals of this area (expansion, conditionals, read
 * streams, pseudo files, names and the transcript flags). Called in the
 * global reset step before the initial tables or the format are built. */
void input_reset_run_state(void);
/* Run start: the input stack is empty, the current level is the synthetic
 * terminal line (one empty line), first = 2, last = 1. Needs the tables
 * allocated. The caller then puts \endlinechar at buffer[limit]. */
void init_terminal_input(void);
/* Run end: close every input file record still open (levels 1..in_open and
 * the \read streams). Safe to call twice. */
void close_all_input_files(void);
/* Free the file records an aborted run left open (run start). */
void release_stale_input_files(void);

/* ---------------------------------------------------------------- token reader */

void get_next(void);
void get_token(void);

/* ---------------------------------------------------------------- expansion */

extern int32_t expand_depth_count;
extern int32_t pstack[9];
extern unsigned char long_state;
extern bool is_in_csname;
extern int32_t cur_mark[5];

void expand(void);
void macro_call(void);
void get_x_token(void);
void x_token(void); /* expand cur_cmd/cur_chr as needed, then set cur_tok */
void insert_relax(void);
/* \csname ... \endcsname: collect the name's characters (list head returned),
 * then look the name up (the list is freed; `create` false leaves unknown
 * names out of the hash and gives undefined_control_sequence). */
int32_t collect_cs_name_tokens(void);
int32_t lookup_cs_name_tokens(int32_t r, bool create);
/* The primitive-table entry named like control sequence cs, or 0. */
int32_t primitive_of_cs(int32_t cs);

/* ---------------------------------------------------------------- conditionals */

extern int32_t cond_ptr;
extern unsigned char if_limit;
extern int32_t cur_if;
extern int32_t if_line;
extern int32_t skip_line;

void conditional(void);
void pass_text(void);
void change_if_limit(unsigned char l, int32_t p);
void pop_condition_stack(void); /* restore if_line, cur_if, if_limit; free the node */

/* ---------------------------------------------------------------- conversions */

void conv_toks(void);

/* ---------------------------------------------------------------- input files */

/* Encoding modes of an input file. */
enum : uint16_t {
    AUTO = 0,
    UTF8 = 1,
    UTF16_BE = 2,
    UTF16_LE = 3,
    RAW = 4,
    ICUMAPPING = 5,
};

typedef struct unicode_file {
    ov_input_handle handle; /* 0 for the synthetic terminal file */
    int64_t saved_char;     /* one decoded character kept back, -1 when none */
    uint16_t skip_next_lf;  /* a line ended in CR: drop a following LF */
    uint16_t encoding_mode;
    void *conversion_data; /* ICU converter in icu_mapping_mode */
} unicode_file;

extern unicode_file *read_file[16];
extern unsigned char read_open[17];
extern char *name_of_file; /* UTF-8, NUL-terminated */
extern int32_t name_length;
extern uint16_t *name_of_file16;
extern int32_t name_length16;
extern char *name_of_input_file;
extern char abspath_of_input_file[4096];

ov_input_handle ov_xetex_open_input(int format);
bool u_open_in(unicode_file **f, int format, int mode, int encoding);
void set_input_file_encoding(unicode_file *f, int32_t mode, int32_t encoding);
int64_t get_uni_c(unicode_file *f);
bool input_line(unicode_file *f);
void u_close(unicode_file *f);
void make_utf16_name(void);
void open_or_close_in(void);
void start_input(const char *primary_input_name);
void conversion_error(int code);
/* Normalise the n code points at text into buffer[first..], setting last. */
void apply_normalization(const uint32_t *text, int32_t length, int form);
/* The encoding named by the pool string s: returns the mode and sets *info
 * (a pool string for icu_mapping_mode). Unknown names warn and give raw. */
int32_t get_encoding_mode_and_info(int32_t *info);
/* Report an invalid UTF-8 sequence (replaced by U+FFFD) as a warning. */
void bad_utf8_warning(void);
/* \XeTeXinputnormalization, or 0 before the equivalents exist. */
int32_t get_input_normalization_state(void);

/* ---------------------------------------------------------------- pseudo files */

extern int32_t pseudo_files;

void pseudo_start(void);
bool pseudo_input(void);
void pseudo_close(void);

/* ---------------------------------------------------------------- token-list scanning */

extern int32_t def_ref;

int32_t scan_toks(bool macro_def, bool xpand);
void read_toks(int32_t n, int32_t r, int32_t j);

/* ---------------------------------------------------------------- file names */

extern int32_t cur_area;
extern int32_t cur_name;
extern int32_t cur_ext;
extern int32_t area_delimiter;
extern int32_t ext_delimiter;
extern bool quoted_filename;
extern uint16_t file_name_quote_char;
extern bool stop_at_space;
extern bool name_in_progress;
extern int32_t job_name;
extern ov_output_handle log_file;
extern bool log_opened;
extern int32_t texmf_log_name;

void begin_name(void);
bool more_name(UnicodeScalar c);
void end_name(void);
void scan_file_name(void);
void pack_file_name(int32_t n, int32_t a, int32_t e);
bool refuse_line_break_name(void);
int32_t make_name_string(void);
void pack_job_name(const char *ext);
void open_log_file(void);

/* ---------------------------------------------------------------- system services */

extern char start_time_str[30];
extern int64_t epochseconds;
extern int32_t microseconds;

char *gettexstring(int32_t s); /* xmalloc'd; the caller frees it */
int32_t maketexstring(const char *s);
void init_start_time(int64_t t);
void makepdftime(int64_t t, char *buf);
void getcreationdate(void);
void getfilemoddate(int32_t s);
void getfilesize(int32_t s);
void getfiledump(int32_t s, int32_t offset, int32_t length);
void getmd5sum(int32_t s, bool file);
void get_date_and_time(int64_t t, int32_t *minutes, int32_t *day, int32_t *month, int32_t *year);
void get_seconds_and_micros(int32_t *seconds, int32_t *micros);
bool is_new_source(int32_t name, int32_t line);
void remember_source_info(int32_t name, int32_t line);
int32_t make_src_special(int32_t name, int32_t line);

/* ---------------------------------------------------------------- state across passes */

extern int32_t font_key_pass;
extern bool carry_keys;
extern bool carry_keys_next;
extern uint64_t font_fingerprint;
extern uint64_t cp_fingerprint;
extern bool reuse_eqtb;

int32_t font_cache_key(int32_t f);
void swiftleaf_reuse_eqtb(int flag);
/* Run start: rotate the font keys and clear the pass fingerprints; a run
 * whose keys are font numbers also drops the caches keyed by them. */
void cross_pass_run_start(void);
/* Mix one protrusion-code assignment into the pass fingerprint. */
void cross_pass_note_cp_code(int32_t key, int32_t c, int32_t side, int32_t value);
/* Run end: keep eqtb for the next format run when reuse is on and this was
 * not an INITEX run (returns true: the caller must not free it). */
bool cross_pass_keep_eqtb(void *eqtb_block, bool initex_run);
/* Format loader: the block for eqtb_top + 2 cells of cell_size bytes, the
 * kept one resized when there is one (*kept true), else a fresh allocation. */
void *cross_pass_take_eqtb(size_t cells, size_t cell_size, bool *kept);

#endif /* ORVANITE_XETEX_INPUT_H */
