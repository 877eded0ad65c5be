// Named objects and name trees: reservation before definition, closing, the
// shape of the balanced tree, key order and the printable form of keys.
#include <cstring>

#include "pdfobj_harness.hpp"
#include "src/pdf/pdfnames.h"

using namespace pdfobj_test;

namespace {

// Leaf sizes of a tree, left to right, and whether every non-root node has
// Limits.
void leaves(pdf_obj *node, bool root, std::vector<int> *sizes, bool *limits_ok) {
  // The root is exempt here and checked separately through root_limits; one missing Limits clears
  // the flag for the whole walk.
  if (!root && !pdf_lookup_dict(node, "Limits"))
    *limits_ok = false;
  if (pdf_obj *names = pdf_lookup_dict(node, "Names")) {
    // Names holds key and value in turn, so 6 elements are 3 entries.
    sizes->push_back((int)pdf_array_length(names) / 2);
    return;
  }
  pdf_obj *kids = pdf_lookup_dict(node, "Kids");
  for (unsigned i = 0; kids && i < pdf_array_length(kids); i++) {
    // Kids are references; pdf_deref_obj hands back a reference that is ours to release once the
    // recursion is done with the child.
    pdf_obj *kid = pdf_deref_obj(pdf_get_array(kids, (int)i));
    leaves(kid, false, sizes, limits_ok);
    pdf_release_obj(kid);
  }
}

} // namespace

TEST(PdfObjNames, reserve_define_close) {
  TestIo io;
  uint32_t reserved_label = 0, defined_label = 0;
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    ht_table *names = pdf_new_name_tree();
    // Asking for a reference to an undefined key reserves it, so the definition below has to fill
    // the object this reference already points to.
    pdf_obj *early = pdf_names_lookup_reference(names, "a", 1);
    pdf_obj *d = pdf_new_dict();
    EXPECT_EQ(pdf_names_add_object(names, "a", 1, d), 0);
    defined_label = pdf_obj_get_label(d);
    pdf_obj *now = pdf_ref_obj(d);
    // Zero means both references name the same object; on a mismatch reserved_label stays 0 and
    // the comparison after the run fails.
    reserved_label = pdf_compare_reference(early, now) == 0 ? defined_label : 0;
    pdf_release_obj(now);
    EXPECT_EQ(pdf_names_add_object(names, "a", 1, pdf_new_dict()), -1);
    EXPECT_EQ(pdf_names_lookup_object(names, "a", 1), d);
    // The early reference now leads to the defined object.
    pdf_obj *target = pdf_deref_obj(early);
    EXPECT_EQ(target, d);
    pdf_release_obj(target);
    // A defined key can be closed once. Closing it again and closing an unknown key both return
    // -1, each with its own warning.
    EXPECT_EQ(pdf_names_close_object(names, "a", 1), 0);
    EXPECT_EQ(pdf_names_close_object(names, "a", 1), -1);
    EXPECT_EQ(pdf_names_close_object(names, "zz", 2), -1);
    pdf_obj *stays = pdf_new_null(); // a refused key leaves it with us
    EXPECT_EQ(pdf_names_add_object(names, "", 0, stays), -1);
    pdf_release_obj(stays);

    // Our reference is dropped at once, but the key stays in the table without an object, which
    // leads to the warning about @b.
    pdf_obj *b = pdf_names_reserve(names, "b", 1); // never defined
    pdf_release_obj(b);
    pdf_release_obj(early);
    pdf_delete_name_tree(&names);
    EXPECT_EQ(names, nullptr);
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  // The definition took over the number the early reference carries.
  EXPECT_NE(defined_label, 0u);
  EXPECT_EQ(defined_label, reserved_label);
  EXPECT_TRUE(run.warned("Object @a already defined."));
  EXPECT_TRUE(run.warned("Object @a already closed."));
  EXPECT_TRUE(run.warned("Cannot close undefined object @zz."));
  EXPECT_TRUE(run.warned("Null string used for name tree key."));
  EXPECT_TRUE(run.warned("Object @b used, but not defined. Replaced by null."));
}

