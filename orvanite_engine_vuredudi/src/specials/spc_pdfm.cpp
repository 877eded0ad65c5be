/* The "pdf:" special family. The keyword table picks a handler; the
 * handlers read PDF objects with the object parser, resolving "@name"
 * through the shared named-object table, and hand what they built to the
 * document (annotations, outlines, names, dictionaries), the device (content,
 * transformations, images, colours) or the font maps. Text strings of
 * document-level dictionaries are re-encoded to UTF-16BE for XDV input, or
 * through a ToUnicode CMap that "pdf:tounicode" selects. */
#include "specials/spc_pdfm.h"

#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "device/numbers.h"
#include "device/pdfcolor.h"
#include "device/pdfdev.h"
#include "device/pdfdraw.h"
#include "document/pdfdoc.h"
#include "fonts/cmap.h"
#include "fonts/fontmap.h"
#include "images/pdfximage.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfparse.h"
#include "specials/spc_util.h"

// Turns the text after "pdf:" into PDF objects, page content and device state.
// spc_pdfm_check_special recognises the prefix, spc_pdfm_setup_handler stores the function for the
// keyword in the spc_handler, and that function consumes its arguments by moving curptr towards
// endptr. Objects are passed on by reference count, so a handler either releases what it parsed or
// gives it away. This static record carries state from one special to later ones: the open
// annotation, the outline base level, the text conversion and the page resources. The document
// hooks fill and release it; without the begin hook no key would count as convertible.
static struct {
  // Non-null exactly while a bann waits for its eann; holds a reference of its own, which eann or
  // the end-of-document hook releases.
  pdf_obj *annot_dict;
  // Smallest outline depth seen so far. It starts at 255 so that an ordinary first item lowers it
  // to its own depth.
  int lowest_level;
  struct {
    // Cache id of the CMap chosen by pdf:tounicode; a negative value means that no CMap conversion
    // is active.
    int cmap_id;
    // Selects parse_pdf_tainted_dict in place of the ordinary object parser; it is read when text
    // conversion is active.
    int unescape_backslash;
    // Array of names: the dictionary keys whose string values are text and may be re-encoded.
    // Strings under other keys can be binary data and have to stay as they are.
    pdf_obj *taintkeys;
  } cd;
  // Dictionary from the latest pdf:pageresources, merged at each page end and each form end until
  // another one replaces it.
  pdf_obj *pageresources;
} _pdf_stat = {nullptr, 255, {-1, 0, nullptr}, nullptr};

// Keys converted by default; pdf:tounicode can append more to the array built from this list, but
// nothing here removes one.
static const char *const default_taintkeys[] = {"Title",   "Author",   "Subject",  "Keywords",
                                                "Creator", "Producer", "Contents", "Subj",
                                                "TU",      "T",        "TM"};

/* Reads "@name" at the cursor; the name without "@", or none with the cursor
 * unchanged. */
static char *read_at_name(spc_arg *ap) {
  // The test comes before the parse so that a missing name costs nothing and leaves the cursor for
  // the next reader, which matters where the name is optional.
  if (ap->curptr >= ap->endptr || *ap->curptr != '@')
    return nullptr;
  // A lone "@" without a usable name may already have moved the cursor, so the start is kept for
  // putting it back.
  const char *save = ap->curptr;
  char *ident = parse_opt_ident(&ap->curptr, ap->endptr);
  if (!ident)
    ap->curptr = save;
  return ident;
}

/* --------------------------------------------------------------- hooks */

int spc_pdfm_at_begin_document(void) {
  // No release here, for the same reason as for the key array below: an old pointer would refer to
  // objects of a run that is gone.
  _pdf_stat.annot_dict = nullptr;
  _pdf_stat.lowest_level = 255;
  /* Whatever a run that ended through the abort path left here belongs to
   * that run's objects; it is dropped, not released. */
  _pdf_stat.cd.taintkeys = pdf_new_array();
  for (const char *k : default_taintkeys)
    pdf_add_array(_pdf_stat.cd.taintkeys, pdf_new_name(k));
  _pdf_stat.pageresources = nullptr;
  return 0;
}

// Releases what the document left behind and nulls each pointer, so that a second call or a later
// document does not touch released objects.
int spc_pdfm_at_end_document(void) {
  // A pending dictionary means that a bann had no eann; the annotation was never closed, so its
  // reference is dropped here with a warning.
  if (_pdf_stat.annot_dict) {
    vdd_warning("Unbalanced bann and eann found.");
    pdf_release_obj(_pdf_stat.annot_dict);
  }
  _pdf_stat.annot_dict = nullptr;
  _pdf_stat.lowest_level = 255;
  pdf_release_obj(_pdf_stat.cd.taintkeys);
  _pdf_stat.cd.taintkeys = nullptr;
  pdf_release_obj(_pdf_stat.pageresources);
  _pdf_stat.pageresources = nullptr;
  return 0;
}

/* ------------------------------------------------------ page resources */

static int safeputresdent(pdf_obj *kp, pdf_obj *vp, void *dp) {
  // Callback that copies entries into dp with the first definition winning: a key already present
  // keeps its old value and the new one is reported. Both objects are linked because the
  // dictionary being walked keeps its own references.
  const char *key = pdf_name_value(kp);
  if (pdf_lookup_dict((pdf_obj *)dp, key))
    vdd_warning("Object \"%s\" already defined in dict! (ignored)", key);
  else
    pdf_add_dict((pdf_obj *)dp, pdf_link_obj(kp), pdf_link_obj(vp));
  return 0;
}

static int putpageresources(pdf_obj *kp, pdf_obj *vp, void *dp) {
  // Callback for the entries of one category; dp carries the category name, for example "Font",
  // and not a dictionary as in the neighbouring callbacks.
  const char *resource_name = pdf_name_value(kp);
  pdf_doc_add_page_resource((const char *)dp, resource_name, pdf_link_obj(vp));
  return 0;
}

// Merges one category of the stored page resources into the current page or form. A direct
// dictionary is added entry by entry, while an indirect one has to be installed as a reference,
// which is why the two take different routes.
static int forallresourcecategory(pdf_obj *kp, pdf_obj *vp, void *) {
  const char *category = pdf_name_value(kp);
  if (pdf_obj_typeof(vp) == PDF_DICT)
    return pdf_foreach_dict(vp, putpageresources, (void *)category);
  if (pdf_obj_typeof(vp) == PDF_INDIRECT) {
    // Dereferencing yields a reference of our own, which each path below has to release.
    pdf_obj *dict = pdf_deref_obj(vp);
    if (!dict) {
      vdd_warning("Can't deref object for page resource: %s", category);
      return -1;
    }
    if (pdf_obj_typeof(dict) != PDF_DICT) {
      vdd_warning("Invalid object type for page resource: %s", category);
      pdf_release_obj(dict);
      return -1;
    }
    // The page can already hold resources of this category. They are copied into the referenced
    // dictionary first, because the reference then takes the category's place and they would
    // otherwise be lost. On a name clash the entry of the referenced dictionary stays.
    pdf_obj *resources = pdf_doc_current_page_resources();
    pdf_obj *existing = pdf_lookup_dict(resources, category);
    if (existing && pdf_obj_typeof(existing) == PDF_DICT)
      pdf_foreach_dict(existing, safeputresdent, dict);
    pdf_release_obj(dict);
    pdf_add_dict(resources, pdf_new_name(category), pdf_link_obj(vp));
    return 0;
  }
  vdd_warning("Invalid object type for page resource specified for \"%s\"", category);
  return -1;
}

// The stored dictionary is applied again for each page and not cleared, so one pdf:pageresources
// covers the following pages too.
int spc_pdfm_at_end_page(void) {
  if (_pdf_stat.pageresources)
    pdf_foreach_dict(_pdf_stat.pageresources, forallresourcecategory, nullptr);
  return 0;
}

// Merges one category when "pdf:put @resources" is used. The target entry and the new value can
// each be direct or indirect, and the merge must end with one entry for the category that reaches
// the resources of both.
static int safeputresdict(pdf_obj *kp, pdf_obj *vp, void *dp) {
  const char *key = pdf_name_value(kp);
  pdf_obj *target = (pdf_obj *)dp;
  pdf_obj *dict = pdf_lookup_dict(target, key);
  int vtype = pdf_obj_typeof(vp);
  // Both sides name the same object, so it already holds the entries; merging it with itself would
  // only warn about each key.
  if (vtype == PDF_INDIRECT && dict && pdf_obj_typeof(dict) == PDF_INDIRECT &&
      pdf_compare_reference(vp, dict) == 0)
    return 0;
  pdf_obj *existing = nullptr;
  // Both branches give us a reference of our own, the dereferenced object or an extra link, so
  // that the single release at the end is right for either.
  if (dict)
    existing = pdf_obj_typeof(dict) == PDF_INDIRECT ? pdf_deref_obj(dict) : pdf_link_obj(dict);
  int error = 0;
  if (vtype == PDF_DICT) {
    // The old dictionary is extended in place and keeps its entries on a name clash. Without an
    // old entry the new dictionary is linked in whole.
    if (existing && pdf_obj_typeof(existing) == PDF_DICT)
      pdf_foreach_dict(vp, safeputresdent, existing);
    else if (!dict)
      pdf_add_dict(target, pdf_link_obj(kp), pdf_link_obj(vp));
  } else if (vtype == PDF_INDIRECT) {
    // The new reference is about to stand for the category, so the old entries are copied into the
    // dictionary behind it before the switch.
    if (existing) {
      pdf_obj *tdict = pdf_deref_obj(vp);
      if (tdict && pdf_obj_typeof(tdict) == PDF_DICT && pdf_obj_typeof(existing) == PDF_DICT)
        pdf_foreach_dict(existing, safeputresdent, tdict);
      pdf_release_obj(tdict);
    }
    pdf_add_dict(target, pdf_link_obj(kp), pdf_link_obj(vp));
  } else {
    vdd_warning("Invalid type (not DICT) for page/form resource dict entry: key=\"%s\"", key);
    error = -1;
  }
  pdf_release_obj(existing);
  return error;
}

