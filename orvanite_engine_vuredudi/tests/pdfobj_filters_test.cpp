// Stream filters and the PDF object text parser: decoders on known data,
// predictor encoders checked by decoding their output, filter chains, and
// the parser's grammar on a table of texts.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <zlib.h>

#include "pdfobj_harness.hpp"
#include "src/pdf/pdfparse.h"
#include "src/pdf/vdd_flate.h"
#include "src/vdd_utils.h"

using namespace pdfobj_test;

namespace {

// Copies by length rather than up to a terminator, so zero bytes in decoded data survive. A stream
// with no data pointer gives an empty string.
std::string stream_bytes(pdf_obj *s) {
  const char *p = (const char *)pdf_stream_dataptr(s);
  return p ? std::string(p, (size_t)pdf_stream_length(s)) : std::string();
}

// compressBound sizes the buffer for the worst case. compress2 then overwrites n with the real
// size, and the resize cuts the unused tail off. Level 9 matters to the cache test, which compares
// these bytes with those of orvanite_flate_compress at the same level.
std::string deflate(const std::string &in) {
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress2((Bytef *)out.data(), &n, (const Bytef *)in.data(), in.size(), 9);
  out.resize(n);
  return out;
}

// Decodes `data` with the filter and parameters (PDF syntax, may be empty);
// none: "<none>".
std::string decode(TestIo &io, const std::string &filter, const std::string &data,
                   const std::string &parms, RunResult *run_out = nullptr, bool may_abort = false) {
  // Declared outside the lambda so that it outlives the run. If the run ends in a fatal error
  // before the assignment, it stays empty.
  std::string result;
  // An aborted run skips the release calls below. The aborting runner therefore turns leak
  // detection off around it in LSan builds.
  auto runner = may_abort ? run_engine_aborting : run_engine;
  RunResult run = runner(io, [&] {
    pdf_obj *src = pdf_new_stream(0);
    pdf_add_stream(src, data.data(), (int)data.size());
    pdf_obj *p = nullptr;
    if (!parms.empty()) {
      const char *c = parms.c_str();
      // The parser moves c forward, hence the separate pointer and the explicit end. With no file
      // passed, parameters cannot hold indirect references.
      p = parse_pdf_object(&c, c + parms.size(), nullptr);
    }
    pdf_obj *out = filter_stream_decode(filter.c_str(), src, p);
    // The marker keeps a refused decode apart from a successful one that yields no bytes.
    result = out ? stream_bytes(out) : "<none>";
    pdf_release_obj(out);
    pdf_release_obj(p);
    pdf_release_obj(src);
  });
  // The caller's record is replaced, not added to, so a RunResult reused across calls holds the
  // warnings of the latest decode only.
  if (run_out)
    *run_out = run;
  return result;
}

} // namespace

TEST(PdfObjFilters, ascii_decoders) {
  // A null warning means that warnings are not checked for that row. In "414>" the odd last digit
  // is padded with zero, giving 0x41 0x40, "A@". In base 85 a short final group of n characters
  // gives n-1 bytes: "9jn" yields "Ma", while a lone "9" yields nothing and is an error. The group
  // s8W-" comes to 4294967296, one more than four bytes can hold.
  struct Case {
    const char *filter, *data, *result, *warning;
  } cases[] = {
      {"ASCIIHexDecode", "48 65 6C 6c 6F>", "Hello", nullptr},
      {"ASCIIHexDecode", "414>", "A@", nullptr},
      {"ASCIIHexDecode", "4%comment\n1>", "A", nullptr},
      {"ASCIIHexDecode", "4G>", "<none>", "Invalid character"},
      {"ASCIIHexDecode", "41", "<none>", "No EOD marker"},
      {"ASCII85Decode", "z~>", "", nullptr}, // four zero bytes, see below
      {"ASCII85Decode", "9jqo^~>", "Man ", nullptr},
      {"ASCII85Decode", "9jqo^ 9jn~>", "Man Ma", nullptr},
      {"ASCII85Decode", "9jqo^", "<none>", "No EOD"},
      {"ASCII85Decode", "  ", "<none>", "No EOD"},
      {"ASCII85Decode", "9~>", "<none>", "Error in reading ASCII85 data."},
      {"ASCII85Decode", "s8W-\"~>", "<none>", "Error in reading ASCII85 data."}, // > 2^32
      {"ASCII85Decode", "9jqo^~x", "<none>", "Error in reading ASCII85 data."},
      {"RunLengthDecode", "x", "<none>", "not supported"},
  };
  TestIo io;
  for (const Case &c : cases) {
    RunResult run;
    std::string got = decode(io, c.filter, c.data, "", &run);
    // The table holds C strings, which end at the first zero byte, so the four zeros that "z"
    // stands for have to be built by length here.
    std::string want = strcmp(c.filter, "ASCII85Decode") == 0 && strcmp(c.data, "z~>") == 0
                           ? std::string(4, '\0')
                           : std::string(c.result);
    EXPECT_EQ(got, want) << c.filter << " " << c.data;
    if (c.warning) {
      EXPECT_TRUE(run.warned(c.warning)) << c.data;
    }
    // Bad filter data must be reported through a null result and a warning; it must not end the
    // converter run.
    EXPECT_FALSE(run.aborted);
  }
}

