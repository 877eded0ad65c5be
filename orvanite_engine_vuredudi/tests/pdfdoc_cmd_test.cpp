// The `orvanite -X pdf` command: default and explicit output names, exit
// status and message on failure, reproducible output with SOURCE_DATE_EPOCH.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pdfdoc_harness.hpp"
#include "xdv_builder.hpp"

using namespace xdvtest;
namespace fs = std::filesystem;

namespace {

// The path comes from the build directory, so the test runs the program of its own build and not
// one found on PATH.
fs::path orvanite_program() { return fs::path(ORVANITE_BINARY_DIR) / "orvanite" / "orvanite"; }

// Bytes are read unformatted, so whitespace is kept. A file that cannot be opened gives an empty
// result, which is why callers assert the run's status before reading.
Bytes read_file(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes two_pages() {
  XdvBuilder b;
  for (int i = 0; i < 2; i++)
    b.bop().down(100 * kPt).set_rule(20 * kPt, 200 * kPt).eop();
  return b.finish();
}

} // namespace

TEST(pdfdoc_cmd, converts_to_the_default_or_given_name_and_reports_failures) {
  if (!fs::exists(orvanite_program()))
    GTEST_SKIP() << "the orvanite program is not built";
  TempDir dir;
  auto xdv = dir.write("doc.xdv", two_pages());
  // gcc 12 falsely sees an overlapping copy in std::string's insert (behind "x" + s).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  // Single quotes keep a path with spaces as one word in the shell.
  const std::string prog = "'" + orvanite_program().string() + "'";
#pragma GCC diagnostic pop

  // Only the input is named, so running inside the temporary directory is what puts the default
  // output, doc.pdf, where the next check looks for it.
  auto r = run_command("cd '" + dir.path().string() + "' && SOURCE_DATE_EPOCH=1000000000 " + prog +
                       " -X pdf doc.xdv");
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_TRUE(fs::exists(dir.path() / "doc.pdf")) << r.out;

  fs::create_directories(dir.path() / "out");
  r = run_command("SOURCE_DATE_EPOCH=1000000000 " + prog + " -X pdf --paper a4 -o '" +
                  (dir.path() / "out" / "x.pdf").string() + "' '" + xdv.string() + "'");
  ASSERT_EQ(r.status, 0) << r.out;
  // pdfinfo is optional here: if it cannot be run, the status is not 0 and only the paper size
  // goes unchecked.
  auto info = run_command("pdfinfo '" + (dir.path() / "out" / "x.pdf").string() + "'");
  if (info.status == 0) {
    EXPECT_NE(info.out.find("x 841.89 pts (A4)"), std::string::npos) << info.out;
  }

  // Same input, date and names: the same bytes.
  r = run_command("cd '" + dir.path().string() + "' && SOURCE_DATE_EPOCH=1000000000 " + prog +
                  " -X pdf -o again.pdf doc.xdv");
  ASSERT_EQ(r.status, 0) << r.out;
  // The second run writes to the same name, so the first result has to be in memory before it is
  // overwritten.
  auto first = read_file(dir.path() / "again.pdf");
  r = run_command("cd '" + dir.path().string() + "' && SOURCE_DATE_EPOCH=1000000000 " + prog +
                  " -X pdf -o again.pdf doc.xdv");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(first, read_file(dir.path() / "again.pdf"));

  // The file ends in four padding bytes of value 223 as a DVI file does, but has no postamble
  // before them.
  auto bad = dir.write("bad.xdv", Bytes{1, 2, 3, 223, 223, 223, 223});
  r = run_command(prog + " -X pdf '" + bad.string() + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Something is wrong. Are you sure this is a DVI file?"), std::string::npos)
      << r.out;

  // A missing input fails when it is opened, with a message different from the one for malformed
  // content.
  r = run_command(prog + " -X pdf '" + (dir.path() / "missing.xdv").string() + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("cannot open"), std::string::npos) << r.out;
}
