// The input-PDF reader on small files built byte by byte (classic tables,
// incremental updates, cross-reference and object streams, broken and
// hostile files), importing into a real output that qpdf must accept, and
// the page lookup with inheritance, boxes and rotation.
#include <cstring>
#include <zlib.h>

#include "pdfobj_harness.hpp"

using namespace pdfobj_test;

namespace {

struct OpenResultInfo {
  bool opened = false;
  int version = 0;
  RunResult run;
};

// Serves the text as in.pdf to a freshly reset engine and closes it again before returning. The
// pdf_file pointer does not outlive the run; only plain values and the recorded messages leave it.
OpenResultInfo try_open(const std::string &pdf) {
  TestIo io;
  io.files["in.pdf"] = to_bytes(pdf);
  OpenResultInfo info;
  info.run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    pdf_files_init();
    pdf_file *pf = open_input("in.pdf");
    info.opened = pf != nullptr;
    if (pf)
      info.version = pdf_file_get_version(pf);
    pdf_files_close();
  });
  return info;
}

std::string deflate(const std::string &in) {
  // n goes in as the capacity and comes back as the compressed length. compressBound gives the
  // worst case for this input size, so the buffer is large enough at any level, and the resize
  // below cuts off the unused tail.
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress2((Bytef *)out.data(), &n, (const Bytef *)in.data(), in.size(), 9);
  out.resize(n);
  return out;
}

// A PDF 1.5 file whose objects 2 and 3 live in an object stream (object 4)
// and whose cross-reference information is a stream (object 5).
std::string objstm_pdf() {
  std::string pdf = "%PDF-1.5\n";
  size_t off1 = pdf.size();
  pdf += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  std::string o2 = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  std::string o3 = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> >>";
  // The header pairs each object number with its offset from /First. Object 2 starts at 0; object
  // 3 follows its 41 bytes and one line feed, so it starts at 42. The header is then "2 0 3 42 ",
  // 9 bytes long, and /First is 9.
  std::string header = "2 0 3 " + std::to_string(o2.size() + 1) + " ";
  std::string body = header + o2 + "\n" + o3;
  size_t off4 = pdf.size();
  pdf += "4 0 obj\n<< /Type /ObjStm /N 2 /First " + std::to_string(header.size()) + " /Length " +
         std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream\nendobj\n";
  size_t off5 = pdf.size();
  std::string xref;
  // One entry is 4 bytes, as /W [1 2 1] says: type, a big-endian 16-bit field and one last byte.
  // Object 1 starts at 9, right after the header line, and becomes 01 00 09 00. File offsets must
  // stay below 65536 to fit.
  auto entry = [&](int t, uint32_t f2, int f3) {
    xref += (char)t;
    xref += (char)(f2 >> 8);
    xref += (char)(f2 & 0xff);
    xref += (char)f3;
  };
  // Entries go in object number order, 0 to 5, to match /Size 6. Type 1 carries a file offset;
  // type 2 carries the object stream's number, 4, and the index within it, 0 or 1.
  entry(0, 0, 0);
  entry(1, (uint32_t)off1, 0);
  entry(2, 4, 0);
  entry(2, 4, 1);
  entry(1, (uint32_t)off4, 0);
  // The cross-reference stream lists itself, which works because off5 was taken before the object
  // was appended.
  entry(1, (uint32_t)off5, 0);
  std::string z = deflate(xref);
  // /Length counts the compressed bytes, so the data has to be deflated before the dictionary is
  // written.
  pdf += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 2 1] /Root 1 0 R /Filter /FlateDecode /Length " +
         std::to_string(z.size()) + " >>\nstream\n" + z + "\nendstream\nendobj\n";
  // startxref points at object 5 itself, as there is no xref keyword in such a file.
  pdf += "startxref\n" + std::to_string(off5) + "\n%%EOF\n";
  return pdf;
}

} // namespace