TEST(PdfObjFilters, flate_with_png_and_tiff_predictors) {
  TestIo io;
  // Two PNG rows (Up) of 4 bytes.
  std::string rows =
      std::string("\x02\x01\x02\x03\x04", 5) + std::string("\x02\x01\x01\x01\x01", 5);
  // Each row is a tag byte and four data bytes. Tag 2 (Up) adds the byte above: the first row has
  // zeros above it and stays 1 2 3 4, and the second adds 1 to each, giving 2 3 4 5.
  EXPECT_EQ(decode(io, "FlateDecode", deflate(rows), "<</Predictor 12/Columns 4>>"),
            std::string("\x01\x02\x03\x04\x02\x03\x04\x05", 8));
  RunResult run;
  std::string sub = std::string("\x01\x01\x02\x03\x04", 5);
  // Tag 1 (Sub) is a valid PNG row type, but it disagrees with the Up predictor that 12 declares,
  // so the whole decode is refused.
  EXPECT_EQ(decode(io, "FlateDecode", deflate(sub), "<</Predictor 12/Columns 4>>", &run), "<none>");
  EXPECT_TRUE(run.warned("Mismatched Predictor type in data stream."));
  // Predictor 15 leaves the choice to each row's tag, so this reaches the check of the tag itself.
  // The explicit length keeps the zero data byte in the string.
  EXPECT_EQ(decode(io, "FlateDecode", deflate(std::string("\x07\x00", 2)),
                   "<</Predictor 15/Columns 1>>", &run),
            "<none>");
  EXPECT_TRUE(run.warned("Unknown PNG predictor type: 7"));
  // A partial last row is dropped; zero-size rows neither loop nor crash.
  EXPECT_EQ(decode(io, "FlateDecode", deflate(rows + "\x02\x01"), "<</Predictor 12/Columns 4>>"),
            std::string("\x01\x02\x03\x04\x02\x03\x04\x05", 8));
  EXPECT_EQ(decode(io, "FlateDecode", deflate(rows), "<</Predictor 12/Columns 0>>"), "<none>");
  EXPECT_EQ(decode(io, "FlateDecode", "not zlib", ""), "<none>");

  // TIFF predictor 2, 8 bits, 3 colours, 2 columns: both rows decoded.
  std::string tiff = std::string("\x0a\x14\x1e\x01\x02\x03", 6);
  // The second pixel is stored as a difference per colour: 0a+01, 14+02 and 1e+03 give 0b 16 21.
  // Prediction restarts on each row, so two equal rows decode to equal output.
  EXPECT_EQ(decode(io, "FlateDecode", deflate(tiff + tiff),
                   "<</Predictor 2/Colors 3/Columns 2/BitsPerComponent 8>>"),
            std::string("\x0a\x14\x1e\x0b\x16\x21", 6) +
                std::string("\x0a\x14\x1e\x0b\x16\x21", 6));

  // A parameter of the wrong type ends the run.
  run = RunResult();
  decode(io, "FlateDecode", deflate(rows), "<</Predictor (x)>>", &run, true);
  EXPECT_TRUE(run.aborted);
  EXPECT_NE(run.abort_message.find("typecheck"), std::string::npos);
}