/* ------------------------------------------------- text-string encoding */

static bool need_reencode(pdf_obj *kp, pdf_obj *vp) {
  // Decides whether a string is text still to be converted: its key must be in the taint list and
  // it must not already start with the UTF-16BE mark FE FF. The mark test keeps a string from
  // being converted twice.
  if (!_pdf_stat.cd.taintkeys)
    return false;
  const char *key = pdf_name_value(kp);
  bool tainted = false;
  for (unsigned i = 0; i < pdf_array_length(_pdf_stat.cd.taintkeys); i++) {
    pdf_obj *tk = pdf_get_array(_pdf_stat.cd.taintkeys, (int)i);
    if (tk && pdf_obj_typeof(tk) == PDF_NAME && !strcmp(key, pdf_name_value(tk))) {
      tainted = true;
      break;
    }
  }
  if (!tainted)
    return false;
  const unsigned char *s = (const unsigned char *)pdf_string_value(vp);
  size_t len = pdf_string_length(vp);
  // The length is tested first, so an empty or one-byte string is never indexed. The bytes FE FF
  // 00 41 give false, while a plain "A" gives true.
  return len < 2 || s[0] != 0xFE || s[1] != 0xFF;
}

/* Decodes one UTF-8 sequence; the code point, or -1 for a malformed one. */
static int32_t utf8_decode(const unsigned char **pp, const unsigned char *endptr) {
  // The lead byte fixes the number of continuation bytes and supplies the top bits; each
  // continuation byte adds six more. For C3 A9 the lead gives 3 and one byte to follow, then 3 <<
  // 6 | 0x29 is 0xE9. The caller must pass a cursor before endptr, since the first byte is read
  // unchecked.
  const unsigned char *p = *pp;
  unsigned char c = *p++;
  int32_t ucv;
  int nbytes;
  if (c < 0x80) {
    ucv = c;
    nbytes = 0;
  } else if (c >= 0xC0 && c < 0xE0) {
    ucv = c & 0x1F;
    nbytes = 1;
  } else if (c >= 0xE0 && c < 0xF0) {
    ucv = c & 0x0F;
    nbytes = 2;
  } else if (c >= 0xF0 && c < 0xF8) {
    ucv = c & 0x07;
    nbytes = 3;
  } else {
    // Bytes 80 to BF cannot start a sequence, and F8 to FF do not occur in UTF-8.
    return -1;
  }
  // A sequence cut off by the end of the string is refused before its missing bytes are read.
  if (endptr - p < nbytes)
    return -1;
  for (int i = 0; i < nbytes; i++) {
    if ((p[i] & 0xC0) != 0x80)
      return -1;
    ucv = (ucv << 6) | (p[i] & 0x3F);
  }
  *pp = p + nbytes;
  // Values past 0x10FFFF and the surrogate range have no valid UTF-16 form as characters. The
  // cursor has already moved at this point, which does no harm because the caller gives up on the
  // whole string.
  if (ucv > 0x10FFFF || (ucv >= 0xD800 && ucv <= 0xDFFF))
    return -1;
  return ucv;
}

// Rewrites a UTF-8 string as UTF-16BE in place. The result is built in a separate buffer and
// stored after the last character has decoded, so a malformed string keeps its original bytes.
static int reencode_string_from_utf8(pdf_obj *instring) {
  const unsigned char *p = (const unsigned char *)pdf_string_value(instring);
  size_t length = pdf_string_length(instring);
  const unsigned char *endptr = p + length;
  bool non_ascii = false;
  for (size_t i = 0; i < length; i++)
    if (p[i] >= 0x80)
      non_ascii = true;
  // Pure ASCII text, the empty string included, reads the same without conversion and is left as
  // it is.
  if (!non_ascii)
    return 0;
  /* A 2-byte mark, then at most 4 bytes per input byte. */
  unsigned char *wbuf = NEW(2 + 4 * length, unsigned char);
  unsigned char *q = wbuf;
  *q++ = 0xFE;
  *q++ = 0xFF;
  while (p < endptr) {
    int32_t ucv = utf8_decode(&p, endptr);
    if (ucv < 0) {
      free(wbuf);
      return -1;
    }
    // Characters beyond 16 bits become a surrogate pair. For U+1F600, subtracting 0x10000 leaves
    // 0xF600; its upper part 0x3D gives hi 0xD83D and its low ten bits 0x200 give lo 0xDE00,
    // written as D8 3D DE 00.
    if (ucv > 0xFFFF) {
      ucv -= 0x10000;
      int32_t hi = 0xD800 + (ucv >> 10), lo = 0xDC00 + (ucv & 0x3FF);
      *q++ = (unsigned char)(hi >> 8);
      *q++ = (unsigned char)hi;
      *q++ = (unsigned char)(lo >> 8);
      *q++ = (unsigned char)lo;
    } else {
      *q++ = (unsigned char)(ucv >> 8);
      *q++ = (unsigned char)ucv;
    }
  }
  pdf_set_string(instring, wbuf, (size_t)(q - wbuf));
  free(wbuf);
  return 0;
}

// Converts through the selected CMap, with the same mark in front and the same rule that the
// string changes only on success.
static int reencode_string_through_cmap(CMap *cmap, pdf_obj *instring) {
  const unsigned char *inbuf = (const unsigned char *)pdf_string_value(instring);
  size_t inbufleft = pdf_string_length(instring);
  size_t bufsize = 2 + 4 * inbufleft;
  unsigned char *wbuf = NEW(bufsize, unsigned char);
  wbuf[0] = 0xFE;
  wbuf[1] = 0xFF;
  unsigned char *obufcur = wbuf + 2;
  // The mark is already in the buffer, so the decoder is offered two bytes less. Three input bytes
  // give bufsize 14 and obufleft 12; if six bytes are written, obufleft ends at 6 and the new
  // length is 14 - 6 = 8, mark included.
  size_t obufleft = bufsize - 2;
  CMap_decode(cmap, &inbuf, &inbufleft, &obufcur, &obufleft);
  int error = 0;
  // Input left over means the decoder stopped early; a half-converted text is dropped in favour of
  // the original.
  if (inbufleft > 0)
    error = -1;
  else
    pdf_set_string(instring, wbuf, bufsize - obufleft);
  free(wbuf);
  return error;
}

// Declared ahead because arrays and dictionaries can nest in each other, so modify_array and
// modify_strings call one another.
static int modify_strings(pdf_obj *kp, pdf_obj *vp, void *);

// Array elements have no key of their own, so each is judged by the key that holds the array. The
// first failure ends the loop; elements converted before it stay converted.
static int modify_array(pdf_obj *kp, pdf_obj *array) {
  for (unsigned i = 0; i < pdf_array_length(array); i++) {
    int r = modify_strings(kp, pdf_get_array(array, (int)i), nullptr);
    if (r < 0)
      return r;
  }
  return 0;
}

// Walks a parsed object and converts its text strings in place. Dictionaries and streams pass
// their own keys down, so a nested string is judged by its nearest key. Indirect references fall
// to the default case, so objects behind an "@name" reference are not followed.
static int modify_strings(pdf_obj *kp, pdf_obj *vp, void *) {
  switch (pdf_obj_typeof(vp)) {
  case PDF_STRING: {
    int r = 0;
    // A selected CMap takes precedence over the UTF-8 route. The two exclude each other, since a
    // string converted by one is no longer valid input for the other.
    if (_pdf_stat.cd.cmap_id >= 0 && _pdf_stat.cd.taintkeys) {
      CMap *cmap = CMap_cache_get(_pdf_stat.cd.cmap_id);
      if (cmap && need_reencode(kp, vp))
        r = reencode_string_through_cmap(cmap, vp);
    } else if (vdd_conf.compat_mode == 2 && need_reencode(kp, vp)) {
      r = reencode_string_from_utf8(vp);
    }
    if (r < 0)
      vdd_warning("Input string conversion (to UTF16BE) failed for %s...", pdf_name_value(kp));
    return r;
  }
  case PDF_DICT: return pdf_foreach_dict(vp, modify_strings, nullptr);
  case PDF_STREAM: return pdf_foreach_dict(pdf_stream_dict(vp), modify_strings, nullptr);
  case PDF_ARRAY: return modify_array(kp, vp);
  default: return 0;
  }
}

// Callback that the object parser uses for "@name" inside an object. It has the signature the
// parser expects, and the last parameter is not needed. The result is null when the name is
// missing or unknown, with a warning in both cases.
pdf_obj *parse_pdf_reference(const char **pp, const char *endptr, void *) {
  skip_white(pp, endptr);
  char *name = parse_opt_ident(pp, endptr);
  if (!name) {
    vdd_warning("Could not find a reference name.");
    return nullptr;
  }
  pdf_obj *result = spc_lookup_reference(name);
  if (!result)
    vdd_warning("Could not find the named reference (@%s).", name);
  // The name is released last because the warning above still prints it.
  free(name);
  return result;
}

