// libFuzzer target for the sfnt readers: opens the data as a TrueType or
// OpenType font (plain or collection), reads the table directory, the head,
// hhea, maxp, OS/2, post, name, VORG, cmap and GSUB tables, looks codes up,
// builds a font descriptor and a glyph subset and assembles the font file.
// A fatal error of the converter is an accepted outcome; a crash, a hang, an
// allocation the file does not back or a sanitizer report is not. A fatal
// error abandons what the run allocated, as in a real conversion: run with
// ASAN_OPTIONS=detect_leaks=0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_run.hpp"

#include "src/fonts/sfnt.h"
#include "src/fonts/tt_aux.h"
#include "src/fonts/tt_cmap.h"
#include "src/fonts/tt_glyf.h"
#include "src/fonts/tt_gsub.h"
#include "src/fonts/tt_post.h"
#include "src/fonts/tt_table.h"
#include "src/pdf/pdfobj.h"
#include "src/vdd_utils.h"

namespace {

/* What the exercise holds, so that a fatal error still frees it. */
struct Held {
  ov_input_handle handle;
  sfnt *sfont;
  glyph_set *glyphs;
  tt_cmap *cmap;
  post_record *post;
  otl_gsub *gsub;
  pdf_obj *obj;
} held;

void release_held(void) {
  tt_build_finish(held.glyphs);
  tt_cmap_release(held.cmap);
  tt_release_post_table(held.post);
  otl_gsub_release(held.gsub);
  pdf_release_obj(held.obj);
  sfnt_close(held.sfont);
  if (held.handle)
    ovstub_input_close(held.handle);
  memset(&held, 0, sizeof held);
}

void exercise(void) {
  pdf_obj_reset_global_state();
  held.handle = ovstub_input_open("fuzz.ttf", OV_INPUT_FORMAT_TRUETYPE, 0);
  if (!held.handle)
    return;
  held.sfont = sfnt_open(held.handle);
  sfnt *sfont = held.sfont;
  uint32_t offset = 0;
  if (sfont->type == SFNT_TYPE_TTC)
    offset = ttc_read_offset(sfont, 0);
  sfnt_read_table_directory(sfont, offset);

  free(tt_read_head_table(sfont));
  maxp_record *maxp = tt_read_maxp_table(sfont);
  uint16_t num_glyphs = maxp->numGlyphs;
  free(maxp);
  free(tt_read_hhea_table(sfont));
  free(tt_read_os2__table(sfont));
  tt_release_VORG_table(tt_read_VORG_table(sfont));
  char name[128];
  if (sfnt_find_table_pos(sfont, "name"))
    tt_get_ps_fontname(sfont, name, sizeof name);

  held.post = tt_read_post_table(sfont);
  free(tt_get_glyphname(held.post, 3));
  tt_lookup_post_table(held.post, "space");
  tt_release_post_table(held.post);
  held.post = nullptr;

  static const uint16_t encodings[][2] = {{3, 10}, {3, 1}, {1, 0}, {0, 3}, {3, 2}};
  for (const auto &pe : encodings) {
    held.cmap = tt_cmap_read(sfont, pe[0], pe[1]);
    for (uint32_t code : {0x20u, 0x41u, 0xe9u, 0x3042u, 0xffffu, 0x1f600u})
      tt_cmap_lookup(held.cmap, code);
    tt_cmap_release(held.cmap);
    held.cmap = nullptr;
  }

  held.gsub = otl_gsub_new();
  uint16_t gid = 1, lig = 0;
  if (otl_gsub_add_feat(held.gsub, "*", "*", "*", sfont) == 0) {
    otl_gsub_apply(held.gsub, &gid);
    otl_gsub_apply_alt(held.gsub, 0, &gid);
    uint16_t in[2] = {1, 2};
    otl_gsub_apply_lig(held.gsub, in, 2, &lig);
  }
  otl_gsub_add_feat_list(held.gsub, "latn.dflt.liga:vert", sfont);
  otl_gsub_set_chain(held.gsub, "latn.dflt.liga:vert");
  otl_gsub_apply_chain(held.gsub, &gid);
  otl_gsub_release(held.gsub);
  held.gsub = nullptr;

  int embed = 1;
  held.obj = tt_get_fontdesc(sfont, &embed, -1, 0, "fuzz");
  pdf_release_obj(held.obj);
  held.obj = nullptr;

  if (sfont->type == SFNT_TYPE_TRUETYPE || sfont->type == SFNT_TYPE_TTC) {
    held.glyphs = tt_build_init();
    for (uint16_t g = 1; g < num_glyphs && g < 8; g++)
      tt_add_glyph(held.glyphs, g, g);
    tt_build_tables(sfont, held.glyphs);
    tt_build_finish(held.glyphs);
    held.glyphs = nullptr;
    static const char *const kept[] = {"head", "hhea", "loca", "maxp", "glyf", "hmtx", "cvt "};
    for (const char *tag : kept)
      sfnt_require_table(sfont, tag, 0);
    held.obj = sfnt_create_FontFile_stream(sfont);
  }
  release_held();
}

void quiet_exercise(void) {
  shut_up(2);
  exercise();
}

void drop_held(void) {
  /* The run's input handles go with the run. */
  held.handle = 0;
  release_held();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
  fuzz::run_on_input("fuzz.ttf", bytes, size, quiet_exercise, drop_held);
  return 0;
}