// The sizes agree with cutting more than 8 entries into four parts, with part i (from 1) ending at
// i*n/4 rounded down. For 9 the ends are 2, 4, 6, 9, hence 2, 2, 2, 3. For 40 each part holds 10,
// still above 8, and is cut again at 2, 5, 7, 10, hence 2, 3, 2, 3 four times.
TEST(PdfObjNames, tree_shape_order_and_values) {
  struct Case {
    int entries;
    std::vector<int> leaf_sizes;
    bool root_has_names;
  } cases[] = {
      {8, {8}, true},
      {9, {2, 2, 2, 3}, false},
      {40, {2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}, false},
  };
  TestIo io;
  const unsigned char id[16] = {0};
  for (const Case &c : cases) {
    // The tree is written (children go out as they are finished) and read
    // back through the input reader.
    TempDir dir;
    io.outdir = dir.path();
    int count = 0;
    RunResult run = run_engine(io, [&] {
      pdf_obj_reset_global_state();
      pdf_out_init("names.pdf", id, id, 1, 4, 0, 0, 0, 1);
      ht_table *names = pdf_new_name_tree();
      for (int i = 0; i < c.entries; i++) {
        char key[16];
        // Zero padding makes byte order equal numeric order, so the sorted tree must start with
        // k001, the key inserted last.
        snprintf(key, sizeof key, "k%03d", c.entries - i); // inserted in reverse
        pdf_names_add_object(names, key, (int)strlen(key), pdf_new_number(i));
      }
      pdf_obj *root = pdf_names_create_tree(names, &count, nullptr);
      pdf_obj *catalog = pdf_new_dict();
      pdf_add_dict(catalog, pdf_new_name("Type"), pdf_new_name("Catalog"));
      pdf_add_dict(catalog, pdf_new_name("Tree"), pdf_ref_obj(root));
      pdf_release_obj(root);
      pdf_set_root(catalog);
      pdf_release_obj(catalog);
      pdf_delete_name_tree(&names);
      pdf_out_flush();
    });
    ASSERT_FALSE(run.aborted) << run.abort_message;
    EXPECT_EQ(count, c.entries);
    // The written bytes become an input of the same name, so pdf_out_flush must have run before
    // this point.
    io.files["names.pdf"] = read_file(dir.path() / "names.pdf");
    std::vector<int> sizes;
    bool limits_ok = true, root_names = false, root_limits = false;
    std::string first_key;
    run = run_engine(io, [&] {
      pdf_obj_reset_global_state();
      pdf_files_init();
      pdf_file *pf = open_input("names.pdf");
      ASSERT_NE(pf, nullptr);
      pdf_obj *root = pdf_deref_obj(pdf_lookup_dict(pdf_file_get_catalog(pf), "Tree"));
      root_names = pdf_lookup_dict(root, "Names") != nullptr;
      root_limits = pdf_lookup_dict(root, "Limits") != nullptr;
      leaves(root, true, &sizes, &limits_ok);
      if (root_names) {
        pdf_obj *n = pdf_lookup_dict(root, "Names");
        first_key.assign((char *)pdf_string_value(pdf_get_array(n, 0)),
                         pdf_string_length(pdf_get_array(n, 0)));
        // Numbers stand directly in the Names array.
        EXPECT_EQ(pdf_obj_typeof(pdf_get_array(n, 1)), PDF_NUMBER);
      }
      pdf_release_obj(root);
      pdf_files_close();
    });
    EXPECT_FALSE(run.aborted) << run.abort_message;
    EXPECT_EQ(sizes, c.leaf_sizes) << c.entries;
    EXPECT_TRUE(limits_ok);
    EXPECT_FALSE(root_limits);
    EXPECT_EQ(root_names, c.root_has_names);
    if (c.root_has_names) {
      EXPECT_EQ(first_key, "k001");
    }
  }

  // Keys sort bytewise with the shorter first; dictionaries become
  // references; unprintable key bytes show as #XX in messages.
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    ht_table *names = pdf_new_name_tree();
    pdf_names_add_object(names, "ab", 2, pdf_new_dict());
    pdf_names_add_object(names, "a", 1, pdf_new_name("N"));
    // The literal is in two pieces because a hex escape takes every hex digit that follows, and A
    // is one. The key is the byte 1 and then A. Adding it again below is refused.
    pdf_names_add_object(names,
                         "\x01"
                         "A",
                         2, pdf_new_null());
    pdf_names_add_object(names,
                         "\x01"
                         "A",
                         2, pdf_new_null());
    int count = 0;
    pdf_obj *root = pdf_names_create_tree(names, &count, nullptr);
    pdf_obj *n = pdf_lookup_dict(root, "Names");
    // Three distinct keys make six elements: byte 1 with A at 0, a at 2 and ab at 4, each followed
    // by its value. The name stays direct at 3, the dictionary is a reference at 5.
    ASSERT_EQ(pdf_array_length(n), 6u);
    EXPECT_EQ(std::string((char *)pdf_string_value(pdf_get_array(n, 2)), 1), "a");
    EXPECT_EQ(std::string((char *)pdf_string_value(pdf_get_array(n, 4)), 2), "ab");
    EXPECT_EQ(pdf_obj_typeof(pdf_get_array(n, 3)), PDF_NAME);
    EXPECT_EQ(pdf_obj_typeof(pdf_get_array(n, 5)), PDF_INDIRECT);
    pdf_release_obj(root);
    pdf_delete_name_tree(&names);
    // An empty table gives no root at all, and count is set back to 0 from the previous tree's
    // value.
    EXPECT_EQ(pdf_names_create_tree(names = pdf_new_name_tree(), &count, nullptr), nullptr);
    EXPECT_EQ(count, 0);
    pdf_delete_name_tree(&names);
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(run.warned("Object @#01A already defined."));
}