// Shorthand for parsing one object with "@name" allowed inside it. Handlers that need a plain
// string, number or name call parse_pdf_object instead, where no reference callback is given.
static pdf_obj *parse_object_with_refs(spc_arg *ap) {
  return parse_pdf_object_extended(&ap->curptr, ap->endptr, nullptr, parse_pdf_reference, nullptr);
}

// Parses a dictionary and converts its text strings when UTF-8 input or a CMap asks for it. A
// value of another type is released and turned into null, so callers have one test for failure and
// can rely on a dictionary otherwise. The caller owns the result.
static pdf_obj *parse_pdf_dict_with_tounicode(spc_arg *ap) {
  pdf_obj *dict;
  // Either source of conversion is enough. Without one, strings stay exactly as parsed.
  if (vdd_conf.compat_mode == 2 || _pdf_stat.cd.cmap_id >= 0) {
    if (_pdf_stat.cd.unescape_backslash)
      dict = parse_pdf_tainted_dict(&ap->curptr, ap->endptr, parse_pdf_reference, nullptr);
    else
      dict = parse_object_with_refs(ap);
    if (dict && pdf_obj_typeof(dict) == PDF_DICT)
      pdf_foreach_dict(dict, modify_strings, nullptr);
  } else {
    dict = parse_object_with_refs(ap);
  }
  if (dict && pdf_obj_typeof(dict) != PDF_DICT) {
    vdd_warning("Dictionary type object expected but non-dictionary type found.");
    pdf_release_obj(dict);
    dict = nullptr;
  }
  return dict;
}

/* ---------------------------------------------------------- annotations */

static void set_rect_for_annot(spc_env *spe, pdf_rect *rect, const transform_info *ti) {
  pdf_coord cp;
  spc_get_current_point(spe, &cp);
  pdf_coord pt[4];
  // A box given by the user is an offset from the current point and is not scaled by mag, unlike
  // width, height and depth below.
  if (ti->flags & INFO_HAS_USER_BBOX) {
    pt[0] = {cp.x + ti->bbox.llx, cp.y + ti->bbox.lly};
    pt[1] = {cp.x + ti->bbox.urx, cp.y + ti->bbox.lly};
    pt[2] = {cp.x + ti->bbox.urx, cp.y + ti->bbox.ury};
    pt[3] = {cp.x + ti->bbox.llx, cp.y + ti->bbox.ury};
  } else {
    // Depth reaches below the point and height above it. At (100, 700) with mag 1, width 50,
    // height 10 and depth 2, the box runs from (100, 698) to (150, 710) before the transformation.
    double llx = cp.x, lly = cp.y - spe->mag * ti->depth;
    double urx = cp.x + spe->mag * ti->width, ury = cp.y + spe->mag * ti->height;
    pt[0] = {llx, lly};
    pt[1] = {urx, lly};
    pt[2] = {urx, ury};
    pt[3] = {llx, ury};
  }
  // All four corners are needed: under a rotation or skew, the extremes can come from corners
  // other than the lower left and upper right.
  for (auto &p : pt)
    pdf_dev_transform(&p, nullptr);
  rect->llx = min4(pt[0].x, pt[1].x, pt[2].x, pt[3].x);
  rect->lly = min4(pt[0].y, pt[1].y, pt[2].y, pt[3].y);
  rect->urx = max4(pt[0].x, pt[1].x, pt[2].x, pt[3].x);
  rect->ury = max4(pt[0].y, pt[1].y, pt[2].y, pt[3].y);
}

// A bbox already fixes the size, so width or height beside it is contradictory. Depth on its own
// is not counted as a conflict.
static bool bbox_and_size(const transform_info *ti) {
  return (ti->flags & INFO_HAS_USER_BBOX) && (ti->flags & (INFO_HAS_WIDTH | INFO_HAS_HEIGHT));
}

// Places a complete annotation: an optional "@name", the dimensions, then the dictionary. The
// order is fixed because each reader continues where the previous one stopped.
static int spc_handler_pdfm_annot(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (ident)
    skip_white(&args->curptr, args->endptr);
  transform_info ti;
  transform_info_clear(&ti);
  if (spc_util_read_dimtrns(spe, &ti, args, 0) < 0) {
    free(ident);
    return -1;
  }
  if (bbox_and_size(&ti)) {
    spc_warn(spe, "You can't specify both bbox and width/height.");
    free(ident);
    return -1;
  }
  pdf_obj *annot_dict = parse_pdf_dict_with_tounicode(args);
  if (!annot_dict) {
    spc_warn(spe, "Could not find dictionary object.");
    free(ident);
    return -1;
  }
  pdf_rect rect;
  set_rect_for_annot(spe, &rect, &ti);
  // The name table gets a link of its own because this function still uses the dictionary and
  // releases its reference afterwards.
  if (ident)
    spc_push_object(spe, ident, pdf_link_obj(annot_dict));
  pdf_doc_add_annot(pdf_doc_current_page_number(), &rect, annot_dict, 1);
  pdf_release_obj(annot_dict);
  free(ident);
  return 0;
}

// Starts an annotation whose extent comes from the boxes typeset until eann, so no dimensions are
// read here. A second bann is refused while one is pending, as there is room for one dictionary
// and no nesting.
static int spc_handler_pdfm_bann(spc_env *spe, spc_arg *args) {
  if (_pdf_stat.annot_dict) {
    spc_warn(spe, "Can't begin an annotation when one is pending.");
    return -1;
  }
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (ident)
    skip_white(&args->curptr, args->endptr);
  _pdf_stat.annot_dict = parse_pdf_dict_with_tounicode(args);
  if (!_pdf_stat.annot_dict) {
    spc_warn(spe, "Ignoring annotation with invalid dictionary.");
    free(ident);
    return -1;
  }
  // The pending dictionary keeps its own reference until eann; the annotation and, if named, the
  // object table each receive a further link.
  int error = spc_begin_annot(spe, pdf_link_obj(_pdf_stat.annot_dict));
  if (ident)
    spc_push_object(spe, ident, pdf_link_obj(_pdf_stat.annot_dict));
  free(ident);
  return error;
}

static int spc_handler_pdfm_eann(spc_env *spe, spc_arg *) {
  if (!_pdf_stat.annot_dict) {
    spc_warn(spe, "Tried to end an annotation without starting one!");
    return -1;
  }
  // The annotation is ended while its dictionary is still held. Clearing the pointer afterwards is
  // what allows the next bann, even if ending it failed.
  int error = spc_end_annot(spe);
  pdf_release_obj(_pdf_stat.annot_dict);
  _pdf_stat.annot_dict = nullptr;
  return error;
}

static int spc_handler_pdfm_link(spc_env *spe, spc_arg *) { return spc_resume_annot(spe); }
static int spc_handler_pdfm_nolink(spc_env *spe, spc_arg *) { return spc_suspend_annot(spe); }

// Enlarges the box of the annotation being tracked by an explicit rectangle. Without tracking
// there is nothing to enlarge, so the arguments are consumed and the special counts as handled.
static int spc_handler_pdfm_xann(spc_env *spe, spc_arg *args) {
  if (!spc_is_tracking_boxes(spe)) {
    args->curptr = args->endptr;
    return 0;
  }
  skip_white(&args->curptr, args->endptr);
  transform_info ti;
  transform_info_clear(&ti);
  if (spc_util_read_dimtrns(spe, &ti, args, 0) < 0)
    return -1;
  if (bbox_and_size(&ti)) {
    spc_warn(spe, "You can't specify both bbox and width/height.");
    return -1;
  }
  pdf_rect rect;
  set_rect_for_annot(spe, &rect, &ti);
  pdf_doc_expand_box(&rect);
  return 0;
}

static int spc_handler_pdfm_article(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (!ident) {
    spc_warn(spe, "Article name expected but not found.");
    return -1;
  }
  pdf_obj *info_dict = parse_pdf_dict_with_tounicode(args);
  if (!info_dict) {
    spc_warn(spe, "Ignoring article with invalid info dictionary.");
    free(ident);
    return -1;
  }
  // begin_article gets an extra link, and the original reference then goes to the object table.
  // For this reason nothing is released after a successful start.
  pdf_doc_begin_article(ident, pdf_link_obj(info_dict));
  spc_push_object(spe, ident, info_dict);
  free(ident);
  return 0;
}

