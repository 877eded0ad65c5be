// Fuzz target: shipping out boxes built from the input. Each byte is one
// item of a list (kerns, glue, rules and leaders of dimensions up to
// \maxdimen either way, the TeX--XeT direction commands, nested horizontal
// and vertical boxes, in which the same items are vertical or start a
// paragraph, the last box taken into a register and split off it by
// \vsplit), so that the lists reach widths and heights far past \maxdimen
// and segments reversed inside them; the box is shipped out of an INITEX
// run in memory, and what is left in the register goes to the page
// builder. The document is made only of these items, and a leader box is
// 1000pt wide or high, so every input ends soon: it ships its page or
// stops with an error, never crashes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scan_memory_host.h"

namespace {

const char *const kDimens[] = {"0pt", "1pt", "16383.99999pt", "-16383.99999pt", "8000pt", "-3pt", "0.5pt", "12345pt"};

std::string document(const uint8_t *data, size_t size)
{
    std::string d = "\\catcode`\\{=1 \\catcode`\\}=2 \\batchmode\\TeXXeTstate=1 \\shipout\\hbox{";
    int depth = 0;
    for (size_t i = 0; i < size; i++) {
        const std::string dim = kDimens[data[i] & 7];
        switch (data[i] >> 3) {
        case 0: d += "\\kern" + dim + " "; break;
        case 1: d += "\\hskip" + dim + " plus 1fil "; break;
        case 2: d += "\\vrule width" + dim + " height1pt "; break;
        case 3: d += "\\beginR "; break;
        case 4: d += "\\endR "; break;
        case 5: d += "\\beginL "; break;
        case 6: d += "\\endL "; break;
        case 7: d += "\\leaders\\hrule\\hskip" + dim + " "; break;
        case 8: d += "\\xleaders\\hbox to1000pt{\\vrule width1pt}\\hskip" + dim + " "; break;
        case 9:
            if (depth < 16) {
                d += "\\hbox{";
                depth++;
            }
            break;
        case 10:
            if (depth > 0) {
                d += "}";
                depth--;
            }
            break;
        case 11:
            if (depth < 16) {
                d += "\\hbox to" + dim + "{";
                depth++;
            }
            break;
        case 12:
            if (depth < 16) {
                d += "\\vbox{";
                depth++;
            }
            break;
        case 13: d += "\\vskip" + dim + " plus 1fil "; break;
        case 14: d += "\\xleaders\\vbox to1000pt{\\hrule height1pt}\\vskip" + dim + " "; break;
        case 15: d += "\\global\\setbox1\\lastbox "; break;
        case 16: d += "\\vsplit1 to" + dim + " "; break;
        default: break;
        }
    }
    d.append((size_t) depth, '}');
    return d + "}\\unvbox1 \\end\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ovtest::MemoryHooks hooks;
    if (size > 4096)
        return 0;
    hooks.fs.files.clear();
    hooks.fs.put("doc.tex", document(data, size));
    (void) ovtest::run_in_memory(hooks, "doc.tex", true);
    return 0;
}
