/* The converter's run: the C entry that registers the bridge state and the
 * abort target, and vuredudi_main, which resets every module, settles the
 * paper, opens the DVI/XDV file, pre-scans the first page's specials,
 * computes the document identifier, opens the output document, converts the
 * selected pages and closes everything. */
#include "vuredudi.h"

#include <ctype.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pdf/vddcrypt.h"
#include "dvi/dvi.h"
#include "fonts/font_stubs.h"
#include "device/mpost.h"
#include "device/pdfdev.h"
#include "document/pdfdoc.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "images/pdfximage.h"
#include "specials/specials.h"
#include "vdd_utils.h"

// Sizes are in points, width first, so "ledger" is wider than it is tall. The row with the null
// name ends the walk in paperinfo, so it must stay last. A new size goes before it.
const paper paperspecs[] = {
    {"letter", 612.0, 792.0},    {"legal", 612.0, 1008.0},    {"ledger", 1224.0, 792.0},
    {"tabloid", 792.0, 1224.0},  {"a6", 297.638, 419.528},    {"a5", 419.528, 595.276},
    {"a4", 595.276, 841.89},     {"a3", 841.89, 1190.55},     {"b6", 364.25, 515.91},
    {"b5", 515.91, 728.5},       {"b4", 728.5, 1031.81},      {"b3", 1031.81, 1457.0},
    {"b5var", 515.91, 651.97},   {"jisb6", 364.25, 515.91},   {"jisb5", 515.91, 728.5},
    {"jisb4", 728.5, 1031.81},   {"jisb3", 1031.81, 1457.0},  {"isob6", 354.331, 498.898},
    {"isob5", 498.898, 708.661}, {"isob4", 708.661, 1000.63}, {"isob3", 1000.63, 1417.32},
    {nullptr, 0.0, 0.0},
};

// Both run functions set the paper and the offsets again before they read the file, and the
// pre-scan of the first page may then change them. 72 points is one inch.
double paper_width = 595.0;
double paper_height = 842.0;
double x_offset = 72.0;
double y_offset = 72.0;
int landscape_mode = 0;

static int translate_origin = 0;
// Starting values of the encryption settings. vuredudi_main restores them for each run before it
// hands their addresses to dvi_scan_specials, so one document's encryption does not reach the
// next.
static int key_bits = 40;
static int32_t permission = 0x3C;
static int do_encryption = 0;

// Both ends are zero-based and inclusive. A last page below the first one means that the range is
// converted backwards.
struct page_range {
  int32_t first;
  int32_t last;
};

// The table belongs to this module: select_pages grows it and free_page_ranges releases it.
// num_page_ranges counts the filled entries, max_page_ranges the allocated ones.
static page_range *page_ranges = nullptr;
static uint32_t num_page_ranges = 0;
static uint32_t max_page_ranges = 0;

enum {
  PAGE_RANGE_ALLOC_STEP = 4,
  PDF_VERSION_MAJOR = 1,
  PDF_VERSION_MINOR = 5,
  DEFAULT_COMPRESSION = 9,
  NUMBER_PRECISION = 5,
  BITMAP_FONT_DPI = 600,
  PASSWORD_BUFFER = 128
};

/* Fixed text mixed into the document identifier; 87 bytes. */
static const char ID_BANNER[] =
    "vuredudi-0.1, an XDV to PDF converter of the orvanite typesetting system, release 0.1.0";
static_assert(sizeof ID_BANNER - 1 == 87, "the identifier banner is 87 bytes");

// The match is exact, including case: "a4" is found, "A4" is not. A null or unknown name gives
// null, which select_paper takes as the sign to try the text as a pair of lengths.
const paper *paperinfo(const char *ppformat) {
  if (!ppformat)
    return nullptr;
  for (const paper *p = paperspecs; p->name; p++) {
    if (!strcmp(ppformat, p->name))
      return p;
  }
  return nullptr;
}