// Adds a rectangle on the current page to an article thread. An article that is not known yet is
// started here, so a pdf:article beforehand is optional.
static int spc_handler_pdfm_bead(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr || *args->curptr != '@') {
    spc_warn(spe, "Article identifier expected but not found.");
    return -1;
  }
  char *article_name = read_at_name(args);
  if (!article_name) {
    spc_warn(spe, "Article reference expected but not found.");
    return -1;
  }
  transform_info ti;
  transform_info_clear(&ti);
  if (spc_util_read_dimtrns(spe, &ti, args, 0) < 0) {
    free(article_name);
    return -1;
  }
  if (bbox_and_size(&ti)) {
    spc_warn(spe, "You can't specify both bbox and width/height.");
    free(article_name);
    return -1;
  }
  pdf_rect rect;
  set_rect_for_annot(spe, &rect, &ti);
  skip_white(&args->curptr, args->endptr);
  pdf_obj *article_info;
  // The dictionary is optional and recognised by its opening "<"; without it an empty one is used,
  // so the code below has a single case to handle.
  if (args->curptr < args->endptr && *args->curptr == '<') {
    article_info = parse_pdf_dict_with_tounicode(args);
    if (!article_info) {
      spc_warn(spe, "Error in reading dictionary.");
      free(article_name);
      return -1;
    }
  } else {
    article_info = pdf_new_dict();
  }
  pdf_obj *article = spc_lookup_object(article_name);
  // For a known article the new entries are merged into its info and our copy is released.
  // Otherwise the info dictionary itself is handed over, as in pdf:article.
  if (article && pdf_obj_typeof(article) == PDF_DICT) {
    pdf_merge_dict(article, article_info);
    pdf_release_obj(article_info);
  } else {
    pdf_doc_begin_article(article_name, pdf_link_obj(article_info));
    spc_push_object(spe, article_name, article_info);
  }
  pdf_doc_add_bead(article_name, nullptr, pdf_doc_current_page_number(), &rect);
  free(article_name);
  return 0;
}

/* ----------------------------------------------- outlines, names, dicts */

static int spc_handler_pdfm_outline(spc_env *spe, spc_arg *args) {
  int is_open = -1;
  skip_white(&args->curptr, args->endptr);
  // "[]" marks the item open with 1, while "[-]" leaves is_open at -1 as if nothing had been
  // given. The length test guarantees that the bytes read and skipped here lie inside the special.
  if (args->curptr + 3 < args->endptr && *args->curptr == '[') {
    args->curptr++;
    if (*args->curptr == '-')
      args->curptr++;
    else
      is_open = 1;
    args->curptr++; /* "]" */
  }
  skip_white(&args->curptr, args->endptr);
  pdf_obj *tmp = parse_pdf_object(&args->curptr, args->endptr, nullptr);
  if (!tmp) {
    spc_warn(spe, "Missing number for outline item depth.");
    return -1;
  }
  if (pdf_obj_typeof(tmp) != PDF_NUMBER) {
    pdf_release_obj(tmp);
    spc_warn(spe, "Expecting number for outline item depth.");
    return -1;
  }
  double lv = pdf_number_value(tmp);
  pdf_release_obj(tmp);
  /* Every level skipped on the way down makes a placeholder entry; levels
   * no document uses would only make a hostile special expensive. */
  if (!(lv > -10000 && lv < 10000)) {
    spc_warn(spe, "Expecting number for outline item depth.");
    return -1;
  }
  // The conversion follows the range test because turning an out-of-range double into an int is
  // undefined; the test is written negated so that a NaN is refused as well.
  int level = (int)lv;
  if (level < _pdf_stat.lowest_level)
    _pdf_stat.lowest_level = level;
  // Maps the smallest depth seen to level 1. If the first item has depth 0, lowest_level becomes 0
  // and the item gets 0 + 1 - 0 = 1; a following depth 2 gets level 3.
  level += 1 - _pdf_stat.lowest_level;
  pdf_obj *item_dict = parse_pdf_dict_with_tounicode(args);
  if (!item_dict) {
    spc_warn(spe, "Ignoring invalid dictionary.");
    return -1;
  }
  // Moves from the present depth to the wanted one, a level at a time. From depth 3 to level 1
  // there are two steps up; from 1 to 3 there are two steps down.
  int current_depth = pdf_doc_bookmarks_depth();
  if (current_depth > level) {
    while (current_depth-- > level)
      pdf_doc_bookmarks_up();
  } else if (current_depth < level) {
    while (current_depth++ < level)
      pdf_doc_bookmarks_down();
  }
  // The item dictionary is given away here, so there is no release on the success path.
  pdf_doc_bookmarks_add(item_dict, is_open);
  return 0;
}

// Registers a named destination: a string, then an array that may contain "@name" references. The
// array goes to the name tree, while the name string is released here.
static int spc_handler_pdfm_dest(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  pdf_obj *name = parse_pdf_object(&args->curptr, args->endptr, nullptr);
  if (!name) {
    spc_warn(spe, "PDF string expected for destination name but not found.");
    return -1;
  }
  if (pdf_obj_typeof(name) != PDF_STRING) {
    spc_warn(spe, "PDF string expected for destination name but invalid type.");
    pdf_release_obj(name);
    return -1;
  }
  pdf_obj *array = parse_object_with_refs(args);
  if (!array) {
    spc_warn(spe, "No destination specified for pdf:dest.");
    pdf_release_obj(name);
    return -1;
  }
  if (pdf_obj_typeof(array) != PDF_ARRAY) {
    spc_warn(spe, "Destination not specified as an array object!");
    pdf_release_obj(name);
    pdf_release_obj(array);
    return -1;
  }
  // Names are passed with their length because a PDF string can contain zero bytes.
  pdf_doc_add_names("Dests", pdf_string_value(name), (int)pdf_string_length(name), array);
  pdf_release_obj(name);
  return 0;
}

// Adds entries to a name tree, in one of two forms: a category with one string key and a value, or
// a category with an array of alternating keys and values.
static int spc_handler_pdfm_names(spc_env *spe, spc_arg *args) {
  pdf_obj *category = parse_pdf_object(&args->curptr, args->endptr, nullptr);
  if (!category || pdf_obj_typeof(category) != PDF_NAME) {
    spc_warn(spe, "PDF name expected but not found.");
    pdf_release_obj(category);
    return -1;
  }
  // cat points into the category object, which therefore has to live until the last entry is
  // added.
  const char *cat = pdf_name_value(category);
  pdf_obj *tmp = parse_object_with_refs(args);
  if (!tmp) {
    spc_warn(spe, "PDF object expected but not found.");
    pdf_release_obj(category);
    return -1;
  }
  int error = 0;
  if (pdf_obj_typeof(tmp) == PDF_ARRAY) {
    int size = (int)pdf_array_length(tmp);
    if (size % 2 != 0) {
      spc_warn(spe, "Array size not multiple of 2 for pdf:names.");
      error = -1;
    }
    // Pair i sits at positions 2i and 2i + 1, so [(a) 1 (b) 2] yields a with 1, then b with 2. A
    // bad pair stops the loop, but pairs added before it stay in the tree.
    for (int i = 0; !error && i < size / 2; i++) {
      pdf_obj *key = pdf_get_array(tmp, 2 * i);
      pdf_obj *value = pdf_get_array(tmp, 2 * i + 1);
      if (pdf_obj_typeof(key) != PDF_STRING) {
        spc_warn(spe, "Name tree key must be string.");
        // The array still owns the value, so the tree needs a link of its own. In the single-key
        // form below, the value was parsed separately and is handed over directly.
        error = -1;
      } else if (pdf_doc_add_names(cat, pdf_string_value(key), (int)pdf_string_length(key),
                                   pdf_link_obj(value)) < 0) {
        spc_warn(spe, "Failed to add Name tree entry...");
        error = -1;
      }
    }
  } else if (pdf_obj_typeof(tmp) == PDF_STRING) {
    pdf_obj *value = parse_object_with_refs(args);
    if (!value) {
      spc_warn(spe, "PDF object expected but not found.");
      error = -1;
    } else if (pdf_doc_add_names(cat, pdf_string_value(tmp), (int)pdf_string_length(tmp), value) <
               0) {
      spc_warn(spe, "Failed to add Name tree entry...");
      error = -1;
    }
  } else {
    spc_warn(spe, "Invalid object type for pdf:names.");
    error = -1;
  }
  pdf_release_obj(tmp);
  pdf_release_obj(category);
  return error;
}

static int spc_handler_pdfm_docinfo(spc_env *spe, spc_arg *args) {
  pdf_obj *dict = parse_pdf_dict_with_tounicode(args);
  if (!dict) {
    spc_warn(spe, "Dictionary object expected but not found.");
    return -1;
  }
  pdf_merge_dict(pdf_doc_get_dictionary("Info"), dict);
  // Merging does not take over the dictionary, so our reference is still ours to release.
  pdf_release_obj(dict);
  return 0;
}

// Merges entries into the document catalog. ViewerPreferences is combined one level deeper, so
// that several specials can each contribute a few preferences.
static int spc_handler_pdfm_docview(spc_env *spe, spc_arg *args) {
  pdf_obj *dict = parse_pdf_dict_with_tounicode(args);
  if (!dict) {
    spc_warn(spe, "Dictionary object expected but not found.");
    return -1;
  }
  pdf_obj *catalog = pdf_doc_get_dictionary("Catalog");
  pdf_obj *pref_old = pdf_lookup_dict(catalog, "ViewerPreferences");
  pdf_obj *pref_add = pdf_lookup_dict(dict, "ViewerPreferences");
  if (pref_old && pref_add && pdf_obj_typeof(pref_old) == PDF_DICT &&
      pdf_obj_typeof(pref_add) == PDF_DICT) {
    // Merge first, remove second: pref_add belongs to dict and may vanish with the removal. Taking
    // the key out keeps the catalog merge below away from the preferences already combined.
    pdf_merge_dict(pref_old, pref_add);
    pdf_remove_dict(dict, "ViewerPreferences");
  }
  pdf_merge_dict(catalog, dict);
  pdf_release_obj(dict);
  return 0;
}