TEST(PdfObjFilters, predictor_encoders_round_trip) {
  // Each encoder's output, decoded by the matching decoder, gives the input
  // back; PNG chooses Sub for a constant first row and None for zeros.
  struct Case {
    int predictor, bpc, colors, columns;
  } cases[] = {{15, 8, 3, 5}, {15, 16, 1, 4}, {2, 8, 3, 2}, {2, 16, 2, 3},
               {2, 1, 1, 13}, {2, 2, 3, 5},   {2, 4, 1, 7}};
  TestIo io;
  for (const Case &c : cases) {
    // Rows fill whole bytes: 13 columns of one 1-bit colour are 13 bits, and (13 + 7) / 8 gives 2
    // bytes.
    int rowlen = (c.columns * c.colors * c.bpc + 7) / 8;
    int rows = 4;
    std::string raw;
    for (int i = 0; i < rowlen * rows; i++)
      raw += (char)((i * 37 + (i / rowlen) * 11) & 0xff);
    std::string encoded;
    run_engine(io, [&] {
      int32_t len = 0;
      unsigned char *out = c.predictor == 15
                               ? filter_PNG15_apply_filter((unsigned char *)raw.data(), c.columns,
                                                           rows, c.bpc, c.colors, &len)
                               : filter_TIFF2_apply_filter((unsigned char *)raw.data(), c.columns,
                                                           rows, c.bpc, c.colors, &len);
      // A failed ASSERT leaves only the lambda. The run still closes properly, encoded stays
      // empty, and the comparison below fails for the case.
      ASSERT_NE(out, nullptr);
      encoded.assign((char *)out, (size_t)len);
      // The encoder hands over a heap buffer, with its size in len, and the caller frees it.
      free(out);
    });
    char parms[128];
    snprintf(parms, sizeof parms, "<</Predictor %d/Colors %d/BitsPerComponent %d/Columns %d>>",
             c.predictor, c.colors, c.bpc, c.columns);
    std::string back = decode(io, "FlateDecode", deflate(encoded), parms);
    // Pad bits at the end of a row are not data.
    if (c.bpc < 8 && (c.columns * c.colors * c.bpc) % 8) {
      // With 13 bits per row, 5 bits of the last byte are used and the mask is 0xf8. Both sides
      // are masked, so whatever the encoder leaves in the pad bits cannot fail the comparison.
      int used = (c.columns * c.colors * c.bpc) % 8;
      unsigned char mask = (unsigned char)(0xff << (8 - used));
      for (int r = 0; r < rows; r++) {
        raw[(r + 1) * rowlen - 1] = (char)(raw[(r + 1) * rowlen - 1] & mask);
        if ((size_t)((r + 1) * rowlen) <= back.size())
          back[(r + 1) * rowlen - 1] = (char)(back[(r + 1) * rowlen - 1] & mask);
      }
    }
    EXPECT_EQ(back, raw) << c.predictor << "/" << c.bpc << "/" << c.colors;
  }
  // PNG filter choice on the first row.
  run_engine(io, [&] {
    unsigned char same[4] = {9, 9, 9, 9}, zero[4] = {0, 0, 0, 0};
    int32_t len;
    // The first output byte is the row's tag. Sub turns 9 9 9 9 into 9 0 0 0, which is smaller
    // than the unfiltered row; with all zeros no filter gains anything, and None is expected.
    unsigned char *out = filter_PNG15_apply_filter(same, 4, 1, 8, 1, &len);
    EXPECT_EQ(out[0], 1);
    free(out);
    out = filter_PNG15_apply_filter(zero, 4, 1, 8, 1, &len);
    EXPECT_EQ(out[0], 0);
    free(out);
  });
}

