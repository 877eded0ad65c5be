/* Subfont definition files. A file lists, per subfont id, the 16-bit codes of
 * the real font that the 256 codes of that 8-bit subfont stand for. The ids of
 * a file are scanned once and cached; a subfont's table is read on its first
 * request. */
#include "fonts/subfont.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "vdd_utils.h"

// Turns a pair of file name and subfont id into a record number, and that number plus an 8-bit
// code into a 16-bit code. find_sfd_file opens and scans a file on its first use and caches its
// ids; sfd_load_record reads the file again to parse one id's line into sfd_records;
// lookup_sfd_record then works from memory. The caches are file-level and unlocked, and both
// passes share line_buf. A record number must come from sfd_load_record and is valid until
// release_sfd_record, which drops everything.
#define SFD_LINE_MAX 4096

// sub_id and rec_id run in parallel. rec_id[i] is -1 until the table of sub_id[i] is loaded, then
// its row in sfd_records.
struct sfd_file_ {
  char *ident;
  char **sub_id;
  int *rec_id;
  int max_subfonts;
  int num_subfonts;
};

static sfd_file_ *sfd_files = nullptr;
static int num_sfd_files = 0, max_sfd_files = 0;
// Rows of all files share this array. Growing it can move it, so callers hold row numbers and not
// pointers.
static uint16_t (*sfd_records)[256] = nullptr;
static int num_sfd_records = 0, max_sfd_records = 0;
static char line_buf[SFD_LINE_MAX];

/* One logical line: "#" comments become a space, a trailing backslash joins
 * the next physical line. */
static char *readline(char *buf, int buf_len, ov_input_handle handle) {
  char *q = buf;
  int n = 0;
  bool got = false;
  buf[0] = '\0';
  while (buf_len - n > 1) {
    char *r = ov_mfgets(q, buf_len - n, handle);
    if (!r)
      break;
    got = true;
    char *c = strchr(r, '#');
    // The comment is cut before the backslash test below, so a backslash inside a comment does not
    // join lines.
    if (c) {
      *c = ' ';
      c[1] = '\0';
    }
    size_t len = strlen(r);
    n += (int)len;
    q += len;
    if (n >= SFD_LINE_MAX - 1) {
      vdd_warning("Possible buffer overflow in reading SFD file (buffer full, size=%d bytes)",
                  SFD_LINE_MAX - 1);
      break;
    }
    // Stepping back over the backslash lets the next physical line overwrite it.
    if (len > 0 && q[-1] == '\\') {
      q--;
      n--;
      *q = '\0';
    } else {
      break;
    }
  }
  // Null means end of input. A blank line gives an empty string instead, which the callers skip.
  return got ? buf : nullptr;
}

static void init_sfd_file_(sfd_file_ *sfd) {
  sfd->ident = nullptr;
  sfd->sub_id = nullptr;
  sfd->rec_id = nullptr;
  sfd->max_subfonts = sfd->num_subfonts = 0;
}

static void clean_sfd_file_(sfd_file_ *sfd) {
  free(sfd->ident);
  if (sfd->sub_id) {
    for (int i = 0; i < sfd->num_subfonts; i++)
      free(sfd->sub_id[i]);
    free(sfd->sub_id);
  }
  free(sfd->rec_id);
  init_sfd_file_(sfd);
}

// Takes the first word of each non-blank logical line as an id. Joining continued lines first
// matters here, as their codes would otherwise be taken for ids.
static int scan_sfd_file(sfd_file_ *sfd, ov_input_handle handle) {
  if (vdd_conf.verbose_level > 3)
    vdd_message("\nsubfont>> Scanning SFD file \"%s\"...\n", sfd->ident);
  ovstub_input_seek(handle, 0, 0);
  int lpos = 0;
  char *p;
  while ((p = readline(line_buf, SFD_LINE_MAX, handle)) != nullptr) {
    lpos++;
    while (*p && isspace((unsigned char)*p))
      p++;
    if (*p == 0)
      continue;
    const char *q = p;
    while (*p && !isspace((unsigned char)*p))
      p++;
    size_t n = (size_t)(p - q);
    char *id = NEW(n + 1, char);
    memcpy(id, q, n);
    id[n] = '\0';
    if (sfd->num_subfonts >= sfd->max_subfonts) {
      sfd->max_subfonts += 16;
      sfd->sub_id = RENEW(sfd->sub_id, sfd->max_subfonts, char *);
    }
    if (vdd_conf.verbose_level > 3)
      vdd_message("subfont>>   id=\"%s\" at line=\"%d\"\n", id, lpos);
    sfd->sub_id[sfd->num_subfonts++] = id;
  }
  // Allocates at least one element, so a file without entries does not ask for zero bytes.
  sfd->rec_id = NEW(sfd->num_subfonts > 0 ? sfd->num_subfonts : 1, int);
  for (int i = 0; i < sfd->num_subfonts; i++)
    sfd->rec_id[i] = -1;
  if (vdd_conf.verbose_level > 3)
    vdd_message("subfont>> %d entries found in SFD file \"%s\".\n", sfd->num_subfonts, sfd->ident);
  return 0;
}