/* ------------------------------------------------- user objects, streams */

static int spc_handler_pdfm_object(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (!ident) {
    spc_warn(spe, "Could not find a object identifier.");
    return -1;
  }
  pdf_obj *object = parse_object_with_refs(args);
  if (!object) {
    spc_warn(spe, "Could not find an object definition for \"%s\".", ident);
    free(ident);
    return -1;
  }
  // The object table receives our reference, so the object is not released here.
  spc_push_object(spe, ident, object);
  free(ident);
  return 0;
}

// Adds to an object defined earlier, with the operation chosen by its type: merge for
// dictionaries, merge into the stream's dictionary for streams, append for arrays. The looked-up
// object is used in place and not released here.
static int spc_handler_pdfm_put(spc_env *spe, spc_arg *ap) {
  skip_white(&ap->curptr, ap->endptr);
  char *ident = read_at_name(ap);
  if (!ident) {
    spc_warn(spe, "Missing object identifier.");
    return -1;
  }
  pdf_obj *obj1 = spc_lookup_object(ident);
  if (!obj1) {
    spc_warn(spe, "Specified object not exist: %s", ident);
    free(ident);
    return -1;
  }
  skip_white(&ap->curptr, ap->endptr);
  pdf_obj *obj2 = parse_object_with_refs(ap);
  if (!obj2) {
    spc_warn(spe, "Missing (an) object(s) to put into \"%s\"!", ident);
    free(ident);
    return -1;
  }
  int error = 0;
  switch (pdf_obj_typeof(obj1)) {
  case PDF_DICT:
    if (pdf_obj_typeof(obj2) != PDF_DICT) {
      spc_warn(spe, "Inconsistent object type for \"put\" (expecting DICT): %s", ident);
      error = -1;
    } else if (!strcmp(ident, "resources")) {
      // Resource dictionaries are nested by category, so a plain merge at the top level would not
      // combine two Font dictionaries; safeputresdict works one level deeper.
      error = pdf_foreach_dict(obj2, safeputresdict, obj1);
    } else {
      pdf_merge_dict(obj1, obj2);
    }
    break;
  case PDF_STREAM:
    if (pdf_obj_typeof(obj2) == PDF_DICT) {
      pdf_merge_dict(pdf_stream_dict(obj1), obj2);
    } else if (pdf_obj_typeof(obj2) == PDF_STREAM) {
      spc_warn(spe, "\"put\" operation not supported for STREAM <- STREAM: %s", ident);
      error = -1;
    } else {
      spc_warn(spe, "Invalid type: expecting a DICT or STREAM: %s", ident);
      error = -1;
    }
    break;
  case PDF_ARRAY:
    pdf_add_array(obj1, obj2);
    // The array now owns the object; the null keeps the common cleanup below from releasing it a
    // second time.
    obj2 = nullptr;
    // An array takes the remaining objects too: for "put @a 1 2", the 1 was appended above and the
    // loop appends the 2. It stops at the end of the text or at the first thing that does not
    // parse.
    while (ap->curptr < ap->endptr) {
      pdf_obj *obj3 = parse_object_with_refs(ap);
      if (!obj3)
        break;
      pdf_add_array(obj1, obj3);
      skip_white(&ap->curptr, ap->endptr);
    }
    break;
  default:
    spc_warn(spe, "Can't \"put\" object into non-DICT/STREAM/ARRAY type object: %s", ident);
    error = -1;
    break;
  }
  pdf_release_obj(obj2);
  free(ident);
  return error;
}

static int spc_handler_pdfm_close(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (ident) {
    spc_flush_object(spe, ident);
    free(ident);
  } else {
    spc_warn(spe, "pdf:close without an argument no longer supported!");
  }
  return 0;
}

// Creates a named stream from the string itself or, with from_file set, from the file the string
// names. An optional dictionary after it adds entries to the stream dictionary.
static int spc_handler_pdfm_stream_with_type(spc_env *spe, spc_arg *args, bool from_file) {
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (!ident) {
    spc_warn(spe, "Missing objname for pdf:(f)stream.");
    return -1;
  }
  skip_white(&args->curptr, args->endptr);
  pdf_obj *tmp = parse_pdf_object(&args->curptr, args->endptr, nullptr);
  if (!tmp) {
    spc_warn(spe, "Missing input string for pdf:(f)stream.");
    free(ident);
    return -1;
  }
  if (pdf_obj_typeof(tmp) != PDF_STRING) {
    spc_warn(spe, "Invalid type of input string for pdf:(f)stream.");
    pdf_release_obj(tmp);
    free(ident);
    return -1;
  }
  const char *instring = (const char *)pdf_string_value(tmp);
  size_t inlen = pdf_string_length(tmp);
  pdf_obj *fstream;
  if (from_file) {
    // The name is passed on as a C string, which would end at an embedded zero byte and so name a
    // different file than the one written.
    if (inlen == 0 || memchr(instring, 0, inlen)) {
      spc_warn(spe, "Missing filename for pdf:fstream.");
      pdf_release_obj(tmp);
      free(ident);
      return -1;
    }
    ov_input_handle handle = ovstub_input_open(instring, OV_INPUT_FORMAT_PICT, 0);
    if (!handle) {
      spc_warn(spe, "Could not open file: %s", instring);
      pdf_release_obj(tmp);
      free(ident);
      return -1;
    }
    fstream = pdf_new_stream(STREAM_COMPRESS);
    char buf[1024];
    ssize_t nb;
    while ((nb = ovstub_input_read_partial(handle, buf, sizeof buf)) > 0)
      pdf_add_stream(fstream, buf, (int)nb);
    ovstub_input_close(handle);
  } else {
    fstream = pdf_new_stream(STREAM_COMPRESS);
    if (inlen > 0)
      pdf_add_stream(fstream, instring, (int)inlen);
  }
  // instring points into this object, so it can be released no earlier than here, after the data
  // has been copied or the file opened.
  pdf_release_obj(tmp);

  skip_white(&args->curptr, args->endptr);
  if (args->curptr < args->endptr && *args->curptr == '<') {
    pdf_obj *dict = parse_object_with_refs(args);
    if (!dict || pdf_obj_typeof(dict) != PDF_DICT) {
      spc_warn(spe, dict ? "Expecting dictionary type object but non-dictionary type found."
                         : "Parsing dictionary failed.");
      pdf_release_obj(dict);
      pdf_release_obj(fstream);
      free(ident);
      return -1;
    }
    if (pdf_lookup_dict(dict, "Length"))
      pdf_remove_dict(dict, "Length");
    else if (pdf_lookup_dict(dict, "Filter"))
      pdf_remove_dict(dict, "Filter");
    pdf_merge_dict(pdf_stream_dict(fstream), dict);
    pdf_release_obj(dict);
  }
  // The table takes over the stream; later specials reach it by its name.
  spc_push_object(spe, ident, fstream);
  free(ident);
  return 0;
}

static int spc_handler_pdfm_stream(spc_env *spe, spc_arg *args) {
  return spc_handler_pdfm_stream_with_type(spe, args, false);
}
static int spc_handler_pdfm_fstream(spc_env *spe, spc_arg *args) {
  return spc_handler_pdfm_stream_with_type(spe, args, true);
}

/* --------------------------------------------------------------- content */

static void append_rest(spc_arg *args) {
  // Adds the unread text to the page as raw operators and marks it consumed. The leading space
  // keeps the first token from running into whatever was written before.
  if (args->curptr < args->endptr) {
    pdf_doc_add_page_content(" ", 1);
    pdf_doc_add_page_content(args->curptr, (unsigned int)(args->endptr - args->curptr));
  }
  args->curptr = args->endptr;
}

// Serves the "pdf:direct:" and "pdf:page:" spellings. The text goes out without a move to the
// current point, so its coordinates are those already in force on the page.
static int spc_handler_pdft_compat_page(spc_env *, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  append_rest(args);
  return 0;
}

// Consumes the arguments and reports success for keywords that have no effect at this point, so
// that they are not treated as unknown.
static int spc_handler_pdfm_do_nothing(spc_env *, spc_arg *args) {
  args->curptr = args->endptr;
  return 0;
}

// Writes user operators with the origin at the current point. The q and Q around them undo both
// the shift and any graphics state the operators change.
static int spc_handler_pdfm_content(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr < args->endptr) {
    pdf_coord cp;
    spc_get_current_point(spe, &cp);
    pdf_tmatrix M = {1.0, 0.0, 0.0, 1.0, cp.x, cp.y};
    char buf[128];
    int len = 0;
    buf[len++] = ' ';
    buf[len++] = 'q';
    buf[len++] = ' ';
    len += pdf_sprint_matrix(buf + len, &M);
    memcpy(buf + len, " cm ", 4);
    len += 4;
    pdf_doc_add_page_content(buf, (unsigned int)len);
    pdf_doc_add_page_content(args->curptr, (unsigned int)(args->endptr - args->curptr));
    pdf_doc_add_page_content(" Q", 2);
  }
  args->curptr = args->endptr;
  return 0;
}