TEST(PdfObjReader, finds_startxref_near_the_end) {
  std::string base = one_page_pdf();
  EXPECT_TRUE(try_open(base).opened);
  // Without the final line end; with CR LF line ends.
  EXPECT_TRUE(try_open(base.substr(0, base.size() - 1)).opened);
  // Six blank lines after %%EOF keep startxref within reach; seven do not.
  EXPECT_TRUE(try_open(base + std::string(6, '\n')).opened);
  // Together with the six-line case above this fixes the exact limit of the backward search, so
  // changing how much of the tail is read shows up here.
  OpenResultInfo far = try_open(base + std::string(7, '\n'));
  EXPECT_FALSE(far.opened);
  EXPECT_TRUE(far.run.warned("Error while parsing PDF file."));
  EXPECT_EQ(try_open(base).version, 14);
}

TEST(PdfObjReader, rejects_broken_cross_reference_tables) {
  std::string good = one_page_pdf();
  // startxref also ends in these letters, but it comes later in the file, so the first match is
  // the table.
  auto xref = good.find("xref\n");
  // An entry is ten offset digits, a space, five generation digits, then " n". Going back 16 from
  // the space before n reaches the first offset digit. The search skips the free entry of object
  // 0, which has f instead.
  auto first_n = good.find(" n \n", xref) - 16; // offset field of object 1
  // Each text is the good file with one defect. The in-use offsets tried are 2, which lies inside
  // the header line, and the file size, one past the last byte. The short offset loses two of its
  // ten digits. /Encrypt is refused even though no object 9 exists, and an empty file shows up as
  // version 0.-1.
  struct Case {
    std::string pdf;
    const char *warning;
  } cases[] = {
      {good.substr(0, first_n) + "0000000002" + good.substr(first_n + 10),
       "Invalid xref table entry [1]. PDF file is corrupt..."},
      {good.substr(0, first_n) + std::string(10 - std::to_string(good.size()).size(), '0') +
           std::to_string(good.size()) + good.substr(first_n + 10),
       "Invalid xref table entry [1]"},
      {good.substr(0, first_n) + "00000009" + good.substr(first_n + 8 + 2),
       "Offset must be a 10 digits number. (xref)"},
      {good.substr(0, xref) + "xref junk\n" + good.substr(xref + 5),
       "Garbage after \"xref\" keyword found."},
      {good.substr(0, good.find("trailer")) +
           "trailer\n<< /Size 5 /Root 1 0 R /Encrypt 9 0 R >>\n" +
           good.substr(good.find("startxref")),
       "PDF document is encrypted."},
      {good.substr(0, good.rfind("startxref")) + "startxref\n0\n%%EOF\n",
       "Error while parsing PDF file."},
      {"%PDF-1.4\ngarbage", "Error while parsing PDF file."},
      {"", "Unrecognized PDF version specified for input PDF file: 0.-1"},
  };
  for (const Case &c : cases) {
    OpenResultInfo info = try_open(c.pdf);
    EXPECT_FALSE(info.opened) << c.warning;
    EXPECT_TRUE(info.run.warned(c.warning)) << c.warning;
    // A damaged table is a reason to refuse the file with a warning; it must not stop the whole
    // run.
    EXPECT_FALSE(info.run.aborted) << info.run.abort_message;
  }
  // Free entries may carry any offset.
  std::string free_any = good;
  // The same offset 2 that is refused for object 1 above is accepted here, since the entry is
  // marked f and its offset is not used to find an object.
  auto f = free_any.find("0000000000 65535 f");
  free_any.replace(f, 10, "0000000002");
  EXPECT_TRUE(try_open(free_any).opened);
}

TEST(PdfObjReader, catalog_version_and_newer_files) {
  PdfBuilder b("%PDF-1.6\n");
  b.object(1, "<< /Type /Catalog /Pages 2 0 R /Version /1.7 >>");
  b.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.finish("/Root 1 0 R");
  OpenResultInfo info = try_open(b.text());
  EXPECT_TRUE(info.opened);
  // The catalog's /Version wins over the header's 1.6. The warning still names 1.6, and being
  // newer than the output setting does not keep the file from opening.
  EXPECT_EQ(info.version, 17);
  EXPECT_TRUE(info.run.warned(
      "Trying to include PDF file with version (1.6), which is newer than current output PDF "
      "setting (1.5)."));

  PdfBuilder bad;
  // A name that is not of the form digit, point, digit makes the catalog unusable, so the file is
  // refused instead of falling back to the header's version.
  bad.object(1, "<< /Type /Catalog /Pages 2 0 R /Version /PDF-2 >>");
  bad.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  bad.finish("/Root 1 0 R");
  info = try_open(bad.text());
  EXPECT_FALSE(info.opened);
  EXPECT_TRUE(info.run.warned("Illegal Version entry in document catalog. Broken PDF file?"));
}

