// Runs font-embedding routines directly inside a converter run of their own,
// with named inputs served from memory and the warnings kept.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pdfdoc_harness.hpp"

namespace fonttest {

struct EngineRun {
  bool ok = false;
  std::string error;
};

inline void call_function(void *data) { (*static_cast<std::function<void()> *>(data))(); }

// body runs as a converter run; a fatal error comes back in error. body
// keeps no objects with destructors alive across a call that may end the run.
inline EngineRun run_in_engine(xdvtest::MemoryHooks &hooks, std::function<void()> body) {
  EngineRun r;
  r.ok = xdvtest::run_engine(hooks, call_function, &body, &r.error);
  return r;
}

inline std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

} // namespace fonttest