// Tries the paper table first and otherwise reads "width,height", so a text that is neither a
// known name nor has a comma ends the run. The text must not be null; vuredudi_main puts "letter"
// in for a missing one. The globals are written only after the size has been accepted.
static void select_paper(const char *paperspec) {
  const paper *pi = paperinfo(paperspec);
  double w = 0.0, h = 0.0;
  if (pi) {
    w = pi->pswidth;
    h = pi->psheight;
  } else {
    const char *end = paperspec + strlen(paperspec);
    const char *comma = strchr(paperspec, ',');
    if (!comma)
      _ov_abort("Unrecognized paper format: %s", paperspec);
    const char *p = paperspec;
    // The comma is the limit of the first length and the end of the string that of the second, so
    // the width can't be read beyond its own part.
    int error = vdd_util_read_length(&w, &p, comma, 1.0);
    p = comma + 1;
    if (!error)
      error = vdd_util_read_length(&h, &p, end, 1.0);
    // The zeros that w and h start with also serve here: a height that was not read because the
    // width failed still prints as 0.00 in the message.
    if (error || w <= 0.0 || h <= 0.0)
      _ov_abort("Invalid paper size: %s (%.2fx%.2f)", paperspec, w, h);
  }
  paper_width = w;
  paper_height = h;
}

// Called at the start and at the end of vuredudi_main. A run that aborts never reaches the second
// call, so the first one releases what it left. Clearing the pointer and both counts makes a
// repeated call harmless and lets select_pages start from an empty table.
static void free_page_ranges(void) {
  free(page_ranges);
  page_ranges = nullptr;
  num_page_ranges = max_page_ranges = 0;
}

static void skip_c_space(const char **p) {
  while (**p && isspace((unsigned char)**p))
    (*p)++;
}

/* "2-4,7", "5-", "-3", "4-2": 1-based in the text, 0-based in the table; a
 * negative last page counts from the end. */
static void select_pages(const char *pagespec) {
  // Appends one entry for each comma-separated part. "2-4,7" gives {1,3} and {6,6}, "5-" gives
  // {4,-1}, "-3" gives {0,2} and "4-2" gives {3,1}. The page count is not known yet at this point,
  // so the negative end is kept as it is and do_dvi_pages resolves it.
  const char *p = pagespec;
  const char *end = pagespec + strlen(pagespec);
  while (*p) {
    // The table grows by four entries at a time: the fifth range raises the capacity from 4 to 8.
    // The pointer r is taken only after this, because growing may move the table.
    if (num_page_ranges >= max_page_ranges) {
      max_page_ranges += PAGE_RANGE_ALLOC_STEP;
      page_ranges = RENEW(page_ranges, max_page_ranges, page_range);
    }
    page_range *r = &page_ranges[num_page_ranges];
    r->first = r->last = 0;
    skip_c_space(&p);
    // A null result means that no number stands here, as in "-3", and first then keeps its 0. The
    // returned string belongs to the caller, hence the free.
    char *q = parse_unsigned(&p, end);
    if (q) {
      r->first = (int32_t)strtol(q, nullptr, 10) - 1;
      r->last = r->first;
      free(q);
    }
    skip_c_space(&p);
    if (*p == '\0') {
      r->last = r->first;
      num_page_ranges++;
      break;
    }
    if (*p == '-') {
      p++;
      skip_c_space(&p);
      // Set before the number is looked for, so that an open range such as "5-" keeps -1, the last
      // page of the file.
      r->last = -1;
      if (*p) {
        q = parse_unsigned(&p, end);
        if (q) {
          r->last = (int32_t)strtol(q, nullptr, 10) - 1;
          free(q);
        }
        skip_c_space(&p);
      }
    } else {
      r->last = r->first;
    }
    num_page_ranges++;
    // After a trailing comma, as in "3,", the loop condition meets the end of the text and no
    // further entry is made.
    if (*p == ',') {
      p++;
      continue;
    }
    skip_c_space(&p);
    if (*p)
      _ov_abort("Bad page range specification: %s", p);
  }
}

/* Both identifiers are the MD5 of the build date, a fixed banner and the
 * two file names, so identical inputs give identical identifiers. */
static void compute_id_string(unsigned char *id, const char *dviname, const char *pdfname) {
  // The id buffer must have room for the 16 bytes of an MD5 digest. The names count, not the
  // contents of the files, so the same DVI file written under another PDF name gets another
  // identifier.
  MD5_CONTEXT md5;
  MD5_init(&md5);
  char date_string[64];
  int len = vdd_util_format_asn_date(date_string, 0);
  MD5_write(&md5, (const unsigned char *)date_string, (unsigned)len);
  // The length leaves out the terminating zero, so just the 87 characters asserted above enter the
  // digest.
  MD5_write(&md5, (const unsigned char *)ID_BANNER, (unsigned)(sizeof ID_BANNER - 1));
  MD5_write(&md5, (const unsigned char *)dviname, (unsigned)strlen(dviname));
  MD5_write(&md5, (const unsigned char *)pdfname, (unsigned)strlen(pdfname));
  MD5_final(id, &md5);
}