TEST(PdfObjFilters, filter_chains_and_uncompress) {
  TestIo io;
  std::string rows = std::string("\x02\x01\x02\x03", 4) + std::string("\x02\x01\x01\x01", 4);
  std::string hexed;
  // The unsigned type matters: a negative char would be widened and printed as eight hex digits,
  // too many for the three-byte buffer.
  for (unsigned char ch : deflate(rows)) {
    char b[3];
    snprintf(b, sizeof b, "%02X", ch);
    hexed += b;
  }
  // The hex decoder refuses data without this end marker.
  hexed += ">";
  std::string got;
  RunResult run = run_engine(io, [&] {
    pdf_obj *src = pdf_new_stream(0);
    pdf_add_stream(src, hexed.data(), (int)hexed.size());
    // Filters apply in the order listed, hex first and then Flate, and parameters pair with them
    // by position, hence the null for the hex filter. Length is wrong on purpose.
    const char *d = "<</Length 99/Filter [/ASCIIHexDecode /FlateDecode] "
                    "/DecodeParms [null <</Predictor 12/Columns 3>>]>>";
    pdf_obj *dict = parse_pdf_object(&d, d + strlen(d), nullptr);
    pdf_merge_dict(pdf_stream_dict(src), dict);
    pdf_release_obj(dict);
    pdf_obj *plain = pdf_stream_uncompress(src);
    got = stream_bytes(plain);
    // The old Length described the filtered data, so the uncompressed stream must not carry it.
    EXPECT_EQ(pdf_lookup_dict(pdf_stream_dict(plain), "Length"), nullptr);
    pdf_release_obj(plain);

    // Mismatched parameter array: the chain fails and leaves dst alone.
    pdf_obj *dst = pdf_new_stream(0);
    // Replaces the two-entry array with an empty one while Filter still names two filters.
    pdf_add_dict(pdf_stream_dict(src), pdf_new_name("DecodeParms"), pdf_new_array());
    EXPECT_EQ(pdf_concat_stream(dst, src), -1);
    EXPECT_EQ(pdf_stream_length(dst), 0);
    pdf_release_obj(dst);
    pdf_release_obj(src);
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_EQ(got, std::string("\x01\x02\x03\x02\x03\x04", 6));
  EXPECT_TRUE(run.warned("Invalid DecodeParam object found."));
}

// A converter's forked copies share the compressed streams: a copy finds
// what an earlier copy compressed, with the very bytes zlib makes, and a
// stream larger than the room left is compressed all the same, not kept.
TEST(PdfObjFilters, flate_cache_is_shared_with_forked_copies) {
  // The room is the one every test of this process asks for: the first
  // request makes it.
  ASSERT_EQ(vdd_share_results(1 << 20), 0);
  auto compress = [](const std::string &in) {
    // n goes in as the room available and comes back as the bytes written.
    std::string out(in.size() + in.size() / 1000 + 14, '\0');
    size_t n = out.size();
    if (orvanite_flate_compress((unsigned char *)out.data(), &n, (const unsigned char *)in.data(),
                                in.size(), 9) < 0)
      return std::string("<error>");
    out.resize(n);
    return out;
  };
  std::string text;
  for (int i = 0; i < 2000; i++)
    text += "BT /F1 10 Tf (line " + std::to_string(i) + ") Tj ET\n";
  // Same length as text with one letter changed, so a match on length alone would return the wrong
  // bytes.
  std::string other = text;
  other[100] = 'X';
  // Two mebibytes of pseudo-random bytes hardly compress, so the result cannot fit the one
  // mebibyte of shared room. The fixed seed makes each run identical.
  std::string noise(2 << 20, '\0');
  uint32_t x = 1;
  for (char &c : noise) {
    x = x * 1664525u + 1013904223u;
    c = (char)(x >> 24);
  }

  // Other tests in this process may already have filled part of the room, so growth is measured
  // instead of an absolute size.
  size_t before = vdd_shared_results_used();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, because a test failure recorded in its own memory
  // would never reach the parent. _exit also skips the exit handlers inherited from the test
  // program.
  if (pid == 0)
    _exit(compress(text) == deflate(text) ? 0 : 1);
  int status = 0;
  // Waiting first ensures that the child has finished storing before the parent reads the usage.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  size_t kept = vdd_shared_results_used();
  EXPECT_GT(kept, before);
  EXPECT_EQ(compress(text), deflate(text));
  EXPECT_EQ(vdd_shared_results_used(), kept) << "found, not compressed and kept again";
  EXPECT_EQ(compress(other), deflate(other));
  EXPECT_GT(vdd_shared_results_used(), kept) << "one byte apart is another stream";
  size_t full = vdd_shared_results_used();
  EXPECT_EQ(compress(noise), deflate(noise));
  EXPECT_EQ(vdd_shared_results_used(), full);
}

TEST(PdfObjParser, parses_pdf_syntax) {
  // The prefix in written names the object's type, so the empty string "<>" gives "str:" and
  // differs from a failure, which gives nothing. An octal escape takes at most three digits: \1012
  // is "A" followed by "2". With a repeated key the last value wins, so A is 2.
  struct Case {
    const char *text;
    const char *written; // the object re-serialised, or null for a failure
    const char *warning;
  } cases[] = {
      {"/A#20B", "name:A B", nullptr},
      {"/A#2", "name:A", "Invalid char in PDF name object. (ignored)"},
      {"/#00", nullptr, "No valid name object found."},
      {"(a(b)c)", "str:a(b)c", nullptr},
      {"(a\\)b)", "str:a)b", nullptr},
      {"(\\101\\1012)", "str:AA2", nullptr},
      {"(a\\\nb)", "str:ab", nullptr},
      {"(a\r\nb)", "str:a\nb", nullptr},
      {"(abc", nullptr, "Unbalanced parens/truncated PDF literal string."},
      {"<41 4 2>", "str:AB", nullptr},
      {"<414>", "str:A@", nullptr},
      {"<>", "str:", nullptr},
      {"<41", nullptr, "Premature end of input hex string."},
      {"1.5.2", nullptr, "Could not find a numeric object."},
      {"- ", "num:-0", nullptr},
      {"+", nullptr, "Could not find a numeric object."},
      {"truex", nullptr, "Not a boolean object."},
      {"nul", nullptr, "Not a null object."},
      {"<< /A 1 /A 2 >>", "dict:A=2", nullptr},
      {"[1 2 R]", nullptr, "Could not find a valid object in array object."},
      {"@foo", nullptr, "Unknown PDF object type."},
      {" % only a comment", nullptr, "Could not find any valid object."},
      {"<< /Length 3 >>\nstream\nabc\nendstream", "stream:abc", nullptr},
      {"<< /Length 30 >>\nstream\nabc\nendstream", nullptr, nullptr},
  };
  TestIo io;
  for (const Case &c : cases) {
    std::string got;
    RunResult run = run_engine(io, [&] {
      const char *p = c.text;
      pdf_obj *o = parse_pdf_object(&p, c.text + strlen(c.text), nullptr);
      // A failed parse takes the PDF_OBJ_INVALID branch and leaves got empty.
      switch (pdf_obj_typeof(o)) {
      case PDF_NAME: got = std::string("name:") + pdf_name_value(o); break;
      case PDF_STRING:
        got = "str:" + std::string(pdf_string_value(o) ? (char *)pdf_string_value(o) : "",
                                   pdf_string_length(o));
        break;
      case PDF_NUMBER: {
        double v = pdf_number_value(o);
        // The cast to int loses the sign of negative zero, so signbit writes it separately; the
        // row "- " depends on this.
        got = std::string("num:") + (std::signbit(v) ? "-" : "") + std::to_string((int)v);
        break;
      }
      case PDF_DICT:
        got = "dict:A=" + std::to_string((int)pdf_number_value(pdf_lookup_dict(o, "A")));
        break;
      case PDF_STREAM: got = "stream:" + stream_bytes(o); break;
      case PDF_OBJ_INVALID: break;
      default: got = "other"; break;
      }
      pdf_release_obj(o);
    });
    if (c.written)
      EXPECT_EQ(got, c.written) << c.text;
    else
      EXPECT_EQ(got, "") << c.text;
    if (c.warning) {
      EXPECT_TRUE(run.warned(c.warning)) << c.text;
    }
  }
}

TEST(PdfObjParser, references_need_a_file_and_nesting_is_bounded) {
  TestIo io;
  RunResult run = run_engine(io, [&] {
    // Any non-null file pointer enables references; it is only stored.
    pdf_file *pf = reinterpret_cast<pdf_file *>(&io);
    const char *t1 = "[1 2 R]";
    pdf_obj *a = parse_pdf_object(&t1, t1 + strlen(t1), pf);
    ASSERT_EQ(pdf_obj_typeof(a), PDF_ARRAY);
    // The element stays an unresolved reference, as no real file stands behind the pointer.
    EXPECT_EQ(pdf_obj_typeof(pdf_get_array(a, 0)), PDF_INDIRECT);
    pdf_release_obj(a);
    // The R runs on into another character, so this is no reference. The parser must fall back to
    // the number 5 and leave the pointer just after that one digit, not after the text it looked
    // ahead at.
    const char *t2 = "5 0 Rx";
    const char *p = t2;
    pdf_obj *n = parse_pdf_object(&p, t2 + strlen(t2), pf);
    EXPECT_EQ(pdf_obj_typeof(n), PDF_NUMBER);
    EXPECT_EQ(p, t2 + 1);
    pdf_release_obj(n);

    // Each bracket opens another array level. Without a depth limit, a parser that recurses per
    // level could exhaust the stack here; the expected outcome is a null object and a warning,
    // with the run still alive.
    std::string deep(100000, '[');
    const char *d = deep.c_str();
    pdf_obj *o = parse_pdf_object(&d, d + deep.size(), nullptr);
    EXPECT_EQ(o, nullptr);
  });
  EXPECT_FALSE(run.aborted) << run.abort_message;
  EXPECT_TRUE(run.warned("PDF object nesting too deep."));
}
