/* Collection offsets and font descriptors from the OS/2, head and post
 * tables. */
#include "fonts/tt_aux.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "fonts/tt_post.h"
#include "fonts/tt_table.h"
#include "pdf/pdfobj.h"
#include "vdd_utils.h"

// Looks up the file offset of one member font in a TrueType collection, and builds a PDF font
// descriptor dictionary from an sfnt font's metric tables. For the descriptor, three tables are
// read into heap records, the embedding permission is settled, font units are scaled to
// thousandths of the em, and the records are freed before the dictionary goes to the caller. A
// missing handle, a wrong font type or a bad index ends in an abort, not in an error value.
uint32_t ttc_read_offset(sfnt *sfont, int ttc_idx) {
  if (!sfont || !sfont->handle)
    _ov_abort("file not opened");
  if (sfont->type != SFNT_TYPE_TTC)
    _ov_abort("ttc_read_offset(): invalid font type");
  ovstub_input_seek(sfont->handle, 4, SEEK_SET);
  ov_get_unsigned_quad(sfont->handle); /* version */
  uint32_t num_dirs = ov_get_unsigned_quad(sfont->handle);
  // With num_dirs at 0 the subtraction wraps to 0xFFFFFFFF and lets an index through, so zero
  // needs its own test.
  if (ttc_idx < 0 || (uint32_t)ttc_idx > num_dirs - 1 || num_dirs == 0)
    _ov_abort("Invalid TTC index number");
  // The offsets follow a 12-byte header, four bytes apart: index 2 is read at 12 + 8 = 20.
  ovstub_input_seek(sfont->handle, 12 + 4 * (uint32_t)ttc_idx, SEEK_SET);
  return ov_get_unsigned_quad(sfont->handle);
}

// Rounds to the nearest integer, halves upwards: 1500 units at 2048 per em give 732.42 and so 732,
// and -410 gives -200.
static double scaled(double v, double upem) { return floor(v * 1000.0 / upem + 0.5); }

// embed is both input and output: nonzero asks for embedding, and the value left there is the
// decision. fontname serves the warnings and is not written to the dictionary, so the descriptor
// comes back without a FontName entry.
pdf_obj *tt_get_fontdesc(sfnt *sfont, int *embed, int stemv, int type, const char *fontname) {
  if (!sfont)
    _ov_abort("font file not opened");
  os2_record *os2 = tt_read_os2__table(sfont);
  head_record *head = tt_read_head_table(sfont);
  post_record *post = tt_read_post_table(sfont);
  double upem = head->unitsPerEm ? head->unitsPerEm : 1000.0;

  pdf_obj *descriptor = pdf_new_dict();
  pdf_add_dict(descriptor, pdf_new_name("Type"), pdf_new_name("FontDescriptor"));
  if (*embed) {
    uint16_t fs = (uint16_t)os2->fsType;
    if (fs == 0 || (fs & 0x0008)) {
      *embed = 1;
    } else if (fs & 0x0004) {
      if (vdd_conf.verbose_level > 0)
        vdd_warning("Font \"%s\" permits \"Preview & Print\" embedding only **\n", fontname);
      *embed = 1;
    } else {
      if (vdd_conf.verbose_level > 0)
        vdd_warning("Embedding of font \"%s\" disabled due to license restrictions", fontname);
      *embed = 0;
    }
  }
  pdf_add_dict(descriptor, pdf_new_name("Ascent"),
               pdf_new_number(scaled(os2->sTypoAscender, upem)));
  pdf_add_dict(descriptor, pdf_new_name("Descent"),
               pdf_new_number(scaled(os2->sTypoDescender, upem)));
  if (stemv < 0) {
    // A negative stemv asks for an estimate from the weight class: 400 / 65 is 6.15, its square
    // 37.87, and adding 50 and truncating gives 87.
    double w = os2->usWeightClass / 65.0;
    stemv = (int)(w * w + 50);
  }
  pdf_add_dict(descriptor, pdf_new_name("StemV"), pdf_new_number(stemv));
  if (os2->version == 0x0002) {
    pdf_add_dict(descriptor, pdf_new_name("CapHeight"),
                 pdf_new_number(scaled(os2->sCapHeight, upem)));
    pdf_add_dict(descriptor, pdf_new_name("XHeight"), pdf_new_number(scaled(os2->sxHeight, upem)));
  } else {
    pdf_add_dict(descriptor, pdf_new_name("CapHeight"),
                 pdf_new_number(scaled(os2->sTypoAscender, upem)));
  }
  if (os2->xAvgCharWidth != 0)
    pdf_add_dict(descriptor, pdf_new_name("AvgWidth"),
                 pdf_new_number(scaled(os2->xAvgCharWidth, upem)));
  pdf_obj *bbox = pdf_new_array();
  pdf_add_array(bbox, pdf_new_number(scaled(head->xMin, upem)));
  pdf_add_array(bbox, pdf_new_number(scaled(head->yMin, upem)));
  pdf_add_array(bbox, pdf_new_number(scaled(head->xMax, upem)));
  pdf_add_array(bbox, pdf_new_number(scaled(head->yMax, upem)));
  pdf_add_dict(descriptor, pdf_new_name("FontBBox"), bbox);
  pdf_add_dict(descriptor, pdf_new_name("ItalicAngle"),
               pdf_new_number((int32_t)post->italicAngle / 65536.0));
  int flag = 4; /* symbolic */
  if (os2->fsSelection & (1 << 0))
    flag |= 64;
  if (os2->fsSelection & (1 << 5))
    flag |= 262144;
  // The high byte of sFamilyClass is the class and the low byte the subclass; the mask drops the
  // sign bits of a negative value.
  int family_class = (os2->sFamilyClass >> 8) & 0xff;
  if (family_class != 8)
    flag |= 2;
  if (family_class == 10)
    flag |= 8;
  if (post->isFixedPitch)
    flag |= 1;
  pdf_add_dict(descriptor, pdf_new_name("Flags"), pdf_new_number(flag));
  if (type == 0) {
    unsigned char panose[12];
    // The PDF Panose string has 12 bytes: family class, subclass, then the ten OS/2 panose bytes.
    panose[0] = (unsigned char)((uint16_t)os2->sFamilyClass >> 8);
    panose[1] = (unsigned char)(os2->sFamilyClass & 0xff);
    for (int i = 0; i < 10; i++)
      panose[2 + i] = os2->panose[i];
    pdf_obj *style = pdf_new_dict();
    pdf_add_dict(style, pdf_new_name("Panose"), pdf_new_string(panose, 12));
    pdf_add_dict(descriptor, pdf_new_name("Style"), style);
  }
  free(os2);
  free(head);
  tt_release_post_table(post);
  return descriptor;
}
