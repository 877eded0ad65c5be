/* The converter's run: the C entry that the host calls, the whole-conversion
 * driver and the document-wide settings that the DVI reader's pre-scan of
 * specials may change (paper, offsets, orientation). */
#pragma once

#include <stdint.h>

#include "orvanite/bridge.h"

/* What the host hands to the C entry. */
struct vdd_run_config {
  const char *paper_spec;
  uint8_t enable_compression;
  uint8_t deterministic_tags;
  int64_t build_date;
};

/* One row of the paper table. */
struct paper {
  const char *name;
  double pswidth;
  double psheight;
};

extern const paper paperspecs[];
const paper *paperinfo(const char *ppformat);

/* Document paper size in points, offsets and orientation of the run; the
 * specials of the pages may change them. */
extern double paper_width;
extern double paper_height;
extern double x_offset;
extern double y_offset;
extern int landscape_mode;

/* Option flags of the run (vuredudi:config C). */
enum {
  OPT_TPIC_TRANSPARENT_FILL = 1 << 1,
  OPT_CIDFONT_FIXEDPITCH = 1 << 2,
  OPT_PDFDOC_NO_DEST_REMOVE = 1 << 4,
  OPT_PDFOBJ_NO_PREDICTOR = 1 << 5,
  OPT_PDFOBJ_NO_OBJSTM = 1 << 6
};

#ifdef __cplusplus
extern "C" {
#endif
int ov_engine_vuredudi_main(ov_core_bridge_state *api, const vdd_run_config *config,
                            const char *dviname, const char *pdfname);
#ifdef __cplusplus
}
#endif

int vuredudi_main(const char *pdf_filename, const char *dvi_filename, const char *pagespec,
                  int opt_flags, int translate, int compress, int deterministic_tags, int quiet,
                  int verbose, int64_t build_date, const char *paperspec);
