// Fuzz target: the TFM loader on arbitrary bytes. A tiny INITEX document
// loads the input as a font and sets a character in it, so a file that the
// loader accepts also goes through the character loop's ligature/kern
// program and packaging. Every input must end in a run that finishes (with
// or without a "Bad metric" error), never in a crash or a hang.
#include <cstddef>
#include <cstdint>

#include "scan_memory_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ovtest::MemoryHooks hooks;
    hooks.fs.put("fuzz.tex", "\\catcode`\\{=1 \\catcode`\\}=2 \\batchmode\n"
                             "\\font\\x=fuzzed \\x\n"
                             "\\setbox0\\hbox{A AV fi ffl\\char0 \\char255 \\/}\\showbox0\n"
                             "\\setbox2\\hbox{\\accent1 a}\\showlists\n"
                             "\\end\n");
    hooks.fs.files["fuzzed.tfm"] = std::make_shared<std::vector<uint8_t>>(data, data + size);
    (void) ovtest::run_in_memory(hooks, "fuzz.tex", true);
    return 0;
}