// Walks the ranges in the order given and converts each page that exists. Pages are numbered in
// the output by page_count and not by their DVI number: with "7,2" the seventh DVI page becomes
// output page 1. The caller's default media box must already be set, since only pages that differ
// from it get their own.
static void do_dvi_pages(const pdf_rect *default_mediabox) {
  uint32_t page_count = 0;
  for (uint32_t i = 0; i < num_page_ranges && dvi_npages(); i++) {
    page_range *r = &page_ranges[i];
    // Resolves an end counted from the back: in a file of ten pages -1 becomes 9.
    if (r->last < 0)
      r->last += (int32_t)dvi_npages();
    int32_t step = r->first <= r->last ? 1 : -1;
    // For a backward range that starts past the end, the walk begins at the last real page: "9-2"
    // in a three-page file starts at 2 and converts 2 and then 1. If the whole range lies past the
    // end, as "9-5" does, it starts at r->last and converts nothing.
    int32_t page_no = r->first;
    /* Pages past the end are skipped; do not walk through them one by one. */
    if (step < 0 && (uint32_t)page_no >= dvi_npages() && page_no >= 0)
      page_no = (int32_t)dvi_npages() - 1 > r->last ? (int32_t)dvi_npages() - 1 : r->last;
    for (;;) {
      if (!dvi_npages())
        break;
      // A forward walk can stop at the first page past the end. The test for a negative number
      // lets "0-2", which starts at -1, step on to page 0.
      if (step > 0 && page_no >= 0 && (uint32_t)page_no >= dvi_npages())
        break;
      if ((uint32_t)page_no < dvi_npages()) {
        vdd_message("[%d", page_no + 1);
        // The scan starts from the document's values and writes to copies, so the code below can
        // compare the page's wishes with the current settings.
        double w = paper_width, h = paper_height;
        int lm = landscape_mode;
        double xo = x_offset, yo = y_offset;
        dvi_scan_specials(page_no, &w, &h, &xo, &yo, &lm, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr);
        if (lm != landscape_mode) {
          double t = w;
          w = h;
          h = t;
          landscape_mode = lm;
        }
        // Changed offsets go back into the globals, so the following pages start from them.
        if (xo != x_offset || yo != y_offset) {
          x_offset = xo;
          y_offset = yo;
        }
        // Counted before the media box is set, because output pages are numbered from 1; number 0
        // stands for the document default.
        page_count++;
        if (w != default_mediabox->urx || h != default_mediabox->ury) {
          pdf_rect mediabox = {0.0, 0.0, w, h};
          pdf_doc_set_mediabox(page_count, &mediabox);
        }
        dvi_do_page(h, xo, yo);
        vdd_message("]");
      }
      if (page_no == r->last)
        break;
      page_no += step;
    }
  }
  // Reached, for example, when "9" is asked of a three-page file.
  if (page_count < 1)
    _ov_abort("No pages fall in range!");
}

/* What the document writer needs from the command line and the file's own
 * settings specials, for both the whole-file and the streamed conversion. */
static doc_settings document_settings(int ver_major, int ver_minor, double width, double height,
                                      double grow_x, double grow_y, int opt_flags, int encrypt,
                                      int key_bits, int32_t permission, const char *user_pw,
                                      const char *owner_pw, double dvi2pts, int compression_level) {
  // The parameters key_bits and permission hide the file's statics of the same names, so the
  // values come from the caller. The two password pointers are stored without copying the text, so
  // the caller's buffers must outlive the use of the settings.
  doc_settings settings;
  memset(&settings, 0, sizeof settings);
  settings.ver_major = ver_major;
  settings.ver_minor = ver_minor;
  settings.media_width = width;
  settings.media_height = height;
  settings.annot_grow_x = grow_x;
  settings.annot_grow_y = grow_y;
  settings.outline_open_depth = 0;
  // The three options with NO in their names are inverted here: with opt_flags 0 the goto check,
  // object streams and the predictor are all on.
  settings.check_gotos = !(opt_flags & OPT_PDFDOC_NO_DEST_REMOVE);
  settings.enable_encrypt = encrypt;
  settings.key_bits = key_bits;
  settings.permission = permission;
  settings.uplain = user_pw;
  settings.oplain = owner_pw;
  settings.dvi2pts = dvi2pts;
  settings.precision = NUMBER_PRECISION;
  settings.ignore_colors = 0;
  settings.enable_objstm = !(opt_flags & OPT_PDFOBJ_NO_OBJSTM);
  settings.enable_predictor = !(opt_flags & OPT_PDFOBJ_NO_PREDICTOR);
  settings.compression_level = compression_level;
  return settings;
}