// Writes user operators at the current point or, with "direct", in the coordinates in force.
// Unlike pdf:content there is no q and Q, so state changed by the operators lasts beyond the
// special.
static int spc_handler_pdfm_literal(spc_env *spe, spc_arg *args) {
  bool direct = false;
  skip_white(&args->curptr, args->endptr);
  // Options may come in either order and be repeated; the loop ends at the first word that is
  // neither, and that is where the operators begin.
  while (args->curptr < args->endptr) {
    size_t left = (size_t)(args->endptr - args->curptr);
    if (left >= 7 && !strncmp(args->curptr, "reverse", 7)) {
      args->curptr += 7;
      vdd_warning("The special \"pdf:literal reverse ...\" is no longer supported.\nIgnore the "
                  "\"reverse\" option.");
    } else if (left >= 6 && !strncmp(args->curptr, "direct", 6)) {
      direct = true;
      args->curptr += 6;
    } else {
      break;
    }
    skip_white(&args->curptr, args->endptr);
  }
  if (args->curptr < args->endptr) {
    if (direct) {
      append_rest(args);
    } else {
      pdf_coord cp;
      spc_get_current_point(spe, &cp);
      pdf_tmatrix M = {1.0, 0.0, 0.0, 1.0, cp.x, cp.y};
      pdf_dev_concat(&M);
      append_rest(args);
      // The opposite shift takes the place of a restore: after (72, 720) the matrix moves by (-72,
      // -720), and the operators' other effects remain.
      M.e = -cp.x;
      M.f = -cp.y;
      pdf_dev_concat(&M);
    }
  }
  args->curptr = args->endptr;
  return 0;
}

static int spc_handler_pdfm_code(spc_env *, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  append_rest(args);
  return 0;
}

// The text is passed with its length, not as a terminated string, because it is a slice of the
// special; the same holds for eop.
static int spc_handler_pdfm_bop(spc_env *, spc_arg *args) {
  pdf_doc_set_bop_content(args->curptr, (unsigned int)(args->endptr - args->curptr));
  args->curptr = args->endptr;
  return 0;
}

static int spc_handler_pdfm_eop(spc_env *, spc_arg *args) {
  pdf_doc_set_eop_content(args->curptr, (unsigned int)(args->endptr - args->curptr));
  args->curptr = args->endptr;
  return 0;
}

// Opens a transformed section that etrans closes. The state is saved after the arguments have been
// read, so an unreadable transform leaves no saved state behind.
static int spc_handler_pdfm_btrans(spc_env *spe, spc_arg *args) {
  transform_info ti;
  transform_info_clear(&ti);
  if (spc_util_read_dimtrns(spe, &ti, args, 0) < 0)
    return -1;
  pdf_coord cp;
  spc_get_current_point(spe, &cp);
  pdf_tmatrix M = ti.matrix;
  // Shifts the matrix so that the current point stays fixed and scaling or rotation happens around
  // it. With a = d = 2 at (10, 20), e becomes -10 and f -20, and the point maps to 2 * 10 - 10 =
  // 10 and 2 * 20 - 20 = 20.
  M.e += (1.0 - M.a) * cp.x - M.c * cp.y;
  M.f += (1.0 - M.d) * cp.y - M.b * cp.x;
  pdf_dev_gsave();
  pdf_dev_concat(&M);
  return 0;
}

static int spc_handler_pdfm_etrans(spc_env *, spc_arg *) {
  pdf_dev_grestore();
  // The restore has brought back an older graphics state, so colour and extended graphics state
  // are reset afterwards to agree with it; resetting before the restore would have its effect
  // undone.
  pdf_dev_reset_color(0);
  pdf_dev_reset_xgstate(0);
  return 0;
}

// Moves the origin to the current position for the content up to econtent. The pushed coordinate
// is the base for nested calls, and econtent has to pop it.
static int spc_handler_pdfm_bcontent(spc_env *spe, spc_arg *) {
  double xpos, ypos;
  pdf_dev_gsave();
  spc_get_coord(spe, &xpos, &ypos);
  // The shift is relative to the base of the enclosing section: with a base of (100, 200) and a
  // position of (150, 260), the origin moves by (50, 60), since the earlier shift is still in the
  // matrix.
  pdf_tmatrix M = {1.0, 0.0, 0.0, 1.0, spe->x_user - xpos, spe->y_user - ypos};
  pdf_dev_concat(&M);
  spc_push_coord(spe, spe->x_user, spe->y_user);
  return 0;
}

static int spc_handler_pdfm_econtent(spc_env *spe, spc_arg *) {
  spc_pop_coord(spe);
  pdf_dev_grestore();
  pdf_dev_reset_color(0);
  pdf_dev_reset_xgstate(0);
  return 0;
}

/* ---------------------------------------------------- forms and images */

static int spc_handler_pdfm_bform(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (!ident) {
    spc_warn(spe, "A form XObject must have name.");
    return -1;
  }
  transform_info ti;
  transform_info_clear(&ti);
  if (spc_util_read_dimtrns(spe, &ti, args, 0) < 0) {
    free(ident);
    return -1;
  }
  pdf_rect cropbox;
  if (ti.flags & INFO_HAS_USER_BBOX) {
    // A box without width or height could show nothing, so it is refused before the form is
    // opened.
    if (ti.bbox.urx - ti.bbox.llx == 0.0 || ti.bbox.ury - ti.bbox.lly == 0.0) {
      spc_warn(spe, "Bounding box has a zero dimension.");
      free(ident);
      return -1;
    }
    cropbox = ti.bbox;
  } else {
    if (ti.width == 0.0 || ti.depth + ti.height == 0.0) {
      spc_warn(spe, "Bounding box has a zero dimension.");
      free(ident);
      return -1;
    }
    // The reference point is the origin and depth lies below it: width 30, height 10 and depth 2
    // give the box 0, -2, 30, 10.
    cropbox = {0.0, -ti.depth, ti.width, ti.height};
  }
  pdf_coord cp;
  spc_get_current_point(spe, &cp);
  int error = spc_begin_form(spe, ident, cp.x, cp.y, &cropbox);
  if (error < 0)
    spc_warn(spe, "Couldn't start form object.");
  free(ident);
  return error;
}

// Closes the form even if the attributes are missing or not a dictionary; those are dropped,
// because leaving early would keep the form open.
static int spc_handler_pdfm_eform(spc_env *spe, spc_arg *args) {
  pdf_obj *attrib = nullptr;
  skip_white(&args->curptr, args->endptr);
  if (args->curptr < args->endptr) {
    attrib = parse_object_with_refs(args);
    if (attrib && pdf_obj_typeof(attrib) != PDF_DICT) {
      pdf_release_obj(attrib);
      attrib = nullptr;
    }
  }
  // The stored resources are merged before the form ends, while the current resources are still
  // those of the form.
  if (_pdf_stat.pageresources)
    pdf_foreach_dict(_pdf_stat.pageresources, forallresourcecategory, nullptr);
  return spc_end_form(spe, attrib);
}

// Places a form or image by name at the current position. Dimensions are optional and are read if
// any text remains.
static int spc_handler_pdfm_uxobj(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (!ident) {
    spc_warn(spe, "No object identifier given.");
    return -1;
  }
  transform_info ti;
  transform_info_clear(&ti);
  if (args->curptr < args->endptr && spc_util_read_dimtrns(spe, &ti, args, 0) < 0) {
    free(ident);
    return -1;
  }
  int xobj_id = pdf_ximage_findresource(ident);
  // A name that is not known yet gets a reserved id, so it can be placed ahead of its definition.
  if (xobj_id < 0) {
    xobj_id = pdf_ximage_reserve(ident);
    if (xobj_id < 0) {
      free(ident);
      return -1;
    }
  }
  spc_put_image(spe, xobj_id, &ti, spe->x_user, spe->y_user);
  free(ident);
  return 0;
}

// Loads an image file and places it at the current position. The arguments are an optional
// "@name", options, the file name as a PDF string and an optional dictionary.
static int spc_handler_pdfm_image(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  char *ident = read_at_name(args);
  if (ident)
    skip_white(&args->curptr, args->endptr);
  // Defaults that the option reader below overwrites for the fields it is given; the dictionary
  // stays null unless one follows the file name.
  load_options options = {1, 0, nullptr};
  transform_info ti;
  transform_info_clear(&ti);
  if (spc_util_read_blahblah(spe, &ti, &options.page_no, &options.bbox_type, args) < 0) {
    spc_warn(spe, "Reading option field in pdf:image failed.");
    free(ident);
    return -1;
  }
  skip_white(&args->curptr, args->endptr);
  pdf_obj *fspec = parse_pdf_object(&args->curptr, args->endptr, nullptr);
  if (!fspec || pdf_obj_typeof(fspec) != PDF_STRING) {
    spc_warn(spe, "Missing filename string for pdf:image.");
    pdf_release_obj(fspec);
    free(ident);
    return -1;
  }
  /* The name goes to C string functions; an embedded NUL would silently
   * name another file. */
  size_t flen = pdf_string_length(fspec);
  char *filename = NEW(flen + 1, char);
  /* An empty string has no bytes at all (a null value). */
  if (flen)
    memcpy(filename, pdf_string_value(fspec), flen);
  filename[flen] = '\0';
  pdf_release_obj(fspec);
  // strlen stops at the first zero byte, so a difference from flen reveals one inside the name.
  if (flen == 0 || strlen(filename) != flen) {
    spc_warn(spe, "Missing filename string for pdf:image.");
    free(filename);
    free(ident);
    return -1;
  }
  skip_white(&args->curptr, args->endptr);
  if (args->curptr < args->endptr) {
    options.dict = parse_object_with_refs(args);
    if (options.dict && pdf_obj_typeof(options.dict) != PDF_DICT) {
      pdf_release_obj(options.dict);
      options.dict = nullptr;
    }
  }
  /* A file that cannot be loaded ends the run inside the load; the texts
   * stay reachable until the next image special frees them. */
  static char *kept_filename = nullptr, *kept_ident = nullptr;
  free(kept_filename);
  free(kept_ident);
  kept_filename = filename;
  kept_ident = ident;
  int xobj_id = pdf_ximage_load_image(ident, filename, options);
  // A hidden image is loaded and keeps its name, so pdf:uxobj can place it later, but nothing is
  // drawn now.
  if (!(ti.flags & INFO_DO_HIDE))
    spc_put_image(spe, xobj_id, &ti, spe->x_user, spe->y_user);
  free(kept_filename);
  free(kept_ident);
  // After a load that returns, the texts are already freed; the nulls keep the next call from
  // freeing them again.
  kept_filename = kept_ident = nullptr;
  return 0;
}

