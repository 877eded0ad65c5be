// Test support for the drawing, colour, image and document-structure code:
// runs converter code inside an engine run (in-memory inputs, outputs in a
// temporary directory, warnings captured), opens a one-page document around
// it, and reads the finished PDF back through `qpdf --json` so tests can
// state properties of the output.
#pragma once

#include <gtest/gtest.h>

#include <alloca.h>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "letter_document.hpp"
#include "vuredudi_test_host.hpp"
#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"

#include "src/device/mpost.h"
#include "src/device/pdfdev.h"
#include "src/document/pdfdoc.h"
#include "src/pdf/pdfobj.h"
#include "src/vdd_utils.h"

namespace pdfgfx {

using Bytes = std::vector<uint8_t>;

inline void put16le(Bytes &b, unsigned v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
inline void put32le(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b.push_back((v >> (8 * i)) & 0xff);
}
inline void put16be(Bytes &b, unsigned v) {
  b.push_back((v >> 8) & 0xff);
  b.push_back(v & 0xff);
}
inline void put32be(Bytes &b, uint32_t v) {
  for (int i = 3; i >= 0; i--)
    b.push_back((v >> (8 * i)) & 0xff);
}
inline void put_text(Bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }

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
};

// Runs body as a converter run: an `_ov_abort` inside ends the run (the body's
// frames must then hold nothing that needs destroying).
__attribute__((noinline)) inline RunResult run_engine_at(TestIo &io, void (*body)(void *),
                                                         void *data) {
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
    body(data);
    ovbc_global_engine_exit();
    return 0;
  });
  result.warnings = status.texts(orvanite::MessageKind::Warning);
  return result;
}

// The converter's message output is cached per bridge state address; each
// run is started at a stack depth that puts its state somewhere else than the
// previous run's, so no run ever sees a handle of the run before.
inline RunResult run_engine(TestIo &io, void (*body)(void *), void *data) {
  static uintptr_t last = 0;
  char here;
  uintptr_t base = reinterpret_cast<uintptr_t>(&here);
  size_t pad = 64;
  if (base - pad == last)
    pad = 128;
  last = base - pad;
  volatile char *p = static_cast<volatile char *>(alloca(pad));
  p[0] = 0;
  return run_engine_at(io, body, data);
}

inline RunResult run_engine(TestIo &io, const std::function<void()> &fn) {
  return run_engine(
      io, [](void *d) { (*static_cast<const std::function<void()> *>(d))(); },
      const_cast<std::function<void()> *>(&fn));
}

// A document of one letter-size page, open while `fn` runs. The document
// uses DVI units of 1/65536 pt scaled to bp, as TeX output does.
struct DocOptions {
  int ver_minor = 5;
  int check_gotos = 1;
  int outline_open_depth = 0;
  double annot_grow = 0.0;
  int compression = 0; // uncompressed content keeps the output readable
};

inline void open_test_document(const char *name, const DocOptions &opt) {
  pdf_obj_reset_global_state();
  pdf_dev_reset_global_state();
  mps_reset_global_state();
  shut_up(0);
  ovpi_source_date_epoch = 0;
  doc_settings s = vddtest::letter_settings(opt.ver_minor);
  s.annot_grow_x = opt.annot_grow;
  s.annot_grow_y = opt.annot_grow;
  s.outline_open_depth = opt.outline_open_depth;
  s.check_gotos = opt.check_gotos;
  s.enable_predictor = 1;
  s.compression_level = opt.compression;
  static const unsigned char id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  pdf_open_document(name, nullptr, id, id, s);
}

// The content written to the current page so far.
inline std::string page_content() {
  pdf_obj *contents = pdoc.pages.entries[pdoc.pages.num_entries].contents;
  return std::string(static_cast<const char *>(pdf_stream_dataptr(contents)),
                     (size_t)pdf_stream_length(contents));
}