// The order matters throughout: the modules are reset first, the paper and the offsets get their
// defaults, the first page's specials may override them, and only then is the output opened with
// the result. Errors leave through _ov_abort, so a return is a success and gives 0.
int vuredudi_main(const char *pdf_filename, const char *dvi_filename, const char *pagespec,
                  int opt_flags, int translate, int compress, int deterministic_tags, int quiet,
                  int verbose, int64_t build_date, const char *paperspec) {
  if (!pdf_filename || !dvi_filename)
    _ov_abort("vuredudi_main: the PDF and DVI file names must be given");

  vdd_messages_new_run();
  translate_origin = translate;
  free_page_ranges();

  dvi_reset_global_state();
  mps_reset_global_state();
  tfm_reset_global_state();
  vf_reset_global_state();
  pdf_dev_reset_global_state();
  pdf_obj_reset_global_state();
  CMap_cache_reset_global_state();
  // Messages are silenced just for the release of the leftovers; the branches below then choose
  // the level for this run.
  shut_up(2); /* nothing of an abandoned document is worth a message */
  pdf_doc_release_leftovers();
  pdf_font_reset_unique_tag_state();

  if (quiet) {
    shut_up(2);
  } else {
    shut_up(0);
    vdd_conf.verbose_level = verbose;
  }

  pdf_font_set_deterministic_unique_tags(deterministic_tags ? 1 : 0);
  pdf_init_fontmaps();

  select_paper(paperspec ? paperspec : "letter");

  /* Every conversion starts from the portrait document offsets: a resident
   * process must not hand one document's orientation to the next. */
  landscape_mode = 0;
  x_offset = 72.0;
  y_offset = 72.0;
  key_bits = 40;
  permission = 0x3C;
  do_encryption = 0;
  // Must be set before compute_id_string, which mixes the build date into the identifier.
  ovpi_source_date_epoch = build_date;

  pdf_load_startup_fontmaps();

  if (pagespec && pagespec[0])
    select_pages(pagespec);

  // Zero is the failure value; the result is otherwise passed on to the document writer in the
  // settings.
  double dvi2pts = dvi_init(dvi_filename, 1.0);
  if (dvi2pts == 0.0)
    _ov_abort("dvi_init() failed!");
  const char *creator = dvi_comment();

  int pdf_version_major = PDF_VERSION_MAJOR, pdf_version_minor = PDF_VERSION_MINOR;
  int compression_level = DEFAULT_COMPRESSION;
  double annot_grow_x = 0.0, annot_grow_y = 0.0;
  // These buffers live until vuredudi_main returns, which the settings need because they only hold
  // pointers to them. Zeroing makes them terminated strings even if the scan writes nothing.
  char owner_pw[PASSWORD_BUFFER], user_pw[PASSWORD_BUFFER];
  memset(owner_pw, 0, sizeof owner_pw);
  memset(user_pw, 0, sizeof user_pw);
  int has_id = 0;
  unsigned char id1[16], id2[16];
  // Runs before pdf_open_document because version, compression, encryption and paper are fixed in
  // the settings given to it. The globals are passed by address and change in place; opt_flags too
  // can change, so the option tests further down see the file's own choices.
  dvi_scan_specials(0, &paper_width, &paper_height, &x_offset, &y_offset, &landscape_mode,
                    &pdf_version_major, &pdf_version_minor, &compression_level, &annot_grow_x,
                    &annot_grow_y, &do_encryption, &key_bits, &permission, owner_pw, user_pw,
                    &has_id, id1, id2, &opt_flags);

  pdf_font_set_dpi(BITMAP_FONT_DPI);

  // Without an identifier from the specials, both halves of the pair get the same computed value.
  if (!has_id) {
    compute_id_string(id1, dvi_filename, pdf_filename);
    memcpy(id2, id1, 16);
  }

  // Done once, before the settings and the default media box are built: letter in landscape goes
  // from 612 by 792 to 792 by 612.
  if (landscape_mode) {
    double t = paper_width;
    paper_width = paper_height;
    paper_height = t;
  }

  set_distiller_template(nullptr);

  // When compress is 0 the level is forced to 0, whatever the specials asked for; otherwise their
  // level or the default 9 holds.
  doc_settings settings =
      document_settings(pdf_version_major, pdf_version_minor, paper_width, paper_height,
                        annot_grow_x, annot_grow_y, opt_flags, do_encryption, key_bits, permission,
                        user_pw, owner_pw, dvi2pts, compress ? compression_level : 0);
  pdf_open_document(pdf_filename, creator, id1, id2, settings);

  // The flag's bit is moved down by one for the font module, so 4 here becomes 2 there.
  if (opt_flags & OPT_CIDFONT_FIXEDPITCH)
    CIDFont_set_flags(OPT_CIDFONT_FIXEDPITCH >> 1);
  if (opt_flags & OPT_TPIC_TRANSPARENT_FILL)
    tpic_set_fill_mode(1);
  if (translate_origin)
    mps_set_translate_origin(1);

  spc_exec_at_begin_document();

  // With no page selection the whole file is one range, 0 to -1, which do_dvi_pages turns into 0
  // to 9 for ten pages.
  if (num_page_ranges == 0) {
    page_ranges = NEW(1, page_range);
    max_page_ranges = 1;
    page_ranges[0].first = 0;
    page_ranges[0].last = -1;
    num_page_ranges = 1;
  }

  // Page number 0 sets the default for the document. It is built after the landscape swap, and
  // do_dvi_pages compares each page with this same box.
  pdf_rect mediabox = {0.0, 0.0, paper_width, paper_height};
  pdf_doc_set_mediabox(0, &mediabox);

  do_dvi_pages(&mediabox);

  // The end-of-document specials come first, while the output document is still open to take what
  // they add.
  spc_exec_at_end_document();
  pdf_close_document();
  pdf_close_fontmaps();
  dvi_close();
  vdd_message("\n");
  free_page_ranges();
  return 0;
}

