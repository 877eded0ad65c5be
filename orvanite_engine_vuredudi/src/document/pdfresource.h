/* Named resources shared across the document (ExtGStates of coloured fonts,
 * colour spaces, patterns, CMaps...): kept per category under a name, handed
 * out as small integer ids (category * 65536 + index), written at document
 * close. */
#pragma once

struct pdf_obj;

enum { PDF_RES_FLUSH_IMMEDIATE = 1 };

void pdf_init_resources(void);
void pdf_close_resources(void);

/* Takes over object; fatal for an unknown category. */
int pdf_defineresource(const char *category, const char *resname, pdf_obj *object, int flags);
int pdf_findresource(const char *category, const char *resname);
/* A new holder of the resource's reference. */
pdf_obj *pdf_get_resource_reference(int res_id);
