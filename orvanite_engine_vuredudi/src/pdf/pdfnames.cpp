/* Named objects: byte-string keys mapped to PDF objects, with an object
 * number reserved for a name that is referred to before its object exists,
 * and the balanced name tree (fan-out four, at most eight pairs per leaf)
 * built from a table when the document is finished. */
#include "pdf/pdfnames.h"

#include <stdlib.h>
#include <string.h>

// One table entry. object is the definition, or an undefined placeholder while the name is merely
// reserved. reference is the cached indirect reference, NULL until one is cached. Closing an entry
// that has a reference sets object to NULL, so a NULL object goes with a non-NULL reference.
struct obj_data {
    pdf_obj *reference;
    pdf_obj *object;
    int32_t closed;
};

/* Readable form of a key for messages; each call overwrites it. */
static char printable_buf[36];

// Bytes outside printable ASCII become '#' and two hex digits, so 0x0A shows as "#0A". The length
// is tested before each byte: an escape starting at 31 ends at 34, and with the terminator that
// still fits the 36-byte buffer. Longer keys are cut off.
static const char *printable_key(const char *key, int keylen) {
    static const char hex[] = "0123456789ABCDEF";
    int len = 0;
    for (int i = 0; i < keylen && len < 32; i++) {
        unsigned char c = (unsigned char)key[i];
        if (c >= 0x20 && c <= 0x7E) {
            printable_buf[len++] = (char)c;
        } else {
            printable_buf[len++] = '#';
            printable_buf[len++] = hex[c >> 4];
            printable_buf[len++] = hex[c & 0x0f];
        }
    }
    printable_buf[len] = '\0';
    return printable_buf;
}

static void hval_free(void *hval) {
    obj_data *value = (obj_data *)hval;
    pdf_release_obj(value->reference);
    pdf_release_obj(value->object);
    value->reference = NULL;
    value->object = NULL;
    free(value);
}

// The table owns its entries through hval_free. Dispose of it with pdf_delete_name_tree, which
// also settles names that were never defined.
ht_table *pdf_new_name_tree(void) {
    ht_table *names = NEW(1, ht_table);
    ht_init_table(names, hval_free);
    return names;
}

static void check_objects_defined(ht_table *ht_tab) {
    ht_iter iter;
    if (ht_set_iter(ht_tab, &iter) < 0)
        return;
    do {
        int32_t keylen;
        char *key = ht_iter_getkey(&iter, &keylen);
        obj_data *value = (obj_data *)ht_iter_getval(&iter);
        if (value && pdf_obj_typeof(value->object) == PDF_UNDEFINED) {
            // The key already exists, so this call takes the placeholder branch: it replaces the
            // object inside the entry and adds nothing to the table being iterated. The null
            // inherits the reserved object number, so references already given out still have a
            // target.
            pdf_names_add_object(ht_tab, key, keylen, pdf_new_null());
            vdd_warning("Object @%s used, but not defined. Replaced by null.",
                        printable_key(key, keylen));
        }
    } while (ht_iter_next(&iter) >= 0);
    ht_clear_iter(&iter);
}

void pdf_delete_name_tree(ht_table **names) {
    // This has to run before the table is cleared, while the placeholders and their reserved
    // numbers still exist.
    check_objects_defined(*names);
    ht_clear_table(*names);
    free(*names);
    *names = NULL;
}

// Defines a name. On success the table keeps the caller's object without linking it, so the
// caller's reference passes to the entry.
int pdf_names_add_object(ht_table *names, const void *key, int keylen, pdf_obj *object) {
    if (!key || keylen < 1) {
        vdd_warning("Null string used for name tree key.");
        return -1;
    }
    obj_data *value = (obj_data *)ht_lookup_table(names, key, keylen);
    if (!value) {
        value = NEW(1, obj_data);
        value->reference = NULL;
        value->object = object;
        value->closed = 0;
        ht_append_table(names, key, keylen, value);
        return 0;
    }
    // The name was referred to earlier. Its object number must move to the real object before the
    // placeholder is released, or the references already handed out would not lead to the
    // definition.
    if (pdf_obj_typeof(value->object) == PDF_UNDEFINED) {
        pdf_transfer_label(object, value->object);
        pdf_release_obj(value->object);
        value->object = object;
        return 0;
    }
    // The first definition stays. The rejected object is released here, so the caller must not use
    // it after this -1.
    vdd_warning("Object @%s already defined.", printable_key((const char *)key, keylen));
    pdf_release_obj(object);
    return -1;
}

