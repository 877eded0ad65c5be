// Test support for the object model, writer, reader, filters and security
// handler: runs converter code inside an engine run with in-memory inputs,
// outputs in a temporary directory and captured warnings and messages, and
// helps build small PDF files byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(ORVANITE_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "test_support/temp_dir.hpp"
#include "vuredudi_test_host.hpp"
#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"

#include "src/pdf/pdfobj.h"
#include "src/vdd_utils.h"

namespace pdfobj_test {

using Bytes = std::vector<uint8_t>;

inline Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Inputs by name from memory; outputs in memory or, with `outdir` set, as
// files in a directory; the converter's own standard output in memory.
using TestIo = test_support::MemoryIo;

using vddtest::CapturingStatus;

using Hooks = vddtest::ProviderHooks;

struct RunResult {
  bool aborted = false;
  std::string abort_message;
  std::vector<std::string> warnings;

  bool warned(const std::string &text) const {
    for (const auto &w : warnings)
      if (w.find(text) != std::string::npos)
        return true;
    return false;
  }
  int count_warnings(const std::string &text) const {
    int n = 0;
    for (const auto &w : warnings)
      if (w.find(text) != std::string::npos)
        n++;
    return n;
  }
};

// Runs fn as a converter run. A fatal error inside ends the run; fn's frames
// are then skipped, so bodies that can abort keep no owning objects.
inline RunResult run_engine(TestIo &io, const std::function<void()> &fn) {
  CapturingStatus status;
  Hooks hooks(io);
  orvanite::CoreBridgeLauncher launcher(hooks, status);
  RunResult result;
  (void)launcher.with_global_lock([&](orvanite::CoreBridgeState &state) -> orvanite::Expected<int> {
    if (setjmp(*ovbc_global_engine_enter(orvanite::to_c(state)))) {
      result.aborted = true;
      result.abort_message = _ovbc_get_error_message();
      ovbc_global_engine_exit();
      return 99;
    }
    vdd_messages_new_run();
    fn();
    ovbc_global_engine_exit();
    return 0;
  });
  result.warnings = status.texts(orvanite::MessageKind::Warning);
  return result;
}

// For runs that are meant to end in a fatal error: what the aborted frames
// held is unreachable afterwards, which is the nature of the abort path and
// not a leak of the code under test.
inline RunResult run_engine_aborting(TestIo &io, const std::function<void()> &fn) {
#if defined(ORVANITE_LSAN)
  __lsan_disable();
#endif
  RunResult r = run_engine(io, fn);
#if defined(ORVANITE_LSAN)
  __lsan_enable();
#endif
  return r;
}

// A temporary directory removed at the end of the test.
using test_support::TempDir;

inline Bytes read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::filesystem::path &path) {
  Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

// Runs a shell command; its exit status and combined output.
inline int run_command(const std::string &cmd, std::string *output = nullptr) {
  std::string full = cmd + " 2>&1";
  FILE *p = popen(full.c_str(), "r");
  if (!p)
    return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int rc = pclose(p);
  if (output)
    *output = out;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Builds a classic PDF: objects by number, then a cross-reference table whose
// offsets are computed, a trailer and startxref.
class PdfBuilder {
public:
  explicit PdfBuilder(std::string header = "%PDF-1.4\n") : text_(std::move(header)) {}

  // Appends "n 0 obj <body> endobj" and records its offset.
  PdfBuilder &object(int num, const std::string &body, int gen = 0) {
    offsets_[num] = {text_.size(), gen};
    text_ += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
    return *this;
  }
  PdfBuilder &raw(const std::string &text) {
    text_ += text;
    return *this;
  }
  size_t size() const { return text_.size(); }

  // Cross-reference table over 0..max, trailer and startxref. Returns the
  // offset of the "xref" keyword.
  size_t finish(const std::string &trailer_entries, const std::string &eof = "%%EOF\n") {
    int max = 0;
    for (auto &kv : offsets_)
      max = std::max(max, kv.first);
    size_t xref_pos = text_.size();
    text_ += "xref\n0 " + std::to_string(max + 1) + "\n";
    char line[32];
    snprintf(line, sizeof line, "%010u %05u f \n", 0u, 65535u);
    text_ += line;
    for (int i = 1; i <= max; i++) {
      auto it = offsets_.find(i);
      if (it == offsets_.end())
        snprintf(line, sizeof line, "%010u %05u f \n", 0u, 0u);
      else
        snprintf(line, sizeof line, "%010zu %05d n \n", it->second.first, it->second.second);
      text_ += line;
    }
    text_ += "trailer\n<< /Size " + std::to_string(max + 1) + " " + trailer_entries +
             " >>\nstartxref\n" + std::to_string(xref_pos) + "\n" + eof;
    return xref_pos;
  }
  // Starts a new section for an incremental update (objects added after
  // finish() land in the update).
  void forget_offsets() { offsets_.clear(); }

  const std::string &text() const { return text_; }
  Bytes bytes() const { return to_bytes(text_); }

private:
  std::string text_;
  std::map<int, std::pair<size_t, int>> offsets_;
};

// A file with one page of the given attributes and content.
inline std::string one_page_pdf(const std::string &page_extra = "",
                                const std::string &pages_extra = "",
                                const std::string &content = "0 0 m 10 10 l S") {
  PdfBuilder b;
  b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  b.object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 " + pages_extra + " >>");
  b.object(3,
           "<< /Type /Page /Parent 2 0 R /Resources << >> /Contents 4 0 R " + page_extra + " >>");
  b.object(4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                  "\nendstream");
  b.finish("/Root 1 0 R");
  return b.text();
}

// Opens `name` from the test inputs inside a run; none when it cannot be read.
inline pdf_file *open_input(const char *name) {
  ov_input_handle h = ovstub_input_open(name, OV_INPUT_FORMAT_PICT, 0);
  if (!h)
    return nullptr;
  return pdf_open(name, h);
}

} // namespace pdfobj_test
