// The document side seen from the output: the balanced page tree, and the
// options that the first page's specials set for the whole document.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>

#include "pdfdoc_harness.hpp"
#include "xdv_builder.hpp"

#include "src/vuredudi.h"

using namespace xdvtest;

namespace {

// Counts non-overlapping matches by walking a regex iterator to its end, so the result is 0 when
// nothing matches.
int count(const std::string &text, const std::string &re) {
  std::regex r(re);
  return static_cast<int>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), r), std::sregex_iterator()));
}

// Builds n pages that each carry one rule of 10 by 10 points. Entry p of the vector goes to page
// p, ahead of the rule; an empty string, or a vector shorter than n, leaves the page without a
// special, so {"", "x"} puts "x" on the second page only.
Bytes pages_with_specials(int n, const std::vector<std::string> &specials_per_page = {}) {
  XdvBuilder b;
  for (int p = 0; p < n; p++) {
    b.bop();
    if (p < static_cast<int>(specials_per_page.size()) && !specials_per_page[p].empty())
      b.special(specials_per_page[p]);
    b.set_rule(65536 * 10, 65536 * 10);
    b.eop();
  }
  return b.finish();
}

std::string text_of(const Conversion &c) { return std::string(c.pdf.begin(), c.pdf.end()); }

} // namespace

// The node counts are the smallest possible. N nodes have 4N kid slots, and N-1 of these hold the
// other nodes, which leaves room for 3N+1 pages: 5 nodes are enough for 16 pages, but 17 pages
// need a sixth.
TEST(pdfdoc_document, page_tree_has_at_most_four_kids_per_node) {
  struct Case {
    int pages;
    int nodes; // Pages dictionaries
  };
  // 5 pages: root with pages 1-3 and a node for 4-5; 16: root with four nodes.
  const Case cases[] = {{1, 1}, {4, 1}, {5, 2}, {16, 5}, {17, 6}};
  for (const auto &k : cases) {
    ConvertOptions o;
    // The regexes search the raw bytes of the file, so the page dictionaries have to stay
    // readable.
    o.compress = false;
    auto c = convert(pages_with_specials(k.pages), o);
    ASSERT_TRUE(c.ok) << c.error;
    std::string pdf = text_of(c);
    EXPECT_EQ(count(pdf, R"(/Type\s*/Pages\b)"), k.nodes) << k.pages << " pages";
    // The word boundary keeps this from matching /Pages, whose "s" follows without a break.
    EXPECT_EQ(count(pdf, R"(/Type\s*/Page\b)"), k.pages) << k.pages << " pages";
    // Inner nodes have counts of their own, so this asks only that some node holds the full total.
    // The closing boundary stops 1 from matching the start of 17.
    EXPECT_TRUE(std::regex_search(pdf, std::regex("/Count\\s+" + std::to_string(k.pages) + "\\b")));
    // No node lists more than four kids.
    std::regex kids(R"(/Kids\s*\[([^\]]*)\])");
    for (std::sregex_iterator it(pdf.begin(), pdf.end(), kids), end; it != end; ++it) {
      std::string list = (*it)[1];
      EXPECT_LE(count(list, R"(\bR\b)"), 4) << list;
    }
  }
}

TEST(pdfdoc_document, first_page_specials_set_document_options_and_later_ones_do_not) {
  struct Case {
    const char *what;
    std::vector<std::string> specials; // per page
    // A null pattern here or in must_not means that side is not checked.
    const char *must;                  // regex the PDF (or log) must match
    const char *must_not;              // regex it must not match
  };
  const Case cases[] = {
      {"compression off", {"vuredudi:config z 0"}, R"(re f)", nullptr},
      {"compression off on page 2 only", {"", "vuredudi:config z 0"}, nullptr, R"(re f)"},
      {"no object streams", {"vuredudi:config C 0x40"}, nullptr, R"(/ObjStm)"},
      {"object streams by default", {""}, R"(/ObjStm)", nullptr},
      // The prefix LaTeX's backend and hyperref write.
      {"compression off by the LaTeX backend", {"dvipdfmx:config z 0"}, R"(re f)", nullptr},
      {"no object streams by the LaTeX backend", {"dvipdfmx:config C 0x40"}, nullptr, R"(/ObjStm)"},
      {"pdf version", {"pdf:minorversion 7"}, R"(^%PDF-1\.7)", nullptr},
      {"unsupported option",
       {"vuredudi:config K 1"},
       R"(warning: Orvanite doesn't support 'K' config special or the argument is missing)",
       nullptr},
      {"bad trailer id",
       {"pdf:trailerid [(short) (short)]"},
       R"(warning: Invalid argument for pdf:trailerid special\.)",
       nullptr},
      {"given trailer id",
       {"pdf:trailerid [<000102030405060708090a0b0c0d0e0f> <0f0e0d0c0b0a09080706050403020100>]"},
       R"(/ID\s*\[\s*<000102030405060708090a0b0c0d0e0f>\s*<0f0e0d0c0b0a09080706050403020100>\s*\])",
       nullptr},
  };
  for (const auto &k : cases) {
    // Two pages are made for each case, so a special given for page 1 is also tested for its
    // effect on the page after it. The text "re f" can be found only when a content stream is left
    // uncompressed.
    auto c = convert(pages_with_specials(2, k.specials));
    ASSERT_TRUE(c.ok) << k.what << ": " << c.error;
    // The PDF comes first and the log starts on a new line, so one search covers both and the
    // version pattern can still anchor at the file's header.
    std::string all = text_of(c) + "\n" + c.log;
    if (k.must) {
      EXPECT_TRUE(std::regex_search(all, std::regex(k.must, std::regex::multiline))) << k.what;
    }
    if (k.must_not) {
      EXPECT_FALSE(std::regex_search(all, std::regex(k.must_not))) << k.what;
    }
  }
}