// Makes a name usable before its object exists. The caller receives a reference to release; the
// definition comes later through pdf_names_add_object. Reserving an undefined name again is
// allowed, but a defined one gives a warning and NULL.
pdf_obj *pdf_names_reserve(ht_table *names, const void *key, int keylen) {
    if (!key || keylen < 1) {
        vdd_warning("Null string used for name tree key.");
        return NULL;
    }
    obj_data *value = (obj_data *)ht_lookup_table(names, key, keylen);
    if (!value) {
        value = NEW(1, obj_data);
        value->object = pdf_new_undefined();
        value->closed = 0;
        value->reference = NULL;
        ht_append_table(names, key, keylen, value);
        return pdf_ref_obj(value->object);
    }
    if (pdf_obj_typeof(value->object) == PDF_UNDEFINED) {
        if (!value->reference)
            value->reference = pdf_ref_obj(value->object);
        return pdf_link_obj(value->reference);
    }
    vdd_warning("Object @%s already defined.", printable_key((const char *)key, keylen));
    return NULL;
}

// Works for names in any state: an unknown one is reserved, and for the rest the reference is
// created once and shared. After closing, the cached reference still answers although object may
// be NULL.
pdf_obj *pdf_names_lookup_reference(ht_table *names, const void *key, int keylen) {
    obj_data *value = (obj_data *)ht_lookup_table(names, key, keylen);
    if (!value)
        return pdf_names_reserve(names, key, keylen);
    if (!value->reference)
        value->reference = pdf_ref_obj(value->object);
    return pdf_link_obj(value->reference);
}

// The returned object is borrowed; the table still owns it. Undefined names give NULL, and so does
// an entry whose object was let go on closing, after a warning.
pdf_obj *pdf_names_lookup_object(ht_table *names, const void *key, int keylen) {
    obj_data *value = (obj_data *)ht_lookup_table(names, key, keylen);
    if (!value || pdf_obj_typeof(value->object) == PDF_UNDEFINED)
        return NULL;
    if (value->closed)
        vdd_warning("Object \"%s\" already closed.", printable_key((const char *)key, keylen));
    return value->object;
}

int pdf_names_close_object(ht_table *names, const void *key, int keylen) {
    obj_data *value = (obj_data *)ht_lookup_table(names, key, keylen);
    if (!value || pdf_obj_typeof(value->object) == PDF_UNDEFINED) {
        vdd_warning("Cannot close undefined object @%s.", printable_key((const char *)key, keylen));
        return -1;
    }
    if (value->closed) {
        vdd_warning("Object @%s already closed.", printable_key((const char *)key, keylen));
        return -1;
    }
    // Without a reference the object is kept, because pdf_names_create_tree still has to find it
    // through this entry.
    if (value->reference) {
        /* Numbered: writing it now frees the memory early. */
        pdf_release_obj(value->object);
        value->object = NULL;
    }
    value->closed = 1;
    return 0;
}

// Sortable row of the flattened table. key is borrowed from the table or from the filter's string,
// so both must outlive the tree building; value is a reference that build_name_tree releases.
struct named_object {
    char *key;
    int keylen;
    pdf_obj *value;
};

// Orders keys by unsigned bytes, and a key that is a prefix of another comes first: "ab" sorts
// before "abc" because the common part is equal and 2 - 3 is negative.
static int cmp_key(const void *d1, const void *d2) {
    const named_object *sd1 = (const named_object *)d1;
    const named_object *sd2 = (const named_object *)d2;
    if (!sd1->key)
        return sd2->key ? -1 : 0;
    if (!sd2->key)
        return 1;
    int keylen = sd1->keylen < sd2->keylen ? sd1->keylen : sd2->keylen;
    int cmp = memcmp(sd1->key, sd2->key, (size_t)keylen);
    if (cmp)
        return cmp;
    return sd1->keylen - sd2->keylen;
}

#define NAME_CLUSTER 4

