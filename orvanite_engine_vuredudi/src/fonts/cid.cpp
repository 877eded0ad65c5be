/* CID fonts: character collections, options from font map records, reuse of
 * opened CID fonts, the order in which the kinds of CID font are tried, the
 * built-in CID fonts and the dispatch to the writers. */
#include "fonts/cid.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fonts/cid_basefont.h"
#include "fonts/cidtype0.h"
#include "fonts/cidtype2.h"
#include "fonts/fontmap.h"
#include "fonts/pdffont.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "vdd_utils.h"

CIDSysInfo CSI_IDENTITY = {(char *)"Adobe", (char *)"Identity", 0};
CIDSysInfo CSI_UNICODE = {(char *)"Adobe", (char *)"UCS", 0};

int32_t opt_flags_cidfont = 0;

void CIDFont_set_flags(int32_t flags) { opt_flags_cidfont |= flags; }

/* Highest supplement per PDF version 1.0 .. 1.7 (and up to 2.0). */
enum { NUM_VERSIONS = 21 };
static const struct {
  const char *registry;
  const char *ordering;
  int supplement[NUM_VERSIONS];
} CIDFont_stdcc_def[] = {
    {"Adobe", "UCS", {-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    {"Adobe", "GB1", {-1, -1, 0, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
    {"Adobe", "CNS1", {-1, -1, 0, 0, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
    {"Adobe", "Japan1", {-1, -1, 2, 2, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6}},
    {"Adobe", "Korea1", {-1, -1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}},
    {"Adobe", "Identity", {-1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
};

static const struct {
  const char *name;
  int index;
} CIDFont_stdcc_alias[] = {
    {"AU", 0},  {"AG1", 1}, {"AC1", 2},  {"AJ1", 3},    {"AK1", 4},    {"AI", 5},
    {"UCS", 0}, {"GB1", 1}, {"CNS1", 2}, {"Japan1", 3}, {"Korea1", 4}, {"Identity", 5},
    {"U", 0},   {"G", 1},   {"C", 2},    {"J", 3},      {"K", 4},      {"I", 5},
};

static int version_index(void) {
  int v = pdf_get_version();
  if (v > 30)
    v = 30;
  v -= 10;
  return v < 0 ? 0 : (v >= NUM_VERSIONS ? NUM_VERSIONS - 1 : v);
}

static const char *style_suffix(int style) {
  switch (style) {
  case 1: return ",Bold";
  case 2: return ",Italic";
  case 3: return ",BoldItalic";
  default: return "";
  }
}

int get_cidsysinfo(CIDSysInfo *csi, const char *map_name, const fontmap_options *fmap_opt) {
  if (!fmap_opt || !fmap_opt->collection_text)
    return 0;
  const char *text = fmap_opt->collection_text;
  int pdf_ver = version_index();
  int sup_idx = -1;
  for (const auto &alias : CIDFont_stdcc_alias) {
    size_t n = strlen(alias.name);
    if (strncmp(text, alias.name, n) == 0) {
      sup_idx = alias.index;
      csi->registry = xstrdup(CIDFont_stdcc_def[sup_idx].registry);
      csi->ordering = xstrdup(CIDFont_stdcc_def[sup_idx].ordering);
      if (strlen(text) > n)
        csi->supplement = (int32_t)strtoul(text + n, nullptr, 10);
      else
        csi->supplement = CIDFont_stdcc_def[sup_idx].supplement[pdf_ver];
      break;
    }
  }
  if (sup_idx < 0) {
    const char *p = strchr(text, '-');
    const char *q = (p && p[1]) ? strchr(p + 1, '-') : nullptr;
    if (!p || !p[1] || !q || !(q[1] >= '0' && q[1] <= '9'))
      _ov_abort("String can't be converted to REGISTRY-ORDERING-SUPPLEMENT: %s", text);
    size_t rlen = (size_t)(p - text), olen = (size_t)(q - p - 1);
    csi->registry = NEW(rlen + 1, char);
    memcpy(csi->registry, text, rlen);
    csi->registry[rlen] = 0;
    csi->ordering = NEW(olen + 1, char);
    memcpy(csi->ordering, p + 1, olen);
    csi->ordering[olen] = 0;
    csi->supplement = (int32_t)strtol(q + 1, nullptr, 10);
    if (strcmp(csi->registry, "Adobe") == 0) {
      for (int i = 0; i < 6; i++)
        if (strcmp(csi->ordering, CIDFont_stdcc_def[i].ordering) == 0) {
          sup_idx = i;
          break;
        }
    }
  }
  if (sup_idx >= 0 && csi->supplement > CIDFont_stdcc_def[sup_idx].supplement[pdf_ver] &&
      (fmap_opt->flags & FONTMAP_FLAG_NO_EMBED)) {
    vdd_warning("Highest supplement number supported in PDF-%d.%d for %s-%s is %d.",
                pdf_get_version_major(), pdf_get_version_minor(), csi->registry, csi->ordering,
                CIDFont_stdcc_def[sup_idx].supplement[pdf_ver]);
    vdd_warning("Some character may not shown without embedded font (--> %s).", map_name);
  }
  return 1;
}

void release_opt(cid_options *opt) {
  if (!opt)
    return;
  free(opt->csi.registry);
  free(opt->csi.ordering);
  opt->csi.registry = opt->csi.ordering = nullptr;
}

static void build_options(cid_options *opt, const char *map_name, const CIDSysInfo *cmap_csi,
                          const fontmap_options *fmap_opt) {
  memset(opt, 0, sizeof *opt);
  opt->style = fmap_opt ? fmap_opt->style : 0;
  opt->stem_v = fmap_opt ? fmap_opt->stem_v : -1;
  opt->embed = (fmap_opt && (fmap_opt->flags & FONTMAP_FLAG_NO_EMBED)) ? 0 : 1;
  if (!get_cidsysinfo(&opt->csi, map_name, fmap_opt) && cmap_csi && cmap_csi->registry &&
      cmap_csi->ordering) {
    opt->csi.registry = xstrdup(cmap_csi->registry);
    opt->csi.ordering = xstrdup(cmap_csi->ordering);
    opt->csi.supplement = cmap_csi->supplement;
  }
}

int pdf_font_cidfont_lookup_cache(pdf_font *fonts, int count, const char *map_name,
                                  const CIDSysInfo *cmap_csi, const fontmap_options *fmap_opt) {
  cid_options opt;
  build_options(&opt, map_name, cmap_csi, fmap_opt);
  int index = fmap_opt ? fmap_opt->index : 0;
  int font_id = -1;
  for (int i = 0; i < count; i++) {
    pdf_font *font = &fonts[i];
    if (font->subtype != PDF_FONT_FONTTYPE_CIDTYPE0 && font->subtype != PDF_FONT_FONTTYPE_CIDTYPE2)
      continue;
    if (!font->filename || strcmp(font->filename, map_name) != 0)
      continue;
    if (font->options.style != opt.style || font->index != index)
      continue;
    if (font->options.embed == opt.embed) {
      if (opt.csi.registry && opt.csi.ordering) {
        if (!font->cid_collection.registry || !font->cid_collection.ordering ||
            strcmp(font->cid_collection.registry, opt.csi.registry) ||
            strcmp(font->cid_collection.ordering, opt.csi.ordering))
          continue;
        if (font->subtype == PDF_FONT_FONTTYPE_CIDTYPE2 &&
            opt.csi.supplement > font->cid_collection.supplement)
          font->cid_collection.supplement = opt.csi.supplement;
        font_id = i;
        break;
      } else if (font->subtype == PDF_FONT_FONTTYPE_CIDTYPE0) {
        font_id = i;
        break;
      }
    } else if (font->flags & PDF_FONT_FLAG_BUILTIN) {
      font_id = i;
      break;
    }
  }
  release_opt(&opt);
  return font_id;
}

int pdf_font_open_cidfont(pdf_font *font, const char *map_name, const CIDSysInfo *cmap_csi,
                          const fontmap_options *fmap_opt) {
  cid_options opt;
  build_options(&opt, map_name, cmap_csi, fmap_opt);
  int index = fmap_opt ? fmap_opt->index : 0;
  if (CIDFont_type0_open(font, map_name, index, &opt) < 0 &&
      CIDFont_type2_open(font, map_name, index, &opt) < 0 &&
      CIDFont_type0_open_from_t1(font, map_name, index, &opt) < 0 &&
      CIDFont_type0_open_from_t1c(font, map_name, index, &opt) < 0 &&
      CIDFont_base_open(font, map_name, &opt) < 0) {
    release_opt(&opt);
    return -1;
  }
  free(font->ident);
  font->ident = xstrdup(map_name);
  free(font->filename);
  font->filename = xstrdup(map_name);
  font->index = index;
  font->options = opt; /* takes the collection texts */

  CIDSysInfo *csi = &font->cid_collection;
  if (csi->registry && csi->ordering) {
    if (cmap_csi && cmap_csi->registry && cmap_csi->ordering) {
      if (strcmp(csi->registry, cmap_csi->registry) || strcmp(csi->ordering, cmap_csi->ordering)) {
        vdd_warning("Inconsistent ROS found:\n");
        vdd_message("\tFont: %s-%s-%d\n", csi->registry, csi->ordering, csi->supplement);
        vdd_message("\tCMap: %s-%s-%d\n", cmap_csi->registry, cmap_csi->ordering,
                    cmap_csi->supplement);
        _ov_abort("Incompatible CMap specified for this font.");
      }
      if (csi->supplement < cmap_csi->supplement)
        csi->supplement = cmap_csi->supplement;
    }
  } else {
    const CIDSysInfo *src =
        (cmap_csi && cmap_csi->registry && cmap_csi->ordering) ? cmap_csi : &CSI_IDENTITY;
    free(csi->registry);
    free(csi->ordering);
    csi->registry = xstrdup(src->registry);
    csi->ordering = xstrdup(src->ordering);
    csi->supplement = src->supplement;
  }
  return 0;
}

int CIDFont_base_open(pdf_font *font, const char *name, cid_options *opt) {
  int idx = -1;
  for (int i = 0; i < (int)(sizeof cid_basefont / sizeof cid_basefont[0]); i++) {
    const char *fn = cid_basefont[i].fontname;
    size_t n = strlen(fn);
    if (strcmp(name, fn) == 0 ||
        (n > 5 && strlen(name) == n - 5 && strncmp(name, fn, n - 5) == 0)) {
      idx = i;
      break;
    }
  }
  if (idx < 0)
    return -1;
  size_t len = strlen(name) + 12;
  free(font->fontname);
  font->fontname = NEW(len, char);
  snprintf(font->fontname, len, "%s%s", name, style_suffix(opt->style));

  const char *start = cid_basefont[idx].fontdict;
  pdf_obj *fontdict = parse_pdf_dict(&start, start + strlen(start), nullptr);
  start = cid_basefont[idx].descriptor;
  pdf_obj *descriptor = parse_pdf_dict(&start, start + strlen(start), nullptr);
  if (!fontdict || !descriptor)
    _ov_abort("Failed to parse built-in CID font dictionary.");
  font->flags |= PDF_FONT_FLAG_BUILTIN;

  pdf_obj *tmp = pdf_lookup_dict(fontdict, "CIDSystemInfo");
  pdf_obj *reg = pdf_lookup_dict(tmp, "Registry"), *ord = pdf_lookup_dict(tmp, "Ordering");
  CIDSysInfo *csi = &font->cid_collection;
  free(csi->registry);
  free(csi->ordering);
  csi->registry = NEW(pdf_string_length(reg) + 1, char);
  /* An empty string has a null value. */
  if (pdf_string_length(reg))
    memcpy(csi->registry, pdf_string_value(reg), pdf_string_length(reg));
  csi->registry[pdf_string_length(reg)] = 0;
  csi->ordering = NEW(pdf_string_length(ord) + 1, char);
  if (pdf_string_length(ord))
    memcpy(csi->ordering, pdf_string_value(ord), pdf_string_length(ord));
  csi->ordering[pdf_string_length(ord)] = 0;
  csi->supplement = (int32_t)pdf_number_value(pdf_lookup_dict(tmp, "Supplement"));

  const char *type = pdf_name_value(pdf_lookup_dict(fontdict, "Subtype"));
  if (strcmp(type, "CIDFontType0") == 0)
    font->subtype = PDF_FONT_FONTTYPE_CIDTYPE0;
  else if (strcmp(type, "CIDFontType2") == 0)
    font->subtype = PDF_FONT_FONTTYPE_CIDTYPE2;
  else
    _ov_abort("Unknown CIDFontType \"%s\"", type);

  if (opt_flags_cidfont & CIDFONT_OPT_FIXED_WIDTHS) {
    if (pdf_lookup_dict(fontdict, "W"))
      pdf_remove_dict(fontdict, "W");
    if (pdf_lookup_dict(fontdict, "W2"))
      pdf_remove_dict(fontdict, "W2");
  }
  pdf_add_dict(fontdict, pdf_new_name("Type"), pdf_new_name("Font"));
  pdf_add_dict(fontdict, pdf_new_name("BaseFont"), pdf_new_name(font->fontname));
  pdf_add_dict(descriptor, pdf_new_name("Type"), pdf_new_name("FontDescriptor"));
  pdf_add_dict(descriptor, pdf_new_name("FontName"), pdf_new_name(font->fontname));
  pdf_release_obj(font->resource);
  pdf_release_obj(font->descriptor);
  font->resource = fontdict;
  font->descriptor = descriptor;
  opt->embed = 0;
  return 0;
}

void pdf_font_load_cidfont(pdf_font *font) {
  if (!font || !font->reference)
    return;
  if (vdd_conf.verbose_level > 0)
    vdd_message(":%s", font->filename);
  if (vdd_conf.verbose_level > 1 && font->fontname)
    vdd_message("[%s]", font->fontname);
  int error = 0;
  switch (font->subtype) {
  case PDF_FONT_FONTTYPE_CIDTYPE0:
    if (vdd_conf.verbose_level > 0)
      vdd_message("[CIDFontType0]");
    if (font->flags & CIDFONT_FLAG_TYPE1)
      error = CIDFont_type0_t1dofont(font);
    else if (font->flags & CIDFONT_FLAG_TYPE1C)
      error = CIDFont_type0_t1cdofont(font);
    else
      error = CIDFont_type0_dofont(font);
    break;
  case PDF_FONT_FONTTYPE_CIDTYPE2:
    if (vdd_conf.verbose_level > 0)
      vdd_message("[CIDFontType2]");
    error = CIDFont_type2_dofont(font);
    break;
  default: break;
  }
  if (error)
    _ov_abort("Error occurred while loading font: %s", font->filename);
}

int CIDFont_is_ACCFont(pdf_font *font) {
  const CIDSysInfo *csi = &font->cid_collection;
  if (!csi->registry || !csi->ordering || strcmp(csi->registry, "Adobe") != 0)
    return 0;
  for (int i = 1; i <= 4; i++)
    if (strcmp(csi->ordering, CIDFont_stdcc_def[i].ordering) == 0)
      return 1;
  return 0;
}

int CIDFont_is_UCSFont(pdf_font *font) {
  const CIDSysInfo *csi = &font->cid_collection;
  return csi->ordering && (strcmp(csi->ordering, "UCS") == 0 || strcmp(csi->ordering, "UCS2") == 0);
}

char *CIDFont_get_usedchars(pdf_font *font) {
  if (!font->usedchars) {
    font->usedchars = NEW(CID_USEDCHARS_SIZE, char);
    memset(font->usedchars, 0, CID_USEDCHARS_SIZE);
  }
  return font->usedchars;
}

char *CIDFont_get_usedchars_v(pdf_font *font) {
  if (!font->usedchars_v) {
    font->usedchars_v = NEW(CID_USEDCHARS_SIZE, char);
    memset(font->usedchars_v, 0, CID_USEDCHARS_SIZE);
  }
  return font->usedchars_v;
}

/* ------------------------------------------------------------ width array */

void cid_widths_init(cid_widths *w) {
  w->w_array = pdf_new_array();
  w->run = nullptr;
  w->start = 0;
  w->prev = -2;
}

static void close_run(cid_widths *w) {
  if (w->run) {
    pdf_add_array(w->w_array, pdf_new_number(w->start));
    pdf_add_array(w->w_array, w->run);
    w->run = nullptr;
  }
}

void cid_widths_add(cid_widths *w, unsigned cid, double width, double default_width) {
  if (width == default_width) {
    close_run(w);
    return;
  }
  if ((int)cid != w->prev + 1)
    close_run(w);
  if (!w->run) {
    w->run = pdf_new_array();
    w->start = (int)cid;
  }
  pdf_add_array(w->run, pdf_new_number(width));
  w->prev = (int)cid;
}

void cid_widths_finish(cid_widths *w, pdf_obj *fontdict, double default_width) {
  close_run(w);
  pdf_add_dict(fontdict, pdf_new_name("DW"), pdf_new_number(default_width));
  if (pdf_array_length(w->w_array) > 0)
    pdf_add_dict(fontdict, pdf_new_name("W"), pdf_ref_obj(w->w_array));
  pdf_release_obj(w->w_array);
  w->w_array = nullptr;
}
