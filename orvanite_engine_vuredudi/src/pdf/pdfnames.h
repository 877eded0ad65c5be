/* Named objects and name trees: byte-string keys mapped to PDF objects, with
 * reservation of an object number for a name referred to before its object
 * exists, and the balanced name tree (fan-out four, at most eight pairs per
 * leaf) written for the catalog's Names dictionary. */
#pragma once

#include "vdd_utils.h"
#include "pdf/pdfobj.h"

ht_table *pdf_new_name_tree(void);
void pdf_delete_name_tree(ht_table **names);

int pdf_names_add_object(ht_table *names, const void *key, int keylen, pdf_obj *object);
pdf_obj *pdf_names_reserve(ht_table *names, const void *key, int keylen);
pdf_obj *pdf_names_lookup_reference(ht_table *names, const void *key, int keylen);
pdf_obj *pdf_names_lookup_object(ht_table *names, const void *key, int keylen);
int pdf_names_close_object(ht_table *names, const void *key, int keylen);

/* The root of a name tree over the table (keys filtered and renamed by
 * `filter` when given), or none when there are no entries. */
pdf_obj *pdf_names_create_tree(ht_table *names, int *count, ht_table *filter);