// Turns a sorted run of pairs into one node, recursing for larger runs. The order matters, since
// Limits is taken from the first and last key alone. The root carries no Limits.
static pdf_obj *build_name_tree(named_object *first, int num_leaves, int is_root) {
    pdf_obj *result = pdf_new_dict();
    if (!is_root && num_leaves > 0) {
        pdf_obj *limits = pdf_new_array();
        const named_object *last = &first[num_leaves - 1];
        pdf_add_array(limits, pdf_new_string(first->key, (size_t)first->keylen));
        pdf_add_array(limits, pdf_new_string(last->key, (size_t)last->keylen));
        pdf_add_dict(result, pdf_new_name("Limits"), limits);
    }
    if (num_leaves > 0 && num_leaves <= 2 * NAME_CLUSTER) {
        pdf_obj *names = pdf_new_array();
        for (int i = 0; i < num_leaves; i++) {
            named_object *cur = &first[i];
            pdf_add_array(names, pdf_new_string(cur->key, (size_t)cur->keylen));
            // Containers and strings go in as indirect references, while simple values such as
            // numbers are placed directly in the array.
            switch (pdf_obj_typeof(cur->value)) {
            case PDF_ARRAY:
            case PDF_DICT:
            case PDF_STREAM:
            case PDF_STRING: pdf_add_array(names, pdf_ref_obj(cur->value)); break;
            case PDF_OBJ_INVALID:
            case PDF_UNDEFINED:
                _ov_abort("Invalid object...: %s", printable_key(cur->key, cur->keylen));
            default: pdf_add_array(names, pdf_link_obj(cur->value)); break;
            }
            pdf_release_obj(cur->value);
            cur->value = NULL;
        }
        pdf_add_dict(result, pdf_new_name("Names"), names);
    } else if (num_leaves > 0) {
        pdf_obj *kids = pdf_new_array();
        for (int i = 0; i < NAME_CLUSTER; i++) {
            // Cuts the run into four nearly equal parts. Nine pairs split at 0, 2, 4, 6 and 9,
            // giving leaves of 2, 2, 2 and 3. This branch needs at least nine pairs, so no part is
            // empty and each is smaller than the whole.
            int start = (i * num_leaves) / NAME_CLUSTER;
            int end = ((i + 1) * num_leaves) / NAME_CLUSTER;
            pdf_obj *subtree = build_name_tree(&first[start], end - start, 0);
            pdf_add_array(kids, pdf_ref_obj(subtree));
            pdf_release_obj(subtree);
        }
        pdf_add_dict(result, pdf_new_name("Kids"), kids);
    }
    return result;
}

static named_object *flat_table(ht_table *ht_tab, int *num_entries, ht_table *filter) {
    int32_t capacity = ht_table_size(ht_tab);
    // The table size is an upper bound, as a filter can only leave entries out; an empty table
    // still gets room for one.
    named_object *objects = NEW(capacity > 0 ? capacity : 1, named_object);
    int count = 0;
    ht_iter iter;
    if (ht_set_iter(ht_tab, &iter) >= 0) {
        do {
            int32_t keylen;
            char *key = ht_iter_getkey(&iter, &keylen);
            // With a filter, only keys found in it are kept, and each is replaced by the string
            // stored there. Sorting therefore uses the new names. The continue jumps to the loop
            // condition, which still advances the iterator.
            if (filter) {
                pdf_obj *new_obj = (pdf_obj *)ht_lookup_table(filter, key, keylen);
                if (!new_obj)
                    continue;
                key = (char *)pdf_string_value(new_obj);
                keylen = (int32_t)pdf_string_length(new_obj);
            }
            obj_data *value = (obj_data *)ht_iter_getval(&iter);
            if (pdf_obj_typeof(value->object) == PDF_UNDEFINED) {
                vdd_warning("Object @%s\" not defined. Replaced by null.",
                            printable_key(key, keylen));
                // This null serves the tree only; the entry in the table keeps its placeholder
                // until pdf_delete_name_tree replaces it.
                objects[count].value = pdf_new_null();
            } else if (value->object) {
                objects[count].value = pdf_link_obj(value->object);
            } else {
                objects[count].value = NULL;
            }
            objects[count].key = key;
            objects[count].keylen = keylen;
            count++;
        } while (ht_iter_next(&iter) >= 0);
        ht_clear_iter(&iter);
    }
    *num_entries = count;
    return objects;
}

// Returns the root for the caller to own, or NULL if no entry qualifies, and sets *count in both
// cases. The pairs must be sorted before the build. The table itself is not changed and still has
// to be deleted separately.
pdf_obj *pdf_names_create_tree(ht_table *names, int *count, ht_table *filter) {
    named_object *flat = flat_table(names, count, filter);
    pdf_obj *name_tree = NULL;
    if (*count > 0) {
        qsort(flat, (size_t)*count, sizeof(named_object), cmp_key);
        name_tree = build_name_tree(flat, *count, 1);
    }
    free(flat);
    return name_tree;
}