namespace {

struct RangeJob {
  const char *spec;
};

// Keeps only a plain pointer on the stack, because a fatal error leaves this function by a long
// jump that runs no destructors.
void range_body(void *data) {
  auto *job = static_cast<RangeJob *>(data);
  vuredudi_main("out.pdf", "in.xdv", job->spec, 0, 0, 0, 0, 0, 0, 0, "letter");
}

} // namespace

TEST(pdfdoc_document, page_ranges_select_and_order_the_pages) {
  // Page n (1-based) carries a rule 10n bp high, so the order can be read back.
  XdvBuilder b;
  // The smallest rule is 10 bp thick, well above the thickness at which the device strokes a line
  // instead, so every page yields a filled rectangle for the regex below.
  for (int n = 1; n <= 8; n++)
    b.bop()
        .set_rule(static_cast<int32_t>(n * 10 * kBpInSp), static_cast<int32_t>(50 * kBpInSp))
        .eop();
  auto xdv = std::make_shared<const Bytes>(b.finish());
  struct Case {
    const char *spec;
    std::vector<int> pages; // empty: failure
    std::string error;
  };
  // Covers open ends on both sides, a descending range that reverses the pages, blanks around
  // numbers, and an end far past the last page, which stops at page 8. A range that starts past
  // the end, or text that is no number, ends the run.
  const Case cases[] = {
      {"2-4,7", {2, 3, 4, 7}, ""},
      {"5-", {5, 6, 7, 8}, ""},
      {"-3", {1, 2, 3}, ""},
      {"4-2", {4, 3, 2}, ""},
      {" 6 , 1 ", {6, 1}, ""},
      {"7-2000000000", {7, 8}, ""},
      {"9", {}, "No pages fall in range!"},
      {"1-x", {}, "Bad page range specification: x"},
  };
  for (const auto &k : cases) {
    // Fresh hooks for each range, so a failed run cannot show the output of the one before.
    MemoryHooks hooks;
    hooks.memory.files["in.xdv"] = xdv;
    RangeJob job{k.spec};
    std::string error;
    bool ok = run_engine(hooks, range_body, &job, &error);
    if (k.pages.empty()) {
      EXPECT_FALSE(ok) << k.spec;
      EXPECT_EQ(error, k.error) << k.spec;
      continue;
    }
    ASSERT_TRUE(ok) << k.spec << ": " << error;
    std::string pdf(hooks.memory.outputs["out.pdf"]->begin(),
                    hooks.memory.outputs["out.pdf"]->end());
    // Rules are filled rectangles "x y w h re f"; read their heights in order.
    std::vector<int> order;
    std::regex rect(R"(([-0-9.]+) ([-0-9.]+) ([-0-9.]+) ([-0-9.]+) re f)");
    // Group 4 is the height. A rectangle of height 30, or -30 if drawn downwards, divided by 10
    // and rounded gives page 3; rounding absorbs the small loss from converting units.
    for (std::sregex_iterator it(pdf.begin(), pdf.end(), rect), end; it != end; ++it)
      order.push_back(static_cast<int>(std::lround(std::fabs(std::stod((*it)[4])) / 10)));
    EXPECT_EQ(order, k.pages) << k.spec;
  }
}
