// CMap files and PostScript tokens: the signature check, the keys and
// blocks a CMap file uses, and the tokenizer's kinds of token. The CMap
// texts are small hand-written files in the CMap resource syntax.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fonts_engine_harness.hpp"

#include "fonts/cmap.h"
#include "fonts/cmap_read.h"
#include "fonts/pst.h"

namespace {

using fonttest::hex;
using fonttest::run_in_engine;
using xdvtest::Bytes;

// The texts that are meant to be parsed all start with this. The first line alone is refused as
// too short (see failures_and_refusals), so the lines after it also matter for getting past the
// signature check.
const std::string kHeader =
    "%!PS-Adobe-3.0 Resource-CMap\n%%DocumentNeededResources: ProcSet (CIDInit)\n"
    "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n";

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// id tells three outcomes apart: -2 means that the run ended before CMap_cache_find returned, -1
// that the file was not accepted as a CMap, and 0 or more that it was loaded.
struct Parsed {
  bool ok = false;
  std::string error;
  int id = -2;
  std::string name, registry, ordering, decoded;
  int supplement = -1;
};

// Loads the text as the CMap file "Test-CMap" through the cache and decodes
// the input through it.
Parsed parse(const std::string &text, const std::string &input = "") {
  xdvtest::MemoryHooks hooks;
  hooks.memory.files["Test-CMap"] = std::make_shared<const Bytes>(bytes(text));
  Parsed p;
  auto run = run_in_engine(hooks, [&] {
    // The reset comes first because a case that ends in a fatal error leaves the body before
    // CMap_cache_close, and the next case must not start from what that run left in the cache.
    CMap_cache_reset_global_state();
    CMap_cache_init();
    // The file is parsed inside this call, so a fatal parse error leaves p.id at -2.
    p.id = CMap_cache_find("Test-CMap");
    if (p.id >= 0) {
      CMap *c = CMap_cache_get(p.id);
      if (c->name)
        p.name = c->name;
      // With no collection in the file, the strings may stay empty and the supplement -1. The
      // texts are copied into std::string here, before the cache that owns them is closed.
      if (CIDSysInfo *csi = CMap_get_CIDSysInfo(c)) {
        p.registry = csi->registry;
        p.ordering = csi->ordering;
        p.supplement = csi->supplement;
      }
      // A CMap without codespace ranges loads but is not valid, so nothing is decoded through it.
      if (!input.empty() && CMap_is_valid(c)) {
        const unsigned char *in = reinterpret_cast<const unsigned char *>(input.data());
        size_t inleft = input.size();
        unsigned char out[64], *q = out;
        size_t outleft = sizeof out;
        // The call moves in and q forward and lowers both counts, so the bytes written are sizeof
        // out - outleft. The longest result in these tests is 10 of the 64 bytes.
        CMap_decode(c, &in, &inleft, &q, &outleft);
        p.decoded = hex(out, sizeof out - outleft);
      }
    }
    CMap_cache_close();
  });
  p.ok = run.ok;
  p.error = run.error;
  return p;
}

// 8141 lies one past the start of the range at 8140, so its CID is 633 + 1 = 634, which is 027A in
// the output. The second range starts at CID 70000, more than the 65535 that two bytes can hold;
// the run still succeeds without it.
TEST(fonts_cmap_parser, reads_name_collection_and_cid_ranges) {
  auto p = parse(kHeader +
                     "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 6 >> def\n"
                     "/CMapName /Sample-H def\n/CMapType 1 def\n"
                     "2 begincodespacerange\n<00> <80>\n<8140> <9FFC>\nendcodespacerange\n"
                     "1 begincidrange\n<8140> <817e> 633\nendcidrange\n"
                     "1 begincidrange\n<8180> <81fc> 70000\nendcidrange\n"
                     "endcmap\n",
                 std::string("\x81\x41\x81\x80", 4));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.name, "Sample-H");
  EXPECT_EQ(p.registry, "Adobe");
  EXPECT_EQ(p.ordering, "Japan1");
  EXPECT_EQ(p.supplement, 6);
  // 8180 was skipped (CID out of range): CID 0
  EXPECT_EQ(p.decoded, "027A0000");
}

TEST(fonts_cmap_parser, reads_dict_begin_collection_and_bf_array) {
  // The input is built with an explicit length because its first byte is zero and would end a
  // plain C string. Codes 00, 01 and 02 take the array's entries in order, and 10 gives two UTF-16
  // units, 0066 and 0069, so four input bytes become ten.
  auto p = parse(kHeader +
                     "/CIDSystemInfo 3 dict dup begin /Registry (Adobe) def /Ordering (Japan1) def "
                     "/Supplement 6 def end def\n/CMapName /Sample-UCS2 def\n/CMapType 2 def\n"
                     "1 begincodespacerange <00> <ff> endcodespacerange\n"
                     "1 beginbfrange <00> <02> [<0041> <0042> <0043>] endbfrange\n"
                     "1 beginbfchar <10> <00660069> endbfchar\nendcmap\n",
                 std::string("\x00\x01\x02\x10", 4));
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.ordering, "Japan1");
  EXPECT_EQ(p.decoded, "00410042004300660069");
}