TEST(PdfObjReader, incremental_updates_and_object_reading) {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  b.object(3, "(old)");
  b.object(4, "(kept)");
  // finish returns the offset of the table it wrote; the update needs it for /Prev.
  size_t first_xref = b.finish("/Root 1 0 R");
  b.forget_offsets();
  b.object(3, "(new)");
  // The update's table covers only object 3.
  std::string upd = b.text();
  // Taken before the table is appended, so it is the offset of the new xref keyword that the last
  // startxref must give.
  size_t xref2 = upd.size();
  char line[64];
  // rfind picks the second copy of object 3, the one appended after the first %%EOF. The format
  // gives the fixed 20-byte entry: ten digits, five digits, the letter and a two-byte line end.
  snprintf(line, sizeof line, "%010zu 00000 n \n", upd.rfind("3 0 obj"));
  // "3 1" starts a subsection at object 3 with one entry. Object 4 can be found only by following
  // /Prev to the first table, while object 3 must come from the newer one.
  upd += "xref\n3 1\n" + std::string(line) + "trailer\n<< /Size 5 /Root 1 0 R /Prev " +
         std::to_string(first_xref) + " >>\nstartxref\n" + std::to_string(xref2) + "\n%%EOF\n";

  TestIo io;
  io.files["in.pdf"] = to_bytes(upd);
  std::string s3, s4;
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    pdf_files_init();
    pdf_file *pf = open_input("in.pdf");
    ASSERT_NE(pf, nullptr);
    pdf_obj *o3 = pdf_get_object(pf, 3, 0);
    pdf_obj *o4 = pdf_get_object(pf, 4, 0);
    s3.assign((char *)pdf_string_value(o3), pdf_string_length(o3));
    s4.assign((char *)pdf_string_value(o4), pdf_string_length(o4));
    // Cached: the same object comes back.
    pdf_obj *again = pdf_get_object(pf, 3, 0);
    EXPECT_EQ(again, o3);
    // o3 and again are the same pointer, yet each pdf_get_object call gave a reference of its own,
    // so it is released twice.
    for (pdf_obj *o : {o3, o4, again})
      pdf_release_obj(o);
    // Object 0 is the free entry, 5 is the first number past the table and 9 lies well beyond it.
    // Each gives a null object rather than a null pointer, and one warning, which makes the three
    // counted below.
    for (uint32_t bad : {0u, 9u, 5u}) {
      pdf_obj *n = pdf_get_object(pf, bad, 0);
      EXPECT_EQ(pdf_obj_typeof(n), PDF_NULL);
      pdf_release_obj(n);
    }
    // Opening the same name again reads nothing and gives the same file.
    EXPECT_EQ(open_input("in.pdf"), pf);
    pdf_files_close();
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(s3, "new");
  EXPECT_EQ(s4, "kept");
  EXPECT_EQ(run.count_warnings("Trying to read nonexistent or deleted object"), 3);
}

TEST(PdfObjReader, object_streams_and_cross_reference_streams) {
  TestIo io;
  io.files["in.pdf"] = to_bytes(objstm_pdf());
  int count = -1;
  double width = 0;
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    pdf_files_init();
    pdf_file *pf = open_input("in.pdf");
    ASSERT_NE(pf, nullptr);
    // The count comes from object 2 and the page box from object 3. Both exist only inside the
    // object stream, so right values prove that type 2 entries were followed.
    count = pdf_doc_get_page_count(pf);
    pdf_rect box;
    pdf_tmatrix m;
    pdf_obj *page = pdf_doc_get_page(pf, 1, 0, &box, &m, nullptr);
    width = box.urx - box.llx;
    pdf_release_obj(page);
    pdf_files_close();
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(width, 200);
}