// Returns an index because RENEW may move sfd_files. A file that fails to open is not cached, so
// the next request tries again.
static int find_sfd_file(const char *sfd_name) {
  for (int i = 0; i < num_sfd_files; i++) {
    if (!strcmp(sfd_files[i].ident, sfd_name))
      return i;
  }
  ov_input_handle handle = vdd_ov_open(sfd_name, ".sfd", OV_INPUT_FORMAT_SFD);
  if (!handle)
    return -1;
  if (num_sfd_files >= max_sfd_files) {
    max_sfd_files += 8;
    sfd_files = RENEW(sfd_files, max_sfd_files, sfd_file_);
  }
  sfd_file_ *sfd = &sfd_files[num_sfd_files];
  init_sfd_file_(sfd);
  sfd->ident = NEW(strlen(sfd_name) + 1, char);
  strcpy(sfd->ident, sfd_name);
  scan_sfd_file(sfd, handle);
  ovstub_input_close(handle);
  return num_sfd_files++;
}

// The array stays owned by the cache: callers must not free it or use it after release_sfd_record.
// On failure *num_ids is left unset.
char **sfd_get_subfont_ids(const char *sfd_name, int *num_ids) {
  if (!sfd_name)
    return nullptr;
  int id = find_sfd_file(sfd_name);
  if (id < 0)
    return nullptr;
  if (num_ids)
    *num_ids = sfd_files[id].num_subfonts;
  return sfd_files[id].sub_id;
}

/* Reads the mappings of one logical line into `mapping`; 0 or -1. */
static int read_sfd_record(uint16_t *mapping, const char *lbuf) {
  const char *p = lbuf;
  int curpos = 0;
  while (*p && isspace((unsigned char)*p))
    p++;
  // For "0x20: 0x4e00_0x4e02 0x5000" the offset sets curpos to 32, the range fills slots 32 to 34,
  // and the single code goes to slot 35.
  while (*p) {
    char *q;
    if (!isdigit((unsigned char)*p)) {
      vdd_warning("Unknown token in subfont mapping table: %c", *p);
      return -1;
    }
    errno = 0;
    // Base 0 accepts decimal, 0x hexadecimal and, with a leading 0, octal.
    long v1 = strtol(p, &q, 0), v2 = 0;
    if (q == p || errno) {
      vdd_warning("Unknown token in subfont mapping table: %c", *p);
      return -1;
    }
    p = q;
    if (*p == ':') {
      if (v1 < 0 || v1 > 0xff) {
        vdd_warning("Invalud value for subfont table offset: %ld", v1);
        return -1;
      }
      curpos = (int)v1;
      p++;
      while (*p && isspace((unsigned char)*p))
        p++;
      continue;
    } else if (*p == '_') {
      p++;
      errno = 0;
      v2 = strtol(p, &q, 0);
      if (q == p || errno) {
        vdd_warning("Invalid char in subfont mapping table: %c", *p);
        return -1;
      }
      if (v1 < 0 || v1 > 0xffff || v2 < 0 || v2 > 0xffff) {
        vdd_warning("Invalid value in subfont mapping table: 0x%lx_0x%lx", v1, v2);
        return -1;
      }
      p = q;
      if (*p && !isspace((unsigned char)*p)) {
        vdd_warning("Invalid char in subfont mapping table: %c", *p);
        return -1;
      }
    } else if (*p == 0 || isspace((unsigned char)*p)) {
      if (v1 < 0 || v1 > 0xffff) {
        vdd_warning("Invalid character code in subfont mapping table: 0x%lx", v1);
        return -1;
      }
      v2 = v1;
    } else {
      vdd_warning("Unknown token in subfont mapping table: %c", *p);
      return -1;
    }
    // The last slot written is curpos + (v2 - v1). From 0xfe a range of two codes fits and one of
    // three is refused.
    if (v2 < v1 || curpos + (v2 - v1) > 0xff) {
      vdd_warning("Invalid range in subfont mapping: curpos=\"0x%02x\" range=\"0x%04lx,0x%04lx\"",
                  curpos, v1, v2);
      return -1;
    }
    for (long c = v1; c <= v2; c++) {
      // Zero marks a free slot, which is why the caller clears the table before parsing.
      if (mapping[curpos] != 0) {
        vdd_warning("Subfont mapping for slot=\"0x%02x\" already defined...", curpos);
        return -1;
      }
      mapping[curpos++] = (uint16_t)c;
    }
    while (*p && isspace((unsigned char)*p))
      p++;
  }
  return 0;
}

