// The object model and the writer, end to end: objects are built, numbered
// and released into a real output file, which qpdf must accept; the file's
// text shows the serialisation rules.
#include <cstring>

#include "pdfobj_harness.hpp"
#include "test_support/env_guard.hpp"

using namespace pdfobj_test;

namespace {

// Settings for one call of write_document. The defaults ask for an unencrypted PDF 1.5 with
// compression level 0, so a test states only what it varies. keybits, upw and opw are read only
// when encrypt is non-zero.
struct WriterOptions {
  int major = 1;
  int minor = 5;
  int level = 0;
  int objstm = 1;
  int encrypt = 0;
  int keybits = 40;
  const char *upw = "";
  const char *opw = "";
  int verbose = 0; // the converter's verbosity (0 as in the command)
};

// Passed to pdf_out_init for both of its ID arguments. Being fixed, it adds no difference between
// runs, which the byte-for-byte comparison of two encrypted files relies on.
const unsigned char kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Writes a one-page document to dir/out.pdf; `extra` may add objects (it
// gets the catalog and the page, both still held).
RunResult write_document(const TempDir &dir, const WriterOptions &opt,
                         const std::function<void(pdf_obj *, pdf_obj *)> &extra = nullptr,
                         TestIo *io_out = nullptr) {
  TestIo io;
  io.outdir = dir.path();
  RunResult r = run_engine(io, [&] {
    // Many documents are written in one process, so the object model's global state is cleared
    // before the next output is opened.
    pdf_obj_reset_global_state();
    shut_up(0);
    vdd_conf.verbose_level = opt.verbose;
    pdf_out_init("out.pdf", kId, kId, opt.major, opt.minor, opt.level, opt.encrypt, opt.objstm, 1);
    pdf_obj *catalog = pdf_new_dict();
    pdf_obj *pages = pdf_new_dict();
    pdf_obj *page = pdf_new_dict();
    pdf_obj *contents = pdf_new_stream(STREAM_COMPRESS);
    // The root is named while the catalog is still empty. Entries added later still reach the
    // file, because the catalog stays held until the releases at the end.
    pdf_set_root(catalog);
    if (opt.encrypt)
      pdf_out_set_encrypt(opt.keybits, 0x3c, opt.opw, opt.upw, 1, 1);
    pdf_add_dict(catalog, pdf_new_name("Type"), pdf_new_name("Catalog"));
    // A reference can be taken before its target is filled. This lets the page tree be built
    // although pages points to page and page points back to pages.
    pdf_add_dict(catalog, pdf_new_name("Pages"), pdf_ref_obj(pages));
    pdf_add_dict(pages, pdf_new_name("Type"), pdf_new_name("Pages"));
    pdf_obj *kids = pdf_new_array();
    pdf_add_array(kids, pdf_ref_obj(page));
    pdf_add_dict(pages, pdf_new_name("Kids"), kids);
    pdf_add_dict(pages, pdf_new_name("Count"), pdf_new_number(1));
    pdf_add_dict(page, pdf_new_name("Type"), pdf_new_name("Page"));
    pdf_add_dict(page, pdf_new_name("Parent"), pdf_ref_obj(pages));
    pdf_obj *box = pdf_new_array();
    for (double v : {0.0, 0.0, 612.0, 792.0})
      pdf_add_array(box, pdf_new_number(v));
    pdf_add_dict(page, pdf_new_name("MediaBox"), box);
    pdf_add_dict(page, pdf_new_name("Resources"), pdf_new_dict());
    // The marker follows a % and so is a comment to a PDF reader. Tests can search for it in the
    // raw file to see whether the content was compressed or encrypted, without changing what is
    // drawn.
    const char *text = "0 0 m 100 100 l S %marker-in-content";
    pdf_add_stream(contents, text, (int)strlen(text));
    pdf_add_dict(page, pdf_new_name("Contents"), pdf_ref_obj(contents));
    pdf_release_obj(contents);
    // The callback has to run before the releases below, since it may still add entries to the
    // catalog and the page.
    if (extra)
      extra(catalog, page);
    // From here on the objects must be complete: releasing a numbered object hands it to the
    // writer. The flush comes after all three releases so that nothing is still held when the file
    // is finished.
    pdf_release_obj(page);
    pdf_release_obj(pages);
    pdf_release_obj(catalog);
    pdf_out_flush();
    vdd_conf.verbose_level = 0;
  });
  // An abort leaves the lambda before its own reset is reached. The setting is global, so without
  // this line a failed verbose run would make later tests verbose too.
  vdd_conf.verbose_level = 0;
  // The engine ran with the local io, so only the captured standard output is copied to the
  // caller's object.
  if (io_out)
    io_out->stdout_bytes = io.stdout_bytes;
  return r;
}

// Runs qpdf on the file, returning its output and putting its status in rc. The arguments go to
// the command line unquoted, so one string may hold several options; only the path is quoted.
std::string qpdf(const std::string &args, const std::filesystem::path &file, int *rc) {
  std::string out;
  *rc = run_command("qpdf " + args + " '" + file.string() + "'", &out);
  return out;
}

// Number of object streams and the largest member count seen in one.
void objstm_census(const std::string &show_xref, int *streams, int *largest) {
  // Keyed by the number of the containing object stream, with the count of its members as the
  // value.
  std::map<int, int> members;
  std::istringstream in(show_xref);
  std::string line;
  while (std::getline(in, line)) {
    // Two spellings of the entry are accepted, the longer one first.
    auto pos = line.find("stream number = ");
    if (pos == std::string::npos)
      pos = line.find("stream = ");
    // The word "compressed" is also part of "uncompressed", so it does not tell the two kinds of
    // line apart. Ordinary objects drop out because their lines name no stream.
    if (line.find("compressed") == std::string::npos || pos == std::string::npos)
      continue;
    // The search for the equals sign starts at the match, so an earlier one on the line cannot be
    // taken. For "compressed; stream = 7, index = 3" atoi skips the blank, reads 7 and stops at
    // the comma.
    int num = atoi(line.c_str() + line.find('=', pos) + 1);
    members[num]++;
  }
  *streams = (int)members.size();
  *largest = 0;
  // With no matching line the map is empty and both results are 0.
  for (auto &kv : members)
    *largest = std::max(*largest, kv.second);
}

} // namespace

TEST(PdfObjModel, dictionaries_arrays_and_references_follow_their_rules) {
  TestIo io;
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    pdf_obj *d = pdf_new_dict();
    EXPECT_EQ(pdf_add_dict(d, pdf_new_name("A"), pdf_new_number(1)), 0);
    EXPECT_EQ(pdf_add_dict(d, pdf_new_name("B"), pdf_new_number(2)), 0);
    // The return value tells a new key (0) from a replaced one (1). Here A goes from 1 to 3 and
    // the dictionary still has two keys.
    EXPECT_EQ(pdf_add_dict(d, pdf_new_name("A"), pdf_new_number(3)), 1);
    pdf_obj *keys = pdf_dict_keys(d);
    ASSERT_EQ(pdf_array_length(keys), 2u);
    EXPECT_STREQ(pdf_name_value(pdf_get_array(keys, 0)), "A"); // kept its place
    EXPECT_EQ(pdf_number_value(pdf_lookup_dict(d, "A")), 3);
    // The key list is an array of its own, which the caller has to release.
    pdf_release_obj(keys);

    pdf_obj *a = pdf_new_array();
    for (int i = 1; i <= 3; i++)
      pdf_add_array(a, pdf_new_number(i));
    // Negative indexes count from the end. In an array of three, -1 is the last element and -3
    // would be the first, so 3 and -4 are the nearest indexes out of range and give null.
    EXPECT_EQ(pdf_number_value(pdf_get_array(a, -1)), 3);
    EXPECT_EQ(pdf_get_array(a, 3), nullptr);
    EXPECT_EQ(pdf_get_array(a, -4), nullptr);
    // Inserting at the front moves the others up: 1 2 3 becomes 0 1 2 3.
    pdf_unshift_array(a, pdf_new_number(0));
    EXPECT_EQ(pdf_number_value(pdf_get_array(a, 0)), 0);
    EXPECT_EQ(pdf_array_length(a), 4u);

    pdf_obj *r1 = pdf_ref_obj(d);
    pdf_obj *r2 = pdf_ref_obj(d);
    // Each call makes a separate reference object, so the pointers differ while the comparison,
    // which looks at the target, finds them equal.
    EXPECT_NE(r1, r2);
    EXPECT_EQ(pdf_compare_reference(r1, r2), 0);
    pdf_obj *r3 = pdf_ref_obj(r1);
    EXPECT_EQ(r3, r1); // a reference is not wrapped again
    // r3 is the same pointer as r1, so this gives back only the extra hold; r1 is still used after
    // d is gone.
    pdf_release_obj(r3);
    pdf_release_obj(r2);

    // Same entries in another order differ; streams compare by dictionary
    // and length only.
    pdf_obj *d2 = pdf_new_dict();
    pdf_add_dict(d2, pdf_new_name("B"), pdf_new_number(2));
    pdf_add_dict(d2, pdf_new_name("A"), pdf_new_number(3));
    EXPECT_NE(pdf_compare_object(d, d2), 0);
    // Removing B and adding it again puts it last. d2 then reads A 3, B 2, the order d has.
    pdf_remove_dict(d2, "B");
    pdf_add_dict(d2, pdf_new_name("B"), pdf_new_number(2));
    EXPECT_EQ(pdf_compare_object(d, d2), 0);
    pdf_obj *s1 = pdf_new_stream(0), *s2 = pdf_new_stream(0);
    pdf_add_stream(s1, "abc", 3);
    pdf_add_stream(s2, "xyz", 3);
    EXPECT_EQ(pdf_compare_object(s1, s2), 0);
    // The lengths are now 3 and 4, which is enough to make the streams differ.
    pdf_add_stream(s2, "!", 1);
    EXPECT_NE(pdf_compare_object(s1, s2), 0);

    // Releasing the numbered dictionary without an output frees it and
    // leaves the reference dangling safely.
    pdf_release_obj(d);
    EXPECT_EQ(pdf_deref_obj(r1), nullptr);
    for (pdf_obj *o : {r1, a, d2, s1, s2})
      pdf_release_obj(o);
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
}

TEST(PdfObjModel, type_mismatch_and_overflow_are_fatal) {
  TestIo io;
  struct Case {
    const char *message;
    // Each body receives a name object. The second case ignores it and passes null, which must end
    // in the type check like any wrong type.
    std::function<void(pdf_obj *)> body;
  } cases[] = {
      {"typecheck: Invalid object type: 4 2", [](pdf_obj *name) { pdf_number_value(name); }},
      {"typecheck: Invalid object type: -1 6", [](pdf_obj *) { pdf_lookup_dict(nullptr, "A"); }},
      {"pdfobj_escape_str: Buffer overflow",
       [](pdf_obj *) {
         // The four input bytes grow to nine characters: two for the parenthesis, one for A, four
         // for the newline as \012 and two for the backslash. Six bytes cannot hold them; the
         // 16-byte buffer after the loop can.
         char buf[6];
         pdfobj_escape_str(buf, sizeof buf, (const unsigned char *)"(A\n\\", 4);
       }},
  };
  for (const Case &c : cases) {
    // Declared outside the lambda so that the pointer outlives the abort and the object can be
    // released in a separate engine run.
    pdf_obj *name = nullptr;
    RunResult run = run_engine_aborting(io, [&] {
      name = pdf_new_name("N");
      c.body(name);
    });
    EXPECT_TRUE(run.aborted);
    EXPECT_NE(run.abort_message.find(c.message), std::string::npos) << run.abort_message;
    run_engine(io, [&] { pdf_release_obj(name); });
  }
  char buf[16];
  // The string is built from the returned length of 9, so the check does not depend on a
  // terminator.
  size_t n = pdfobj_escape_str(buf, sizeof buf, (const unsigned char *)"(A\n\\", 4);
  EXPECT_EQ(std::string(buf, n), "\\(A\\012\\\\");
}

TEST(PdfObjWriter, serialises_objects_compactly) {
  TempDir dir;
  struct Case {
    std::function<pdf_obj *()> make;
    // The exact body expected in the file. Strings show a choice of form: with two of three bytes
    // unprintable the hexadecimal form is written, with one of three the literal form with an
    // octal escape.
    const char *text;
  } cases[] = {
      {[] { return pdf_new_name("A B"); }, "/A#20B"},
      {[] { return pdf_new_name("#1"); }, "/#231"},
      {[] { return pdf_new_string("\x01\x02z", 3); }, "<0102"
                                                      "7a>"},
      {[] { return pdf_new_string("a\x01z", 3); }, "(a\\001z)"},
      {[] { return pdf_new_string("", 0); }, "()"},
      {[] { return pdf_new_number(1.0 / 3); }, ".33333333"},
      {[] {
         pdf_obj *a = pdf_new_array();
         for (double v : {0.0, 0.0, 612.0, 792.0})
           pdf_add_array(a, pdf_new_number(v));
         return a;
       },
       "[0 0 612 792]"},
      {[] {
         // A blank appears only where two tokens would run together. Names and strings bring their
         // own delimiters, so the single blank stands between true and null.
         pdf_obj *a = pdf_new_array();
         pdf_add_array(a, pdf_new_name("PDF"));
         pdf_add_array(a, pdf_new_name("Text"));
         pdf_add_array(a, pdf_new_string("s", 1));
         pdf_add_array(a, pdf_new_boolean(1));
         pdf_add_array(a, pdf_new_null());
         return a;
       },
       "[/PDF/Text(s)true null]"},
      {[] {
         pdf_obj *d = pdf_new_dict();
         pdf_add_dict(d, pdf_new_name("Type"), pdf_new_name("X"));
         pdf_add_dict(d, pdf_new_name("N"), pdf_new_number(2));
         pdf_add_dict(d, pdf_new_name("A"), pdf_new_array());
         // A null pointer is accepted as a value and is written as the null object.
         pdf_add_dict(d, pdf_new_name("Z"), nullptr);
         return d;
       },
       "<</Type/X/N 2/A[]/Z null>>"},
  };
  WriterOptions opt;
  opt.minor = 4; // objects written directly, readable in the file
  RunResult run = write_document(dir, opt, [&](pdf_obj *catalog, pdf_obj *) {
    pdf_obj *holder = pdf_new_array();
    for (const Case &c : cases) {
      pdf_obj *o = c.make();
      // Taking a reference makes the object an indirect one with its own number. Added directly,
      // it would be written inside the holder array and the search for its "0 obj" line would
      // fail.
      pdf_add_array(holder, pdf_ref_obj(o));
      pdf_release_obj(o);
    }
    pdf_add_dict(catalog, pdf_new_name("Extra"), holder);
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  std::string pdf = read_text(dir.path() / "out.pdf");
  // The searched text starts after the object number, so the test does not depend on how objects
  // are numbered.
  for (const Case &c : cases)
    EXPECT_NE(pdf.find(std::string(" 0 obj\n") + c.text + "\nendobj"), std::string::npos) << c.text;
  int rc;
  std::string out = qpdf("--check", dir.path() / "out.pdf", &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST(PdfObjWriter, classic_cross_reference_table) {
  TempDir dir;
  WriterOptions opt;
  opt.minor = 4;
  TestIo log;
  RunResult run = write_document(
      dir, opt,
      [](pdf_obj *catalog, pdf_obj *) {
        // Gives the trailer an /Info entry to show; write_document sets none itself.
        pdf_obj *info = pdf_new_dict();
        pdf_add_dict(info, pdf_new_name("Producer"), pdf_new_string("test", 4));
        pdf_set_info(info);
        pdf_release_obj(info);
      },
      &log);
  ASSERT_FALSE(run.aborted) << run.abort_message;
  std::string pdf = read_text(dir.path() / "out.pdf");
  // A reverse search limited to position 0 is a test for the start of the file.
  EXPECT_EQ(pdf.rfind("%PDF-1.4\n", 0), 0u);
  auto xref = pdf.find("\nxref\n0 ");
  ASSERT_NE(xref, std::string::npos);
  // The matched text up to "xref" and its newline is six characters, so this search starts on the
  // line with the entry count, and the position after that line's end is entry 0.
  auto first = pdf.find('\n', xref + 6) + 1;
  // Entry 0 is the head of the free list: ten digits, blank, five digits, blank, the letter f, and
  // a two-byte line end of blank and newline, 20 bytes in all.
  EXPECT_EQ(pdf.substr(first, 20), "0000000000 65535 f \n");
  auto trailer = pdf.find("trailer\n", first);
  ASSERT_NE(trailer, std::string::npos);
  EXPECT_EQ((trailer - first) % 20, 0u); // every entry line is 20 bytes
  // Searching from the trailer on keeps equal keys in earlier objects from counting.
  for (const char *key : {"/ID", "/Root", "/Info", "/Size"})
    EXPECT_NE(pdf.find(key, trailer), std::string::npos) << key;
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
  EXPECT_NE(log.stdout_text().find("bytes written"), std::string::npos);
  int rc;
  std::string out = qpdf("--check", dir.path() / "out.pdf", &rc);
  EXPECT_EQ(rc, 0) << out;
}

TEST(PdfObjWriter, verbose_runs_tell_what_compression_saved) {
  struct Case {
    int level, verbose;
    // The message needs both a compression level and verbosity; the last two cases each lack one
    // of them.
    bool told;
  } cases[] = {{9, 1, true}, {9, 0, false}, {0, 1, false}};
  for (const Case &c : cases) {
    TempDir dir;
    WriterOptions opt;
    opt.level = c.level;
    opt.verbose = c.verbose;
    TestIo log;
    RunResult run = write_document(dir, opt, nullptr, &log);
    ASSERT_FALSE(run.aborted) << run.abort_message;
    std::string text = log.stdout_text();
    size_t at = text.find("Compression saved ");
    EXPECT_EQ(at != std::string::npos, c.told) << c.level << " " << c.verbose << ": " << text;
    if (at != std::string::npos) {
      // 18 is the length of "Compression saved ", so atol reads the number that follows it.
      EXPECT_GT(atol(text.c_str() + at + 18), 0) << text;
    }
  }
}

TEST(PdfObjWriter, object_streams_fill_up_at_two_hundred) {
  TempDir dir;
  WriterOptions opt;
  opt.level = 9;
  RunResult run = write_document(dir, opt, [](pdf_obj *catalog, pdf_obj *) {
    pdf_obj *list = pdf_new_array();
    // 205 dictionaries overfill one object stream of 200, and with the few page objects they stay
    // well below 400, so exactly two streams are expected.
    for (int i = 0; i < 205; i++) {
      pdf_obj *d = pdf_new_dict();
      pdf_add_dict(d, pdf_new_name("I"), pdf_new_number(i));
      pdf_add_array(list, pdf_ref_obj(d));
      pdf_release_obj(d);
    }
    pdf_add_dict(catalog, pdf_new_name("List"), list);
    // Metadata stays readable even with compression on.
    pdf_obj *meta = pdf_new_stream(STREAM_COMPRESS);
    pdf_add_dict(pdf_stream_dict(meta), pdf_new_name("Type"), pdf_new_name("Metadata"));
    pdf_add_stream(meta, "<x:metadata-marker/>", 20);
    pdf_add_dict(catalog, pdf_new_name("Metadata"), pdf_ref_obj(meta));
    pdf_release_obj(meta);
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  std::string pdf = read_text(dir.path() / "out.pdf");
  // With object streams the cross-reference data is itself a stream, so the classic table must be
  // missing.
  EXPECT_EQ(pdf.find("\nxref\n"), std::string::npos);
  EXPECT_NE(pdf.find("<x:metadata-marker/>"), std::string::npos);
  EXPECT_EQ(pdf.find("marker-in-content"), std::string::npos); // compressed

  // The cross-reference stream's field width fits the start offset.
  size_t startxref = (size_t)atol(pdf.c_str() + pdf.rfind("startxref\n") + 10);
  // One byte holds offsets up to 255, two up to 65535. A start offset of 300, for example, needs
  // two bytes and gives /W[1 2 2].
  int w = startxref < 256 ? 1 : startxref < 65536 ? 2 : 3;
  EXPECT_NE(pdf.find("/W[1 " + std::to_string(w) + " 2]"), std::string::npos);

  int rc;
  std::string out = qpdf("--check", dir.path() / "out.pdf", &rc);
  EXPECT_EQ(rc, 0) << out;
  out = qpdf("--show-xref", dir.path() / "out.pdf", &rc);
  int streams = 0, largest = 0;
  objstm_census(out, &streams, &largest);
  EXPECT_EQ(streams, 2) << out;
  EXPECT_EQ(largest, 200);
}

TEST(PdfObjWriter, unsupported_version_and_level_zero) {
  TempDir dir;
  WriterOptions opt;
  opt.minor = 1;   // 1.1: not supported
  opt.verbose = 1; // where the saving would be told
  TestIo log;
  RunResult run = write_document(dir, opt, nullptr, &log);
  ASSERT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(run.warned("Unsupported PDF version 1.1 ... Ignoring."));
  std::string pdf = read_text(dir.path() / "out.pdf");
  // The rejected version falls back to 1.5 in the header.
  EXPECT_EQ(pdf.rfind("%PDF-1.5\n", 0), 0u);
  // The content stream was made with STREAM_COMPRESS, yet level 0 leaves it without a filter.
  EXPECT_EQ(pdf.find("/FlateDecode"), std::string::npos);
  EXPECT_EQ(log.stdout_text().find("Compression saved"), std::string::npos);
}

TEST(PdfObjWriter, encrypted_output_needs_the_password) {
  struct Case {
    int major, minor, keybits;
    // The revision that qpdf reports. It depends on the version as well as the key length: 40 bits
    // give 2 under PDF 1.5 but 3 under 2.0. 256 bits under 1.6 are answered with a warning and
    // revision 4.
    const char *R;
    const char *warning;
  } cases[] = {
      {1, 5, 40, "R = 2", nullptr},
      {1, 5, 128, "R = 4", nullptr},
      {2, 0, 40, "R = 3", nullptr},
      {2, 0, 128, "R = 4", nullptr},
      {1, 6, 256, "R = 4", "requires PDF version >= 1.7"},
      {2, 0, 256, "R = 6", nullptr},
  };
  for (const Case &c : cases) {
    TempDir dir;
    WriterOptions opt;
    opt.major = c.major;
    opt.minor = c.minor;
    opt.level = 9;
    opt.encrypt = 1;
    opt.keybits = c.keybits;
    opt.upw = "user";
    opt.opw = "owner";
    RunResult run = write_document(dir, opt, [](pdf_obj *catalog, pdf_obj *) {
      pdf_add_dict(catalog, pdf_new_name("Secret"), pdf_new_string("marker-in-string", 16));
    });
    ASSERT_FALSE(run.aborted) << run.abort_message;
    if (c.warning) {
      EXPECT_TRUE(run.warned(c.warning));
    }
    std::filesystem::path file = dir.path() / "out.pdf";
    std::string raw = read_text(file);
    EXPECT_EQ(raw.find("marker-in-string"), std::string::npos);
    int rc;
    std::string out = qpdf("--check --password=user", file, &rc);
    EXPECT_EQ(rc, 0) << c.keybits << "\n" << out;
    out = qpdf("--check --password=owner", file, &rc);
    EXPECT_EQ(rc, 0) << c.keybits << "\n" << out;
    // The user password is not empty, so opening the file without one has to fail.
    out = qpdf("--check", file, &rc);
    EXPECT_NE(rc, 0) << c.keybits << "\n" << out;
    out = qpdf("--show-encryption --password=user", file, &rc);
    EXPECT_NE(out.find(c.R), std::string::npos) << out;
    std::string decrypted;
    // Writes a decrypted copy to standard output, with streams expanded and object streams taken
    // apart, so that both markers can be found as plain text.
    run_command("qpdf --password=user --decrypt --qdf --object-streams=disable '" + file.string() +
                    "' -",
                &decrypted);
    EXPECT_NE(decrypted.find("marker-in-string"), std::string::npos) << c.keybits;
    EXPECT_NE(decrypted.find("marker-in-content"), std::string::npos) << c.keybits;
  }
}

TEST(PdfObjWriter, encrypted_output_is_reproducible_with_source_date_epoch) {
  test_support::EnvGuard env;
  // Fixes the time the writer sees. With the same ID, password and options, both rounds must then
  // give identical bytes.
  env.set("SOURCE_DATE_EPOCH", "1700000000");
  std::string first;
  for (int i = 0; i < 2; i++) {
    TempDir dir;
    WriterOptions opt;
    opt.major = 2;
    opt.minor = 0;
    opt.level = 9;
    opt.encrypt = 1;
    opt.keybits = 256;
    opt.upw = "u";
    RunResult run = write_document(dir, opt);
    ASSERT_FALSE(run.aborted) << run.abort_message;
    std::string pdf = read_text(dir.path() / "out.pdf");
    // The first file's bytes are kept in memory, because its directory lives only for one round.
    // Comparing inside EXPECT_TRUE keeps binary data out of a failure message.
    if (i == 0)
      first = pdf;
    else
      EXPECT_TRUE(first == pdf);
  }
}