TEST(PdfObjReader, our_own_output_reads_back) {
  // A file written by the writer (object streams, compressed cross-reference
  // stream) is opened by the reader and its objects come back.
  TempDir dir;
  TestIo io;
  io.outdir = dir.path();
  const unsigned char id[16] = {0};
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    pdf_out_init("w.pdf", id, id, 1, 5, 9, 0, 1, 1);
    pdf_obj *catalog = pdf_new_dict();
    // The catalog is registered while still empty and filled afterwards; its entries have to be
    // complete before the release further down.
    pdf_set_root(catalog);
    pdf_obj *pages = pdf_new_dict();
    pdf_add_dict(catalog, pdf_new_name("Type"), pdf_new_name("Catalog"));
    pdf_add_dict(catalog, pdf_new_name("Pages"), pdf_ref_obj(pages));
    pdf_add_dict(pages, pdf_new_name("Type"), pdf_new_name("Pages"));
    pdf_add_dict(pages, pdf_new_name("Count"), pdf_new_number(0));
    pdf_add_dict(pages, pdf_new_name("Kids"), pdf_new_array());
    pdf_obj *list = pdf_new_array();
    for (int i = 0; i < 450; i++) {
      pdf_obj *s = pdf_new_string("item", 4);
      // The array gets a reference to the string, which makes each string an indirect object of
      // its own. Releasing s afterwards ends our hold on it.
      pdf_add_array(list, pdf_ref_obj(s));
      pdf_release_obj(s);
    }
    // The dictionary takes over the array itself, so list is not released here, unlike pages, of
    // which only a reference was stored.
    pdf_add_dict(catalog, pdf_new_name("List"), list);
    pdf_release_obj(pages);
    pdf_release_obj(catalog);
    pdf_out_flush();
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  io.files["w.pdf"] = read_file(dir.path() / "w.pdf");
  int items = 0;
  run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    pdf_files_init();
    pdf_file *pf = open_input("w.pdf");
    ASSERT_NE(pf, nullptr);
    pdf_obj *list = pdf_deref_obj(pdf_lookup_dict(pdf_file_get_catalog(pf), "List"));
    // Each element is a reference that sends the reader back to the cross-reference data, so 450
    // hits mean every string was found under its own number.
    for (unsigned i = 0; i < pdf_array_length(list); i++) {
      pdf_obj *s = pdf_deref_obj(pdf_get_array(list, (int)i));
      if (pdf_obj_typeof(s) == PDF_STRING && pdf_string_length(s) == 4)
        items++;
      pdf_release_obj(s);
    }
    pdf_release_obj(list);
    pdf_files_close();
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(items, 450);
}

TEST(PdfObjReader, import_copies_graphs_and_ends_cycles) {
  // Page resources that refer back to the page: the copy terminates and the
  // cycle becomes references to one output object; the output is valid.
  PdfBuilder b;
  // There are three cycles: pages and page through /Parent, page and resources through /Back, and
  // object 4 pointing to itself through /Self. The number and the stream check that other kinds of
  // object are copied on the way.
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources 4 0 R >>");
  b.object(4, "<< /Back 3 0 R /Self 4 0 R /Num 5 0 R /Img 6 0 R >>");
  b.object(5, "42");
  b.object(6, "<< /Length 3 >>\nstream\nxyz\nendstream");
  b.finish("/Root 1 0 R");
  TempDir dir;
  TestIo io;
  io.outdir = dir.path();
  io.files["in.pdf"] = b.bytes();
  const unsigned char id[16] = {0};
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    pdf_files_init();
    pdf_out_init("out.pdf", id, id, 1, 4, 0, 0, 0, 1);
    pdf_file *pf = open_input("in.pdf");
    ASSERT_NE(pf, nullptr);
    pdf_obj *ref = pdf_new_indirect(pf, 2, 0); // the page tree
    // Importing the page tree's root pulls in everything reachable from it. The result is a
    // reference in the output file, which the catalog takes over below, so it is not released
    // here.
    pdf_obj *pages_ref = pdf_import_object(ref);
    pdf_release_obj(ref);
    pdf_obj *catalog = pdf_new_dict();
    pdf_add_dict(catalog, pdf_new_name("Type"), pdf_new_name("Catalog"));
    pdf_add_dict(catalog, pdf_new_name("Pages"), pages_ref);
    pdf_set_root(catalog);
    pdf_release_obj(catalog);
    pdf_files_close(); // written objects still pending go out now
    pdf_out_flush();
  });
  ASSERT_FALSE(run.aborted) << run.abort_message;
  std::string out;
  // Needs qpdf on the command path. It also exits with a nonzero status for mere warnings, so the
  // output has to be free of those too.
  EXPECT_EQ(run_command("qpdf --check '" + (dir.path() / "out.pdf").string() + "'", &out), 0)
      << out;
  std::string pdf = read_text(dir.path() / "out.pdf");
  // Both searches look for plain bytes, so they depend on the output being written uncompressed
  // with the pdf_out_init arguments above.
  EXPECT_NE(pdf.find("\n42\nendobj"), std::string::npos);
  EXPECT_NE(pdf.find("xyz"), std::string::npos);
}

