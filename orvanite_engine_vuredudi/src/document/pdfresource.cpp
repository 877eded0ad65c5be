/* Named resources shared across the document. Each category keeps its
 * records in definition order; an id is category * 65536 + index and stays
 * valid until the document closes, when every object is released (and so
 * written if nothing else holds it). */
#include "document/pdfresource.h"

#include <string.h>
#include <stdlib.h>

#include "pdf/pdfobj.h"
#include "vdd_utils.h"

namespace {

// Keeps resources in one growable array per category and hands out ids that encode category and
// position. pdf_defineresource adds or replaces a record through store_object, pdf_findresource
// turns a name back into an id, and pdf_get_resource_reference gives out a reference that is made
// on first demand. All of them work on the shared table resources. Because ids are plain
// positions, a record must not be moved or removed before pdf_close_resources, which
// pdf_init_resources also runs to start empty.
struct pdf_res {
  char *ident;
  int flags;
  int category;
  pdf_obj *object;
  pdf_obj *reference;
};

struct res_cache {
  int count;
  int capacity;
  pdf_res *resources;
};

// The ids index resources[], so each must be unique and below NUM_CATEGORIES.
const struct {
  const char *name;
  int cat_id;
} pdf_resource_categories[] = {
    {"Font", 0},       {"CIDFont", 1}, {"Encoding", 2}, {"CMap", 3},      {"XObject", 4},
    {"ColorSpace", 5}, {"Shading", 6}, {"Pattern", 7},  {"ExtGState", 8},
};

constexpr int NUM_CATEGORIES = sizeof pdf_resource_categories / sizeof pdf_resource_categories[0];
constexpr int RES_ALLOC_STEP = 16;

res_cache resources[NUM_CATEGORIES];

int get_category(const char *category) {
  for (int i = 0; i < NUM_CATEGORIES; i++) {
    if (!strcmp(category, pdf_resource_categories[i].name))
      return pdf_resource_categories[i].cat_id;
  }
  return -1;
}

void release_res(pdf_res *res) {
  pdf_release_obj(res->reference);
  pdf_release_obj(res->object);
  free(res->ident);
  res->reference = res->object = nullptr;
  res->ident = nullptr;
}

// With the flush flag only the reference survives; otherwise the object is held and its reference
// waits until asked for. Old members must be released by the caller, as they are overwritten here.
void store_object(pdf_res *res, pdf_obj *object, int flags) {
  res->flags = flags;
  if (flags & PDF_RES_FLUSH_IMMEDIATE) {
    res->reference = pdf_ref_obj(object);
    pdf_release_obj(object);
    res->object = nullptr;
  } else {
    res->object = object;
  }
}

} // namespace

void pdf_init_resources(void) {
  /* Leftovers of a run that ended through the abort path. */
  pdf_close_resources();
}

void pdf_close_resources(void) {
  for (int i = 0; i < NUM_CATEGORIES; i++) {
    res_cache *rc = &resources[i];
    for (int j = 0; j < rc->count; j++)
      release_res(&rc->resources[j]);
    free(rc->resources);
    rc->resources = nullptr;
    rc->count = rc->capacity = 0;
  }
}

// Redefining a name reuses its record, so ids handed out earlier now lead to the new object.
// Unnamed resources get a new record each time. The third ExtGState has id 8 * 65536 + 2 = 524290.
int pdf_defineresource(const char *category, const char *resname, pdf_obj *object, int flags) {
  int cat_id = get_category(category);
  if (cat_id < 0)
    _ov_abort("Unknown resource category: %s", category);
  res_cache *rc = &resources[cat_id];
  if (resname && resname[0]) {
    for (int i = 0; i < rc->count; i++) {
      pdf_res *res = &rc->resources[i];
      if (res->ident && !strcmp(resname, res->ident)) {
        vdd_warning("Resource %s (category: %s) already defined...", resname, category);
        pdf_release_obj(res->reference);
        pdf_release_obj(res->object);
        res->reference = res->object = nullptr;
        store_object(res, object, flags);
        return (cat_id << 16) | i;
      }
    }
  }
  if (rc->count >= rc->capacity) {
    rc->capacity += RES_ALLOC_STEP;
    // The array may move here, so a pdf_res pointer must be taken after this step.
    rc->resources = RENEW(rc->resources, rc->capacity, pdf_res);
  }
  int idx = rc->count++;
  pdf_res *res = &rc->resources[idx];
  // Fresh memory is not cleared; release_res and the test for a missing reference rely on null
  // pointers.
  memset(res, 0, sizeof *res);
  res->category = cat_id;
  if (resname && resname[0]) {
    res->ident = NEW(strlen(resname) + 1, char);
    strcpy(res->ident, resname);
  }
  store_object(res, object, flags);
  return (cat_id << 16) | idx;
}

int pdf_findresource(const char *category, const char *resname) {
  int cat_id = get_category(category);
  if (cat_id < 0)
    _ov_abort("Unknown resource category: %s", category);
  res_cache *rc = &resources[cat_id];
  for (int i = 0; i < rc->count; i++) {
    if (rc->resources[i].ident && !strcmp(resname, rc->resources[i].ident))
      return (cat_id << 16) | i;
  }
  return -1;
}

pdf_obj *pdf_get_resource_reference(int res_id) {
  int cat_id = (res_id >> 16) & 0xFFFF;
  int idx = res_id & 0xFFFF;
  if (res_id < 0 || cat_id >= NUM_CATEGORIES)
    _ov_abort("Invalid category ID: %d", cat_id);
  res_cache *rc = &resources[cat_id];
  if (idx >= rc->count)
    _ov_abort("Invalid resource ID: %d", idx);
  pdf_res *res = &rc->resources[idx];
  // A resource flushed at definition already has its reference, so its null object is no error.
  if (!res->reference) {
    if (!res->object)
      _ov_abort("Undefined object...");
    res->reference = pdf_ref_obj(res->object);
  }
  return pdf_link_obj(res->reference);
}