// Returns the row number, or -1 on failure. A loaded table is answered from rec_id without opening
// the file.
int sfd_load_record(const char *sfd_name, const char *subfont_id) {
  if (!sfd_name || !subfont_id)
    return -1;
  int sfd_id = find_sfd_file(sfd_name);
  if (sfd_id < 0)
    return -1;
  sfd_file_ *sfd = &sfd_files[sfd_id];
  int i;
  for (i = 0; i < sfd->num_subfonts; i++) {
    if (!strcmp(sfd->sub_id[i], subfont_id))
      break;
  }
  if (i == sfd->num_subfonts) {
    vdd_warning("Subfont id=\"%s\" not exist in SFD file \"%s\"...", subfont_id, sfd->ident);
    return -1;
  }
  if (sfd->rec_id[i] >= 0)
    return sfd->rec_id[i];

  if (vdd_conf.verbose_level > 3)
    vdd_message("\nsubfont>> Loading SFD mapping table for <%s,%s>...", sfd->ident, subfont_id);
  ov_input_handle handle = vdd_ov_open(sfd_name, ".sfd", OV_INPUT_FORMAT_SFD);
  if (!handle)
    return -1;
  // Lines are parsed into this scratch table, so a bad line leaves an already stored table
  // untouched.
  static uint16_t mapping[256];
  int found = 0;
  char *p;
  while ((p = readline(line_buf, SFD_LINE_MAX, handle)) != nullptr) {
    while (*p && isspace((unsigned char)*p))
      p++;
    if (*p == 0)
      continue;
    char *q = p;
    while (*q && !isspace((unsigned char)*q))
      q++;
    // Comparing the lengths as well keeps id "1" from matching a line for "10".
    if ((size_t)(q - p) != strlen(subfont_id) || strncmp(p, subfont_id, (size_t)(q - p)))
      continue;
    memset(mapping, 0, sizeof mapping);
    if (read_sfd_record(mapping, q) < 0) {
      vdd_warning("Error occured while reading SFD file: file=\"%s\" subfont_id=\"%s\"", sfd->ident,
                  subfont_id);
      continue;
    }
    // The row is claimed at the first valid line. A later valid line with the same id overwrites
    // that row as a whole.
    if (!found) {
      if (num_sfd_records >= max_sfd_records) {
        max_sfd_records += 16;
        sfd_records = (uint16_t(*)[256])vdd_renew(
            sfd_records, (uint32_t)(max_sfd_records * sizeof(*sfd_records)));
      }
      found = 1;
      sfd->rec_id[i] = num_sfd_records++;
    }
    memcpy(sfd_records[sfd->rec_id[i]], mapping, sizeof mapping);
  }
  ovstub_input_close(handle);
  // rec_id is still -1 here, so another request reads the file again.
  if (!found)
    vdd_warning("Failed to load subfont mapping table for SFD=\"%s\" subfont_id=\"%s\"", sfd->ident,
                subfont_id);
  if (found && vdd_conf.verbose_level > 3) {
    vdd_message(" at id=\"%d\"", sfd->rec_id[i]);
    vdd_message("\nsubfont>> Content of mapping table:");
    for (int k = 0; k < 256; k++) {
      if (k % 16 == 0)
        vdd_message("\nsubfont>>  ");
      vdd_message(" %04x", sfd_records[sfd->rec_id[i]][k]);
    }
    vdd_message("\n");
  }
  return sfd->rec_id[i];
}

// A code the file did not map gives 0, since tables start out cleared.
uint16_t lookup_sfd_record(int rec_id, unsigned char c) {
  if (!sfd_records || rec_id < 0 || rec_id >= num_sfd_records)
    _ov_abort("Invalid subfont_id: %d", rec_id);
  return sfd_records[rec_id][c];
}

// Resetting the counters along with the pointers lets the module be used again afterwards, with
// record numbers starting from 0.
void release_sfd_record(void) {
  free(sfd_records);
  sfd_records = nullptr;
  num_sfd_records = max_sfd_records = 0;
  if (sfd_files) {
    for (int i = 0; i < num_sfd_files; i++)
      clean_sfd_file_(&sfd_files[i]);
    free(sfd_files);
  }
  sfd_files = nullptr;
  num_sfd_files = max_sfd_files = 0;
}