// Runs fn on page 1 of a fresh document written to dir/out.pdf.
inline RunResult run_on_page(TestIo &io, const std::function<void()> &fn,
                             const DocOptions &opt = DocOptions()) {
  return run_engine(io, [&] {
    open_test_document("out.pdf", opt);
    pdf_doc_begin_page(1.0, 0.0, 0.0);
    fn();
    pdf_doc_end_page();
    pdf_close_document();
  });
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/pdfgfx-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // PDFGFX_KEEP_OUTPUT keeps the directory for a look at the files.
  ~TempDir() {
    if (!getenv("PDFGFX_KEEP_OUTPUT"))
      std::filesystem::remove_all(path);
  }
};

inline std::string run_command(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  int st = pclose(p);
  if (status)
    *status = st;
  return out;
}

inline bool qpdf_check(const std::filesystem::path &pdf) {
  int st = 0;
  run_command("qpdf --check '" + pdf.string() + "' >/dev/null 2>&1", &st);
  return st == 0;
}

// The objects of a PDF as qpdf sees them: "obj:N 0 R" -> value or stream.
class PdfJson {
public:
  // With decoding, stream data is given decoded and the dictionaries lose
  // the filter entries that no longer apply.
  explicit PdfJson(const std::filesystem::path &pdf, bool decode = true) {
    std::string text =
        run_command(std::string("qpdf --json=2 --json-stream-data=inline ") +
                    (decode ? "--decode-level=generalized '" : "--decode-level=none '") +
                    pdf.string() + "' 2>/dev/null");
    if (!text.empty())
      doc_ = nlohmann::json::parse(text, nullptr, false);
    if (!doc_.is_discarded() && doc_.contains("qpdf"))
      objects_ = doc_["qpdf"][1];
  }
  bool ok() const { return objects_.is_object(); }

  // The value of a reference text "N 0 R" (a stream gives its dictionary).
  const nlohmann::json &deref(const nlohmann::json &v) const {
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      if (s.size() > 2 && s.compare(s.size() - 2, 2, " R") == 0) {
        const auto &o = objects_["obj:" + s];
        if (o.contains("stream"))
          return o["stream"]["dict"];
        return o["value"];
      }
    }
    return v;
  }
  const nlohmann::json &objects() const { return objects_; }
  const nlohmann::json &trailer() const { return objects_["trailer"]["value"]; }
  const nlohmann::json &catalog() const { return deref(trailer()["/Root"]); }
  const nlohmann::json &page(int n) const { return deref(deref(catalog()["/Pages"])["/Kids"][n]); }
  // Decoded stream data of a reference.
  std::string stream_data(const nlohmann::json &ref) const {
    const auto &o = objects_["obj:" + ref.get<std::string>()];
    return base64_decode(o["stream"].value("data", ""));
  }
  // Every stream dictionary whose /Subtype is the given name, with its
  // reference.
  std::vector<std::pair<std::string, nlohmann::json>> streams_of(const std::string &subtype) const {
    std::vector<std::pair<std::string, nlohmann::json>> r;
    for (auto it = objects_.begin(); it != objects_.end(); ++it) {
      if (!it.value().contains("stream"))
        continue;
      const auto &d = it.value()["stream"]["dict"];
      if (d.contains("/Subtype") && d["/Subtype"] == subtype)
        r.emplace_back(it.key().substr(4), d);
    }
    return r;
  }

  static std::string base64_decode(const std::string &in) {
    std::string out;
    int val = 0, bits = -8;
    for (unsigned char c : in) {
      int d;
      if (c >= 'A' && c <= 'Z')
        d = c - 'A';
      else if (c >= 'a' && c <= 'z')
        d = c - 'a' + 26;
      else if (c >= '0' && c <= '9')
        d = c - '0' + 52;
      else if (c == '+')
        d = 62;
      else if (c == '/')
        d = 63;
      else
        continue;
      val = (val << 6) + d;
      bits += 6;
      if (bits >= 0) {
        out.push_back(char((val >> bits) & 0xff));
        bits -= 8;
      }
    }
    return out;
  }

private:
  nlohmann::json doc_;
  nlohmann::json objects_;
};

} // namespace pdfgfx