TEST(PdfObjReader, hostile_files_end_cleanly) {
  // message is looked for in the abort message when fatal is set, otherwise among the warnings. In
  // the subsection case startxref 29 is exact: 9 bytes of header, then 8, 5 and 7 for the lines of
  // object 1.
  struct Case {
    std::string pdf;
    bool fatal;
    const char *message;
  } cases[] = {
      // A reference chain longer than the reader follows.
      {[] {
         PdfBuilder b;
         b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
         // Objects 2 to 39 hold nothing but a reference to the next number, 38 steps before the
         // dictionary in object 40. The chain does end, so it is the limit on steps that stops the
         // reader, not a repeated object.
         for (int i = 2; i < 40; i++)
           b.object(i, std::to_string(i + 1) + " 0 R");
         b.object(40, "<< /Type /Pages /Kids [] /Count 0 >>");
         b.finish("/Root 1 0 R");
         return b.text();
       }(),
       true, "Loop in object hierarchy detected. Broken PDF file?"},
      // A stream whose Length refers to itself.
      {[] {
         PdfBuilder b;
         b.object(1, "<< /Type /Catalog /Pages 3 0 R >>");
         // The stream's length is needed to read object 3, and finding the length means reading
         // object 3 again.
         b.object(3, "<< /Length 3 0 R >>\nstream\nabc\nendstream");
         b.finish("/Root 1 0 R");
         return b.text();
       }(),
       true, "pdf_link_obj(): passed invalid object."},
      // A huge subsection count.
      {"%PDF-1.4\n1 0 obj\n<<>>\nendobj\nxref\n0 99999999\n0000000000 65535 f \ntrailer\n<<>>\n"
       "startxref\n29\n%%EOF\n",
       false, "Too many objects in cross-reference table."},
      // A cross-reference stream whose subsections run past its data.
      {[] {
         std::string pdf = "%PDF-1.5\n";
         size_t off = pdf.size();
         // The widths 1, 4 and 2 make 7 bytes per entry and the data holds just one, while /Size
         // 100 asks for 700 bytes.
         pdf += "1 0 obj\n<< /Type /XRef /Size 100 /W [1 4 2] /Length 7 >>\nstream\n";
         // The explicit length keeps the zero bytes, at which a plain C string would end.
         pdf += std::string("\x01\x00\x00\x00\x09\x00\x00", 7);
         pdf += "\nendstream\nendobj\n";
         pdf += "startxref\n" + std::to_string(off) + "\n%%EOF\n";
         return pdf;
       }(),
       false, "Cannot parse cross-reference stream."},
  };
  for (const Case &c : cases) {
    TestIo io;
    io.files["in.pdf"] = to_bytes(c.pdf);
    RunResult run = run_engine_aborting(io, [&] {
      pdf_obj_reset_global_state();
      pdf_files_init();
      pdf_file *pf = open_input("in.pdf");
      if (pf) {
        // /Pages is followed explicitly so that the reference chain and the self-referring stream
        // are really read.
        pdf_obj *pages = pdf_deref_obj(pdf_lookup_dict(pdf_file_get_catalog(pf), "Pages"));
        pdf_release_obj(pages);
      }
    });
    EXPECT_EQ(run.aborted, c.fatal) << c.message;
    if (c.fatal)
      EXPECT_NE(run.abort_message.find(c.message), std::string::npos) << run.abort_message;
    else
      EXPECT_TRUE(run.warned(c.message)) << c.message;
    // An abort leaves the lambda early, so closing takes a run of its own. Every case uses the
    // name in.pdf, and a file left open under that name would be handed to the next case.
    run_engine(io, [] { pdf_files_close(); });
  }
}

