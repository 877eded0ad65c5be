// Runs whole conversions in memory for the document-side tests: inputs come
// from a map of named byte strings, outputs (the PDF and the converter's
// standard output) are captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"
#include "vuredudi_test_host.hpp"
#include "orvanite/bridge_state.hpp"
#include "orvanite/io.hpp"
#include "orvanite/status.hpp"
#include "orvanite/vuredudi.hpp"

namespace xdvtest {

using Bytes = std::vector<uint8_t>;

using MemoryIo = test_support::MemoryIo;

using test_support::MemoryHooks;
using vddtest::CapturingStatus;

struct Conversion {
  bool ok = false;
  std::string error; // the converter's message when !ok
  Bytes pdf;
  std::string log; // the converter's standard output
  std::vector<std::string> warnings;
};

struct ConvertOptions {
  std::string paper = "letter";
  int64_t build_date = 0;
  bool compress = true;
  std::map<std::string, Bytes> files{}; // further inputs by name
  bool deterministic_tags = false;    // counter subset tags instead of letters
};

inline Conversion convert(const Bytes &xdv, const ConvertOptions &options = {}) {
  MemoryHooks hooks;
  hooks.memory.files["in.xdv"] = std::make_shared<const Bytes>(xdv);
  for (const auto &[name, bytes] : options.files)
    hooks.memory.files[name] = std::make_shared<const Bytes>(bytes);
  CapturingStatus status;
  orvanite::CoreBridgeLauncher launcher(hooks, status);
  orvanite::VuredudiEngine engine;
  engine.paper_spec = options.paper;
  engine.build_date =
      std::chrono::system_clock::time_point(std::chrono::seconds(options.build_date));
  engine.enable_compression = options.compress;
  engine.deterministic_tags = options.deterministic_tags;
  auto result = engine.process(launcher, "in.xdv", "out.pdf");
  Conversion c;
  c.ok = result.has_value();
  if (!c.ok)
    c.error = result.error().message();
  if (auto it = hooks.memory.outputs.find("out.pdf"); it != hooks.memory.outputs.end())
    c.pdf = *it->second;
  c.log.assign(hooks.memory.stdout_bytes->begin(), hooks.memory.stdout_bytes->end());
  c.warnings = status.texts(orvanite::MessageKind::Warning);
  return c;
}

// A scratch directory removed at the end of the test.
using test_support::TempDir;

// Runs a shell command, returning its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};

inline CommandResult run_command(const std::string &command) {
  CommandResult r;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (!p)
    return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

} // namespace xdvtest

// ---------------------------------------------------------------------------
// Running converter functions directly, inside an engine run of their own.

#include <csetjmp>

#include "orvanite/bridge.h"

namespace xdvtest {

// Runs body(data) as a converter run: the bridge state is registered and a
// fatal error comes back as false with the message in *error. body must keep
// no objects with destructors on its stack.
inline bool run_engine(MemoryHooks &hooks, void (*body)(void *), void *data,
                       std::string *error = nullptr) {
  CapturingStatus status;
  orvanite::CoreBridgeLauncher launcher(hooks, status);
  bool aborted = false;
  auto r =
      launcher.with_global_lock([&](orvanite::CoreBridgeState &state) -> orvanite::Expected<void> {
        jmp_buf *jump = ovbc_global_engine_enter(orvanite::to_c(state));
        if (setjmp(*jump)) {
          ovbc_global_engine_exit();
          return orvanite::Error(orvanite::EngineAbortedError::new_abort_indicator());
        }
        body(data);
        ovbc_global_engine_exit();
        return orvanite::ok();
      });
  aborted = !r.has_value();
  if (aborted && error)
    *error = r.error().message();
  return !aborted;
}

// A small PDF file: one page per spec, each with its boxes; a content with
// '|' in it becomes an array of streams (with a null element at its end).
// Object numbers, offsets and the cross-reference table are well formed.
struct PdfPageSpec {
  std::string content;
  std::string boxes = "/MediaBox [0 0 200 100]"; // plus /Rotate, /CropBox...
};

inline Bytes make_pdf(const std::vector<PdfPageSpec> &pages,
                      const std::string &catalog_extra = "") {
  std::vector<std::string> objects(2);
  std::string kids;
  for (const auto &page : pages) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t bar; (bar = page.content.find('|', start)) != std::string::npos; start = bar + 1)
      pieces.push_back(page.content.substr(start, bar - start));
    pieces.push_back(page.content.substr(start));
    size_t page_num = objects.size() + 1;
    kids += std::to_string(page_num) + " 0 R ";
    objects.emplace_back();
    std::string refs;
    for (const auto &piece : pieces) {
      refs += std::to_string(objects.size() + 1) + " 0 R ";
      objects.push_back("<< /Length " + std::to_string(piece.size()) + " >>\nstream\n" + piece +
                        "\nendstream");
    }
    std::string contents = pieces.size() > 1 ? "[" + refs + "null]" : refs;
    objects[page_num - 1] = "<< /Type /Page /Parent 2 0 R " + page.boxes +
                            " /Resources << /ProcSet [/PDF] >> /Contents " + contents + " >>";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>";
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); i++) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

} // namespace xdvtest