TEST(fonts_cmap_parser, failures_and_refusals) {
  struct Case {
    const char *what;
    std::string text;
    bool run_ok;
    // Compared only when run_ok is true; the -2 of the failing rows is not checked. The first file
    // loaded gets id 2, not 0.
    int id; // -1: not found, 0+: loaded
    const char *error;
  } cases[] = {
      {"missing def",
       kHeader + "/CMapName /Sample-H 1 begincodespacerange <00> <80> endcodespacerange\n", false,
       -2, "CMap: Parsing CMap file failed."},
      {"count larger than the block",
       kHeader + "/CMapName /X def 2 begincodespacerange <00> <80> endcodespacerange\n", false, -2,
       "CMap: Parsing CMap file failed."},
      {"glyph name destination",
       kHeader + "/CMapName /X def 1 begincodespacerange <00> <ff> endcodespacerange\n"
                 "1 beginbfchar <20> /space endbfchar\n",
       false, -2, "CMap_parse:: Mapping to charName not supported."},
      {"unknown usecmap", kHeader + "/CMapName /X def /Nowhere-H usecmap\n", false, -2,
       "CMap: Parsing CMap file failed."},
      {"no codespace: invalid but loaded", kHeader + "/CMapName /X def\n", true, 2, ""},
      {"bad signature", "%!PS-Adobe-3.0\n" + std::string(80, ' '), true, -1, ""},
      {"shorter than the signature", "%!PS-Adobe-3.0 Resource-CMap\n", true, -1, ""},
  };
  // The bad signature is padded with 80 spaces so that it is refused for its content and not for
  // its length. Both refusals end the run normally with id -1, while errors after the signature
  // are fatal and are told by their message.
  for (const auto &c : cases) {
    auto p = parse(c.text);
    EXPECT_EQ(p.ok, c.run_ok) << c.what << ": " << p.error;
    if (c.run_ok) {
      EXPECT_EQ(p.id, c.id) << c.what;
    } else {
      EXPECT_EQ(p.error, c.error) << c.what;
    }
  }
}

struct Token {
  int type;
  std::string text; // pst_getSV, or hex bytes for strings
};

std::vector<Token> tokens(const std::string &text) {
  xdvtest::MemoryHooks hooks;
  std::vector<Token> out;
  auto run = run_in_engine(hooks, [&] {
    // The tokenizer takes a pointer to non-const bytes, so it works on a copy, which has to
    // outlive the loop.
    std::string buf = text;
    unsigned char *p = reinterpret_cast<unsigned char *>(buf.data());
    unsigned char *end = p + buf.size();
    // A null token ends the loop. Text that holds only a comment gives null at once, hence the
    // empty list expected for it.
    while (pst_obj *t = pst_get_token(&p, end)) {
      Token k{pst_type_of(t), ""};
      if (k.type == PST_TYPE_STRING) {
        // Strings are kept as hex with their stored length, since they can hold bytes that are not
        // printable or are zero.
        k.text = hex(static_cast<unsigned char *>(pst_data_ptr(t)),
                     static_cast<size_t>(pst_length_of(t)));
      } else if (k.type != PST_TYPE_MARK && k.type != PST_TYPE_NULL) {
        // pst_getSV hands over a buffer that the caller frees. Marks and nulls are not asked for
        // one, so their text stays empty.
        unsigned char *sv = pst_getSV(t);
        k.text = sv ? reinterpret_cast<char *>(sv) : "";
        free(sv);
      }
      pst_release_obj(t);
      out.push_back(k);
    }
  });
  EXPECT_TRUE(run.ok) << run.error;
  return out;
}

// Type -1 is a token of no known kind, kept as written: 8#9 has a digit outside base 8, and -.5 is
// refused although .5 is a real. 16#FF is 15 * 16 + 15 = 255. In names #42 is the byte B, while
// the malformed #4 in A#4G is dropped. The odd last digit of <814> is dropped too.
TEST(fonts_pst, token_kinds) {
  struct Case {
    const char *text;
    std::vector<Token> expect;
  } cases[] = {
      {"/Adobe-Japan1", {{PST_TYPE_NAME, "Adobe-Japan1"}}},
      {"/A#42C /A#4G", {{PST_TYPE_NAME, "ABC"}, {PST_TYPE_NAME, "AG"}}},
      {"123 -1.5 .5 1e3 16#FF", {{2, "123"}, {3, "-1.5"}, {3, "0.5"}, {3, "1000"}, {2, "255"}}},
      {"8#9 -.5 12abc", {{-1, "8#9"}, {-1, "-.5"}, {-1, "12abc"}}},
      {"<8140> <81 40> <814>", {{5, "8140"}, {5, "8140"}, {5, "81"}}},
      {"(a\\(b) (\\101\\102)", {{5, "612862"}, {5, "4142"}}},
      {"<< /Registry (Adobe) >>", {{7, ""}, {6, "Registry"}, {5, "41646F6265"}, {-1, ">>"}}},
      {"[1 2] begincmap true null",
       {{7, ""}, {2, "1"}, {2, "2"}, {-1, "]"}, {-1, "begincmap"}, {1, "true"}, {0, ""}}},
      {"% only a comment\n", {}},
      {") (unclosed", {{-1, ")"}, {-1, "("}, {-1, "unclosed"}}},
  };
  for (const auto &c : cases) {
    auto got = tokens(c.text);
    // The sizes must agree before the loop, which indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.expect.size()) << c.text;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].type, c.expect[i].type) << c.text << " #" << i;
      EXPECT_EQ(got[i].text, c.expect[i].text) << c.text << " #" << i;
    }
  }
}

// The name is cut, not split: the 73 bytes beyond the limit are consumed and do not come back as a
// second token.
TEST(fonts_pst, long_names_are_cut_to_127_bytes) {
  auto got = tokens("/" + std::string(200, 'n'));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, std::string(127, 'n'));
}

} // namespace