TEST(PdfObjPages, boxes_rotation_and_inheritance) {
  // page_extra goes into the page's dictionary and pages_extra into its parent's. Option 3 asks
  // for the ArtBox; without one, the crop box [-5 10 150 60] is cut to the media box and gives [0
  // 10 100 60]. A rotation that is no multiple of 90 but an integer only warns, while 90.5 refuses
  // the page. Page numbers start at 1.
  struct Case {
    std::string page_extra, pages_extra;
    int page_no, option;
    pdf_rect box;
    // The matrix moves the turned page back to the origin, while box stays unrotated. For -90, x'
    // = 200 - y and y' = x, so the corner (100, 200) goes to (0, 100). 450 counts as 90: x' = y
    // and y' = 100 - x.
    pdf_tmatrix m;
    const char *warning;
    bool ok;
  } cases[] = {
      {"/MediaBox [0 0 100 200]", "", 1, 0, {0, 0, 100, 200}, {1, 0, 0, 1, 0, 0}, nullptr, true},
      // Inherited crop box; the page's own media box wins over the parent's.
      {"/MediaBox [0 0 100 200]",
       "/MediaBox [0 0 1 1] /CropBox [10 10 50 60]",
       1,
       0,
       {10, 10, 50, 60},
       {1, 0, 0, 1, 0, 0},
       nullptr,
       true},
      // ArtBox missing: the crop box, clipped to the media box.
      {"/MediaBox [0 0 100 200] /CropBox [-5 10 150 60]",
       "",
       1,
       3,
       {0, 10, 100, 60},
       {1, 0, 0, 1, 0, 0},
       nullptr,
       true},
      {"/MediaBox [0 0 100 200] /Rotate -90",
       "",
       1,
       0,
       {0, 0, 100, 200},
       {0, 1, -1, 0, 200, 0},
       nullptr,
       true},
      {"/MediaBox [0 0 100 200] /Rotate 450",
       "",
       1,
       0,
       {0, 0, 100, 200},
       {0, -1, 1, 0, 0, 100},
       nullptr,
       true},
      {"/MediaBox [0 0 100 200] /Rotate 180",
       "",
       1,
       0,
       {0, 0, 100, 200},
       {-1, 0, 0, -1, 100, 200},
       nullptr,
       true},
      {"/MediaBox [0 0 100 200] /Rotate 45",
       "",
       1,
       0,
       {0, 0, 100, 200},
       {1, 0, 0, 1, 0, 0},
       "Invalid value specified for /Rotate",
       true},
      {"/MediaBox [0 0 100 200] /Rotate 90.5",
       "",
       1,
       0,
       {},
       {},
       "Error found in including PDF image.",
       false},
      {"/MediaBox [0 0 100]", "", 1, 0, {}, {}, "Error found in including PDF image.", false},
      {"", "", 1, 0, {}, {}, "MediaBox not found in included PDF...", false},
      {"/MediaBox [0 0 100 200]", "", 2, 0, {}, {}, "Page 2 does not exist.", false},
      {"/MediaBox [0 0 100 200]", "", 0, 0, {}, {}, "Page 0 does not exist.", false},
  };
  for (const Case &c : cases) {
    TestIo io;
    io.files["in.pdf"] = to_bytes(one_page_pdf(c.page_extra, c.pages_extra));
    pdf_rect box{};
    pdf_tmatrix m{};
    bool ok = false;
    bool got_resources = false;
    RunResult run = run_engine(io, [&] {
      pdf_obj_reset_global_state();
      pdf_files_init();
      pdf_file *pf = open_input("in.pdf");
      ASSERT_NE(pf, nullptr);
      pdf_obj *res = nullptr;
      pdf_obj *page = pdf_doc_get_page(pf, c.page_no, c.option, &box, &m, &res);
      ok = page != nullptr;
      got_resources = pdf_obj_typeof(res) == PDF_DICT;
      pdf_release_obj(res);
      pdf_release_obj(page);
      pdf_files_close();
    });
    std::string what = c.page_extra + " | " + c.pages_extra;
    EXPECT_FALSE(run.aborted) << run.abort_message;
    EXPECT_EQ(ok, c.ok) << what;
    // Checked before refused pages are skipped, because a warning may come with a page that is
    // still usable, as for /Rotate 45.
    if (c.warning) {
      EXPECT_TRUE(run.warned(c.warning)) << what;
    }
    // A refused page has no box or matrix to compare.
    if (!c.ok)
      continue;
    EXPECT_TRUE(got_resources);
    EXPECT_EQ(box.llx, c.box.llx) << what;
    EXPECT_EQ(box.lly, c.box.lly) << what;
    EXPECT_EQ(box.urx, c.box.urx) << what;
    EXPECT_EQ(box.ury, c.box.ury) << what;
    double got[6] = {m.a, m.b, m.c, m.d, m.e, m.f};
    double want[6] = {c.m.a, c.m.b, c.m.c, c.m.d, c.m.e, c.m.f};
    for (int i = 0; i < 6; i++)
      EXPECT_EQ(got[i], want[i]) << what << " entry " << i;
  }
}