// setjmp returns 0 on the first pass; an abort comes back here with another value and the caller
// gets 99. Both ways out call ovbc_global_engine_exit, to match the enter. The null page selection
// converts the whole file, and the file names change places in the call, since vuredudi_main takes
// the PDF name first.
extern "C" int ov_engine_vuredudi_main(ov_core_bridge_state *api, const vdd_run_config *config,
                                       const char *dviname, const char *pdfname) {
  jmp_buf *jump = ovbc_global_engine_enter(api);
  if (setjmp(*jump)) {
    ovbc_global_engine_exit();
    return 99;
  }
  ovbc_run_engine_body([&] {
    vuredudi_main(pdfname, dviname, nullptr, 0, 0, config->enable_compression ? 1 : 0,
                  config->deterministic_tags ? 1 : 0, 0, 0, config->build_date, config->paper_spec);
  });
  ovbc_global_engine_exit();
  return 0;
}

// This switch and the next one are plain globals that the two run functions do not assign, so the
// host sets them ahead of a conversion.
extern "C" void zlf_vuredudi_leave_memory_at_close(int leave) { vdd_leave_memory_at_close = leave; }

extern "C" void zlf_vuredudi_keep_parsed_fonts(int keep) { vdd_keep_parsed_type1 = keep; }

extern "C" int zlf_vuredudi_share_results(size_t data_bytes) {
  return vdd_share_results(data_bytes);
}