/* -------------------------------------------------------- graphics state */

static int spc_handler_pdfm_bxgstate(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  pdf_obj *object = parse_object_with_refs(args);
  if (!object) {
    spc_warn(spe, "Could not find an object definition.");
    return -1;
  }
  if (pdf_obj_typeof(object) != PDF_DICT) {
    spc_warn(spe, "Parsed object for ExtGState not a dictionary object!");
    pdf_release_obj(object);
    return -1;
  }
  // The dictionary is handed to the device's stack, so it is not released here; exgstate pops it
  // again.
  pdf_dev_xgstate_push(object);
  return 0;
}

static int spc_handler_pdfm_exgstate(spc_env *, spc_arg *args) {
  pdf_dev_xgstate_pop();
  skip_white(&args->curptr, args->endptr);
  return 0;
}

static int spc_handler_pdfm_pageresources(spc_env *spe, spc_arg *args) {
  pdf_obj *dict = parse_object_with_refs(args);
  if (!dict) {
    spc_warn(spe, "Dictionary object expected but not found.");
    return -1;
  }
  /* Only a dictionary can be merged into the resources; anything else would
   * fail at every page end. */
  if (pdf_obj_typeof(dict) != PDF_DICT) {
    spc_warn(spe, "Dictionary object expected but not found.");
    pdf_release_obj(dict);
    return -1;
  }
  // A later special replaces the dictionary and does not add to it. The old one is released after
  // the new one has been accepted, so a faulty special leaves the previous resources in force.
  pdf_release_obj(_pdf_stat.pageresources);
  _pdf_stat.pageresources = dict;
  return 0;
}

/* ---------------------------------------------------------------- colours */

static int read_color_pair(spc_env *spe, spc_arg *ap, pdf_color *sc, pdf_color *fc) {
  pdf_color *psc, *pfc;
  skip_white(&ap->curptr, ap->endptr);
  pdf_color_get_current(&psc, &pfc);
  // Starting from the current colours means that "fill" alone leaves the stroke colour as it was.
  pdf_color_copycolor(sc, psc);
  pdf_color_copycolor(fc, pfc);
  // The first letter decides the form, so a bare colour specification must not begin with "f" or
  // "s".
  if (ap->curptr < ap->endptr && (*ap->curptr == 'f' || *ap->curptr == 's')) {
    while (ap->curptr < ap->endptr) {
      size_t left = (size_t)(ap->endptr - ap->curptr);
      pdf_color *target, *dflt;
      if (left >= 4 && !strncmp(ap->curptr, "fill", 4)) {
        ap->curptr += 4;
        target = fc;
        dflt = pfc;
      } else if (left >= 6 && !strncmp(ap->curptr, "stroke", 6)) {
        ap->curptr += 6;
        target = sc;
        dflt = psc;
      } else {
        spc_warn(spe, "Invalid color specification?");
        return -1;
      }
      skip_white(&ap->curptr, ap->endptr);
      if (spc_util_read_pdfcolor(spe, target, ap, dflt) < 0) {
        spc_warn(spe, "Invalid color specification?");
        return -1;
      }
      skip_white(&ap->curptr, ap->endptr);
    }
  } else {
    // Without keywords, the first colour is the fill and a second one the stroke. A single colour
    // is used for both.
    if (spc_util_read_pdfcolor(spe, fc, ap, pfc) < 0) {
      spc_warn(spe, "Invalid color specification?");
      return -1;
    }
    skip_white(&ap->curptr, ap->endptr);
    if (ap->curptr < ap->endptr) {
      if (spc_util_read_pdfcolor(spe, sc, ap, psc) < 0) {
        spc_warn(spe, "Invalid color specification?");
        return -1;
      }
    } else {
      pdf_color_copycolor(sc, fc);
    }
  }
  skip_white(&ap->curptr, ap->endptr);
  return 0;
}

// Pushes the pair so that ecolor can return to the colours before it; setcolor below changes the
// current pair without a new stack entry and so needs no matching end.
static int spc_handler_pdfm_bcolor(spc_env *spe, spc_arg *ap) {
  pdf_color sc, fc;
  int error = read_color_pair(spe, ap, &sc, &fc);
  if (error)
    return error;
  pdf_color_push(&sc, &fc);
  return 0;
}

static int spc_handler_pdfm_scolor(spc_env *spe, spc_arg *ap) {
  pdf_color sc, fc;
  int error = read_color_pair(spe, ap, &sc, &fc);
  if (error)
    return error;
  pdf_color_set(&sc, &fc);
  return 0;
}

static int spc_handler_pdfm_ecolor(spc_env *, spc_arg *) {
  pdf_color_pop();
  return 0;
}

static int spc_handler_pdfm_bgcolor(spc_env *spe, spc_arg *args) {
  pdf_color colorspec;
  pdf_color_graycolor(&colorspec, 0.0);
  // No default colour is passed, as a page background has no current colour to fall back on. The
  // page colour is set on success alone.
  int error = spc_util_read_pdfcolor(spe, &colorspec, args, nullptr);
  if (error)
    spc_warn(spe, "No valid color specified?");
  else
    pdf_doc_set_bgcolor(&colorspec);
  return error;
}

/* -------------------------------------------------------------- font maps */

int spc_handler_pdfm_mapline_text(spc_env *spe, spc_arg *ap, const char *empty_message) {
  static char buffer[1024];
  skip_white(&ap->curptr, ap->endptr);
  if (ap->curptr >= ap->endptr) {
    spc_warn(spe, "%s", empty_message);
    return -1;
  }
  char opchr = *ap->curptr;
  if (opchr == '-' || opchr == '+') {
    ap->curptr++;
    skip_white(&ap->curptr, ap->endptr);
  }
  int error = 0;
  if (opchr == '-') {
    char *map_name = parse_ident(&ap->curptr, ap->endptr);
    if (map_name) {
      pdf_remove_fontmap_record(map_name);
      free(map_name);
    } else {
      spc_warn(spe, "Invalid fontmap line: Missing TFM name.");
    }
    return 0;
  }
  size_t len = (size_t)(ap->endptr - ap->curptr);
  // The longest line accepted is 1022 bytes; with the terminator it fits the 1024-byte buffer. The
  // copy is needed because the special's text has no terminating zero, which is_pdfm_mapline has
  // no length to replace.
  if (len >= sizeof buffer - 1) {
    spc_warn(spe, "Invalid fontmap line: Too long a line.");
    return -1;
  }
  memcpy(buffer, ap->curptr, len);
  buffer[len] = '\0';
  fontmap_record *mrec = NEW(1, fontmap_record);
  pdf_init_fontmap_record(mrec);
  error = pdf_read_fontmap_line(mrec, buffer, (int)len, is_pdfm_mapline(buffer));
  if (error) {
    spc_warn(spe, "Invalid fontmap line.");
  } else {
    if (opchr == '+')
      pdf_append_fontmap_record(mrec->map_name, mrec);
    else
      pdf_insert_fontmap_record(mrec->map_name, mrec);
    ap->curptr = ap->endptr;
  }
  // The record is local to this call and is cleared and freed on success and on error alike.
  pdf_clear_fontmap_record(mrec);
  free(mrec);
  return 0;
}

static int spc_handler_pdfm_mapline(spc_env *spe, spc_arg *ap) {
  return spc_handler_pdfm_mapline_text(spe, ap, "Empty mapline special?");
}

// Loads a font map file; the sign in front becomes the mode, with 0 for a bare name. An empty
// special is accepted without a warning, unlike an empty map line.
int spc_handler_pdfm_mapfile(spc_env *spe, spc_arg *args) {
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr)
    return 0;
  int mode = 0;
  if (*args->curptr == '-' || *args->curptr == '+') {
    mode = *args->curptr == '-' ? '-' : '+';
    args->curptr++;
  }
  char *mapfile = parse_val_ident(&args->curptr, args->endptr);
  if (!mapfile) {
    spc_warn(spe, "No fontmap file specified.");
    return -1;
  }
  int error = pdf_load_fontmap_file(mapfile, mode);
  free(mapfile);
  return error;
}

/* ---------------------------------------------------------- tounicode */

