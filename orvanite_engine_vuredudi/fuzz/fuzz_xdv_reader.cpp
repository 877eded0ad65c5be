// Fuzz target: whole conversions of arbitrary bytes as an XDV file. Every
// input must end in a PDF or in the converter's fatal message, never in a
// crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>

#include "../tests/pdfdoc_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xdvtest::Bytes xdv(data, data + size);
  xdvtest::ConvertOptions options;
  options.compress = false; // the reader, not zlib, is under test
  (void)xdvtest::convert(xdv, options);
  return 0;
}