/* The resident converter's run, inside its entry below. */
static void zlf_vuredudi_run(const char *dviname, const char *pdfname, int64_t date) {
  // Follows the same order as vuredudi_main, but reads the file with dvi_init_linear and has no
  // page selection, since the number of pages is not known ahead. The paper starts as letter and
  // the unique font tags are always deterministic.
  vdd_messages_new_run();
  const paper *letter = paperinfo("letter");
  paper_width = letter ? letter->pswidth : 0.0;
  paper_height = letter ? letter->psheight : 0.0;
  x_offset = 72.0;
  y_offset = 72.0;
  landscape_mode = 0;

  dvi_reset_global_state();
  mps_reset_global_state();
  tfm_reset_global_state();
  vf_reset_global_state();
  pdf_dev_reset_global_state();
  pdf_obj_reset_global_state();
  pdf_doc_release_leftovers();
  pdf_font_reset_unique_tag_state();
  // Only the presence of the variable counts: even an empty value turns the messages on.
  shut_up(getenv("EMBERSET_PDF_VERBOSE") ? 0 : 2);
  pdf_font_set_deterministic_unique_tags(1);
  pdf_init_fontmaps();
  ovpi_source_date_epoch = date;
  pdf_load_startup_fontmaps();

  double dvi2pts = dvi_init_linear(dviname, 1.0);

  int ver_major = PDF_VERSION_MAJOR, ver_minor = PDF_VERSION_MINOR,
      compression_level = DEFAULT_COMPRESSION;
  int opt_flags = 0, has_id = 0;
  double annot_grow_x = 0.0, annot_grow_y = 0.0;
  int encrypt = 0, bits = 40;
  int32_t perm = 0x3C;
  char owner_pw[PASSWORD_BUFFER], user_pw[PASSWORD_BUFFER];
  memset(owner_pw, 0, sizeof owner_pw);
  memset(user_pw, 0, sizeof user_pw);
  unsigned char id1[16], id2[16];
  memset(id1, 0, sizeof id1);
  memset(id2, 0, sizeof id2);
  dvi_scan_specials(0, &paper_width, &paper_height, &x_offset, &y_offset, &landscape_mode,
                    &ver_major, &ver_minor, &compression_level, &annot_grow_x, &annot_grow_y,
                    &encrypt, &bits, &perm, owner_pw, user_pw, &has_id, id1, id2, &opt_flags);
  pdf_font_set_dpi(BITMAP_FONT_DPI);
  if (landscape_mode) {
    double t = paper_width;
    paper_width = paper_height;
    paper_height = t;
  }
  set_distiller_template(nullptr);

  doc_settings settings = document_settings(ver_major, ver_minor, paper_width, paper_height,
                                            annot_grow_x, annot_grow_y, opt_flags, encrypt, bits,
                                            perm, user_pw, owner_pw, dvi2pts, compression_level);
  pdf_open_document(pdfname, dvi_comment(), id1, id2, settings);
  // Up to here the first copy of the first page has served the set-up; the conversion below works
  // from the second copy.
  dvi_linear_pages();

  spc_exec_at_begin_document();
  pdf_rect mediabox = {0.0, 0.0, paper_width, paper_height};
  pdf_doc_set_mediabox(0, &mediabox);

  if (dvi_npages() != 0) {
    // The answers stay in these locals, because the set-up scan has already put this page's paper,
    // offsets and orientation into the globals, with the landscape swap done.
    double w = paper_width, h = paper_height, xo = x_offset, yo = y_offset;
    int lm = landscape_mode;
    dvi_scan_specials(0, &w, &h, &xo, &yo, &lm, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr);
    dvi_do_page(paper_height, x_offset, y_offset);
    // Here dvi_npages() only tells whether there is still a page to convert. p is the zero-based
    // page, so the output page is p + 1.
    for (uint32_t p = 1; dvi_npages() != 0; p++) {
      double pw = paper_width, ph = paper_height;
      double pxo = x_offset, pyo = y_offset;
      int plm = landscape_mode;
      dvi_scan_specials((int)p, &pw, &ph, &pxo, &pyo, &plm, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr);
      // Asked again because the scan itself can find that no page is left; the values it filled in
      // are then not used.
      if (dvi_npages() == 0)
        break;
      if (plm != landscape_mode) {
        double t = pw;
        pw = ph;
        ph = t;
        landscape_mode = plm;
      }
      x_offset = pxo;
      y_offset = pyo;
      // The document paper is the default box, so only a page of another size gets its own: p = 1
      // sets the box of output page 2.
      if (pw != paper_width || ph != paper_height) {
        pdf_rect box = {0.0, 0.0, pw, ph};
        pdf_doc_set_mediabox(p + 1, &box);
      }
      dvi_do_page(ph, x_offset, y_offset);
    }
  }
  spc_exec_at_end_document();
  pdf_close_document();
  pdf_close_fontmaps();
  dvi_close();
}

/* The resident converter's entry: an XDV file that arrives page by page
 * (the first page twice: once for the document set-up, once to convert)
 * becomes a PDF without the postamble being known in advance. */
extern "C" int zlf_vuredudi_main(ov_core_bridge_state *api, const char *dviname,
                                 const char *pdfname, int64_t date) {
  // Works as the other C entry does: 0 after a complete run, 99 after an abort, with the engine
  // left on both paths.
  jmp_buf *jump = ovbc_global_engine_enter(api);
  if (setjmp(*jump)) {
    ovbc_global_engine_exit();
    return 99;
  }
  ovbc_run_engine_body([&] { zlf_vuredudi_run(dviname, pdfname, date); });
  ovbc_global_engine_exit();
  return 0;
}