static int spc_handler_pdfm_tounicode(spc_env *spe, spc_arg *args) {
  // The old conversion is switched off first, so a special with a missing or unknown CMap leaves
  // none active instead of the previous one.
  _pdf_stat.cd.cmap_id = -1;
  _pdf_stat.cd.unescape_backslash = 0;
  skip_white(&args->curptr, args->endptr);
  if (args->curptr >= args->endptr) {
    spc_warn(spe, "Missing CMap name for pdf:tounicode.");
    return -1;
  }
  char *cmap_name = parse_ident(&args->curptr, args->endptr);
  if (!cmap_name) {
    spc_warn(spe, "Missing ToUnicode mapping name...");
    return -1;
  }
  _pdf_stat.cd.cmap_id = CMap_cache_find(cmap_name);
  if (_pdf_stat.cd.cmap_id < 0) {
    spc_warn(spe, "Failed to load ToUnicode mapping: %s", cmap_name);
    free(cmap_name);
    return -1;
  }
  // In multi-byte encodings such as Shift-JIS or Big5, the second byte of a character can be 0x5C,
  // the backslash. An ordinary string parser would take it for an escape and damage the character,
  // hence the separate parser.
  if (strstr(cmap_name, "RKSJ") || strstr(cmap_name, "B5") || strstr(cmap_name, "GBK") ||
      strstr(cmap_name, "KSC"))
    _pdf_stat.cd.unescape_backslash = 1;
  free(cmap_name);
  skip_white(&args->curptr, args->endptr);
  if (args->curptr < args->endptr) {
    pdf_obj *taintkeys = parse_pdf_object(&args->curptr, args->endptr, nullptr);
    if (taintkeys && pdf_obj_typeof(taintkeys) == PDF_ARRAY) {
      // Extra keys are added to the defaults and stay for the rest of the document. An element
      // that is not a name is reported and skipped without losing the others.
      for (unsigned i = 0; i < pdf_array_length(taintkeys); i++) {
        pdf_obj *key = pdf_get_array(taintkeys, (int)i);
        if (pdf_obj_typeof(key) == PDF_NAME && _pdf_stat.cd.taintkeys)
          pdf_add_array(_pdf_stat.cd.taintkeys, pdf_link_obj(key));
        else
          spc_warn(spe, "Invalid argument specified in pdf:tounicode special.");
      }
    } else {
      spc_warn(spe, "Invalid argument specified in pdf:unicode special.");
    }
    pdf_release_obj(taintkeys);
  }
  return 0;
}

/* ------------------------------------------------------------ the table */

static const spc_handler pdfm_handlers[] = {
    {"annotation", spc_handler_pdfm_annot},
    {"annotate", spc_handler_pdfm_annot},
    {"annot", spc_handler_pdfm_annot},
    {"ann", spc_handler_pdfm_annot},
    {"outline", spc_handler_pdfm_outline},
    {"out", spc_handler_pdfm_outline},
    {"article", spc_handler_pdfm_article},
    {"art", spc_handler_pdfm_article},
    {"bead", spc_handler_pdfm_bead},
    {"thread", spc_handler_pdfm_bead},
    {"destination", spc_handler_pdfm_dest},
    {"dest", spc_handler_pdfm_dest},
    {"object", spc_handler_pdfm_object},
    {"obj", spc_handler_pdfm_object},
    {"docinfo", spc_handler_pdfm_docinfo},
    {"docview", spc_handler_pdfm_docview},
    {"content", spc_handler_pdfm_content},
    {"put", spc_handler_pdfm_put},
    {"close", spc_handler_pdfm_close},
    {"bop", spc_handler_pdfm_bop},
    {"eop", spc_handler_pdfm_eop},
    {"image", spc_handler_pdfm_image},
    {"img", spc_handler_pdfm_image},
    {"epdf", spc_handler_pdfm_image},
    {"link", spc_handler_pdfm_link},
    {"nolink", spc_handler_pdfm_nolink},
    {"begincolor", spc_handler_pdfm_bcolor},
    {"bcolor", spc_handler_pdfm_bcolor},
    {"bc", spc_handler_pdfm_bcolor},
    {"setcolor", spc_handler_pdfm_scolor},
    {"scolor", spc_handler_pdfm_scolor},
    {"sc", spc_handler_pdfm_scolor},
    {"endcolor", spc_handler_pdfm_ecolor},
    {"ecolor", spc_handler_pdfm_ecolor},
    {"ec", spc_handler_pdfm_ecolor},
    {"begingray", spc_handler_pdfm_bcolor},
    {"bgray", spc_handler_pdfm_bcolor},
    {"bg", spc_handler_pdfm_bcolor},
    {"endgray", spc_handler_pdfm_ecolor},
    {"egray", spc_handler_pdfm_ecolor},
    {"eg", spc_handler_pdfm_ecolor},
    {"bgcolor", spc_handler_pdfm_bgcolor},
    {"bgc", spc_handler_pdfm_bgcolor},
    {"bbc", spc_handler_pdfm_bgcolor},
    {"bbg", spc_handler_pdfm_bgcolor},
    {"pagesize", spc_handler_pdfm_do_nothing},
    {"bannot", spc_handler_pdfm_bann},
    {"beginann", spc_handler_pdfm_bann},
    {"bann", spc_handler_pdfm_bann},
    {"eannot", spc_handler_pdfm_eann},
    {"endann", spc_handler_pdfm_eann},
    {"eann", spc_handler_pdfm_eann},
    {"btrans", spc_handler_pdfm_btrans},
    {"begintransform", spc_handler_pdfm_btrans},
    {"begintrans", spc_handler_pdfm_btrans},
    {"bt", spc_handler_pdfm_btrans},
    {"etrans", spc_handler_pdfm_etrans},
    {"endtransform", spc_handler_pdfm_etrans},
    {"endtrans", spc_handler_pdfm_etrans},
    {"et", spc_handler_pdfm_etrans},
    {"bform", spc_handler_pdfm_bform},
    {"beginxobj", spc_handler_pdfm_bform},
    {"bxobj", spc_handler_pdfm_bform},
    {"eform", spc_handler_pdfm_eform},
    {"endxobj", spc_handler_pdfm_eform},
    {"exobj", spc_handler_pdfm_eform},
    {"usexobj", spc_handler_pdfm_uxobj},
    {"uxobj", spc_handler_pdfm_uxobj},
    {"tounicode", spc_handler_pdfm_tounicode},
    {"literal", spc_handler_pdfm_literal},
    {"stream", spc_handler_pdfm_stream},
    {"fstream", spc_handler_pdfm_fstream},
    {"names", spc_handler_pdfm_names},
    {"mapline", spc_handler_pdfm_mapline},
    {"mapfile", spc_handler_pdfm_mapfile},
    {"bcontent", spc_handler_pdfm_bcontent},
    {"econtent", spc_handler_pdfm_econtent},
    {"code", spc_handler_pdfm_code},
    {"minorversion", spc_handler_pdfm_do_nothing},
    {"majorversion", spc_handler_pdfm_do_nothing},
    {"encrypt", spc_handler_pdfm_do_nothing},
    {"trailerid", spc_handler_pdfm_do_nothing},
    {"pageresources", spc_handler_pdfm_pageresources},
    {"xannot", spc_handler_pdfm_xann},
    {"extendann", spc_handler_pdfm_xann},
    {"xann", spc_handler_pdfm_xann},
    {"bxgstate", spc_handler_pdfm_bxgstate},
    {"exgstate", spc_handler_pdfm_exgstate},
};

// A test of the prefix alone; whether the keyword exists is decided later in
// spc_pdfm_setup_handler.
bool spc_pdfm_check_special(const char *buf, int32_t len) {
  return spc_has_prefix(buf, len, "pdf:");
}

// Chooses the handler for the keyword and leaves the cursor at its arguments. On an unknown
// keyword it returns -1 and does not touch sph.
int spc_pdfm_setup_handler(spc_handler *sph, spc_env *spe, spc_arg *ap) {
  skip_white(&ap->curptr, ap->endptr);
  // At least one byte has to follow the prefix, so "pdf:" alone is refused here and memcmp stays
  // inside the text.
  if (ap->curptr + 4 >= ap->endptr || memcmp(ap->curptr, "pdf:", 4)) {
    spc_warn(spe, "Not pdf: special???");
    return -1;
  }
  ap->curptr += 4;
  skip_white(&ap->curptr, ap->endptr);
  char *q = parse_c_ident(&ap->curptr, ap->endptr);
  if (!q)
    return -1;
  int error = -1;
  // A colon right after the word selects the older raw-content spellings, so "pdf:page:" is
  // matched here and does not reach the table.
  if (ap->curptr < ap->endptr && *ap->curptr == ':') {
    static const char *const compat_words[] = {"direct", "page"};
    for (const char *w : compat_words) {
      if (!strcmp(q, w)) {
        ap->curptr++;
        // command is set from the static word, not from q, because q is freed before this function
        // returns.
        ap->command = w;
        sph->key = "pdf:";
        sph->exec = spc_handler_pdft_compat_page;
        error = 0;
      }
    }
  } else {
    for (const auto &h : pdfm_handlers) {
      // Whole words are compared, so "ann" does not match "annot" and the order of the table
      // entries does not matter for such pairs.
      if (!strcmp(q, h.key)) {
        ap->command = h.key;
        sph->key = "pdf:";
        sph->exec = h.exec;
        skip_white(&ap->curptr, ap->endptr);
        error = 0;
        break;
      }
    }
  }
  free(q);
  return error;
}
