// libFuzzer target for the CFF reader, the DICT decoder and encoder and the
// Type 2 charstring copier: opens CFF data held in memory, reads every
// structure a writer would ask for, looks glyphs up, copies every charstring
// and packs the parts again.
//
// A font the reader refuses ends the run through the converter's abort path,
// as in a real conversion. Run with ASAN_OPTIONS=detect_leaks=0.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_run.hpp"

#include "src/fonts/cff.h"
#include "src/fonts/cs_type2.h"
#include "src/vdd_utils.h"

namespace {

void read_everything(void) {
  shut_up(2);
  ov_input_handle h = ovstub_input_open("font.cff", OV_INPUT_FORMAT_OPENTYPE, 0);
  if (!h)
    return;
  cff_font *cff = cff_open(h, 0, 0);
  if (!cff) {
    ovstub_input_close(h);
    return;
  }
  static uint8_t buf[65536];
  cff_dict_pack(cff->top_dict, buf, sizeof buf);
  cff_read_charsets(cff);
  if (cff->flags & CFF_KIND_CID) {
    cff_read_fdselect(cff);
    cff_read_fdarray(cff);
  } else {
    cff_read_encoding(cff);
  }
  cff_read_private(cff);
  cff_read_subrs(cff);
  if (cff->charsets) {
    cff_glyph_lookup(cff, "A");
    cff_charsets_lookup(cff, 34);
    if (cff->glyph_count > 1)
      cff_get_glyphname(cff, 1);
  }
  if (cff->encoding && cff->charsets)
    cff_encoding_lookup(cff, 65);

  ovstub_input_seek(
      h, (ssize_t)(cff->base_offset + (l_offset)cff_dict_get(cff->top_dict, "CharStrings", 0)), 0);
  cff_index *idx = cff_get_index_header(cff);
  size_t base = ovstub_input_seek(h, 0, 1);
  static uint8_t src[65536];
  for (int gid = 0; gid < idx->count; gid++) {
    l_offset len = idx->offsets[gid + 1] - idx->offsets[gid];
    if (len > sizeof src)
      continue;
    ovstub_input_seek(h, (ssize_t)(base + idx->offsets[gid] - 1), 0);
    if (len > 0 && ovstub_input_read(h, src, len) != (ssize_t)len)
      break;
    int fd = 0;
    if (cff->fdselect && gid < cff->glyph_count)
      fd = cff_fdselect_lookup(cff, (card16)gid);
    cff_index *subrs = (cff->local_subrs && fd < cff->fd_count) ? cff->local_subrs[fd] : nullptr;
    glyph_info gi;
    cs_copy_charstring(buf, sizeof buf, src, (int)len, cff->global_subrs, subrs, &gi, 0.0, 0.0);
  }
  cff_release_index(idx);

  if (cff->charsets)
    cff_pack_charsets(cff, buf, sizeof buf);
  cff_pack_encoding(cff, buf, sizeof buf);
  cff_pack_fdselect(cff, buf, sizeof buf);
  cff_pack_index(cff->name_index, buf, sizeof buf);
  for (int i = 0; cff->private_dicts && i < cff->fd_count; i++) {
    if (cff->private_dicts[i])
      cff_dict_pack(cff->private_dicts[i], buf, sizeof buf);
  }
  cff_close(cff);
  ovstub_input_close(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::run_on_input("font.cff", data, size, read_everything);
  return 0;
}