TEST(PdfObjPages, deep_page_trees_are_refused) {
  // Leaves 30 nodes deep cannot be reached; 29 can.
  for (int depth : {29, 30}) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    int n = 2;
    // For depth 29 objects 2 to 29 are inner nodes and 30 is the page, 29 nodes in all. Depth 30
    // adds one more inner node and passes the limit.
    for (; n < depth + 1; n++)
      b.object(n, "<< /Type /Pages /Kids [" + std::to_string(n + 1) + " 0 R] /Count 1 >>");
    b.object(n, "<< /Type /Page /MediaBox [0 0 5 5] /Resources << >> >>");
    b.finish("/Root 1 0 R");
    TestIo io;
    io.files["in.pdf"] = b.bytes();
    bool ok = false;
    run_engine(io, [&] {
      pdf_obj_reset_global_state();
      pdf_files_init();
      pdf_file *pf = open_input("in.pdf");
      pdf_rect box;
      pdf_tmatrix m;
      pdf_obj *page = pf ? pdf_doc_get_page(pf, 1, 0, &box, &m, nullptr) : nullptr;
      ok = page != nullptr;
      pdf_release_obj(page);
      pdf_files_close();
    });
    EXPECT_EQ(ok, depth == 29) << depth;
  }
}

TEST(PdfObjReader, import_depth_is_bounded) {
  // A linked list of objects longer than the import nesting allows: the
  // import fails with a warning instead of exhausting the stack.
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R /List 3 0 R >>");
  b.object(2, "<< /Type /Pages /Kids [] /Count 0 >>");
  const int n = 1500;
  // Each dictionary points to the next, so copying nests one level per object: 1500 levels from
  // object 3 to 1502, with the null in object 1503 as the end.
  for (int i = 3; i < 3 + n; i++)
    b.object(i, "<< /Next " + std::to_string(i + 1) + " 0 R >>");
  b.object(3 + n, "null");
  b.finish("/Root 1 0 R");
  TestIo io;
  io.files["in.pdf"] = b.bytes();
  bool imported = true;
  RunResult run = run_engine(io, [&] {
    pdf_obj_reset_global_state();
    pdf_files_init();
    pdf_file *pf = open_input("in.pdf");
    ASSERT_NE(pf, nullptr);
    // pdf_lookup_dict returns the stored reference without following it, which is what the import
    // expects. It still belongs to the catalog, so only copy is released.
    pdf_obj *copy = pdf_import_object(pdf_lookup_dict(pdf_file_get_catalog(pf), "List"));
    // The reference comes back, but the list behind it was cut off.
    imported = copy != nullptr;
    pdf_release_obj(copy);
    pdf_files_close();
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(imported);
  EXPECT_TRUE(run.warned("Object hierarchy too deep to import."));
}
