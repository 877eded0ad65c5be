// Fuzz target: the format loader on damaged formats. A small INITEX run
// (macros, token registers, sparse registers, glue, a shape, a TFM font and
// a box) is dumped once; each input then overwrites words of that format
// (eight bytes per edit: a position and a value, both big-endian), so the
// damage lands in a structurally valid file and reaches the checks behind
// the header. The damaged format is loaded and a short document uses what
// it holds. Every input must end in a run that finishes or is refused with
// a message, never in a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan_memory_host.h"

namespace {

const char *kSeed = "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\^=7\n"
                    "\\def\\greet#1#2.{[#1|#2]}\\long\\protected\\def\\p{^^^^1234}\n"
                    "\\toks5={abc}\\toks400={sparse}\\count3000=7 \\countdef\\big=5000 \\big=-17\n"
                    "\\skip3=1pt plus 2fil minus 1fill \\muskip300=4mu\n"
                    "\\parshape 2 1pt 2pt 3pt 4pt \\interlinepenalties 2 100 200\n"
                    "\\everyjob={\\message{[job]}}\\let\\L=\\greet \\chardef\\cd=`\\Z\n"
                    "\\font\\f=cmr10 \\f \\setbox1\\hbox{fi A\\kern1pt\\vrule\\hskip 2pt}\n"
                    "\\dump\n";

const char *kDocument = "\\batchmode\\message{\\greet a b.\\p\\the\\toks5\\the\\toks400\\the\\count3000\\the\\big}"
                        "\\message{\\the\\skip3\\the\\muskip300\\the\\parshapedimen3\\the\\interlinepenalties1\\L x y.}"
                        "\\showbox1 \\setbox2\\copy1 \\showthe\\fontdimen6\\f \\showlists\n"
                        "\\end\n";

std::vector<uint8_t> seed_format(ovtest::MemoryHooks &hooks)
{
    const char *texdata = std::getenv("ORVANITE_TEXDATA");
    std::string tfm_path = std::string(texdata ? texdata : ".") + "/cmr10.tfm";
    if (std::FILE *f = std::fopen(tfm_path.c_str(), "rb")) {
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        int c;
        while ((c = std::fgetc(f)) != EOF)
            bytes->push_back((uint8_t) c);
        std::fclose(f);
        hooks.fs.files["cmr10.tfm"] = bytes;
    }
    hooks.fs.put("seed.tex", kSeed);
    (void) ovtest::run_in_memory(hooks, "seed.tex", true);
    auto it = hooks.fs.files.find("seed.fmt");
    if (it == hooks.fs.files.end())
        std::abort(); // the seed must dump
    return *it->second;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ovtest::MemoryHooks hooks;
    static const std::vector<uint8_t> seed = seed_format(hooks);

    auto fmt = std::make_shared<std::vector<uint8_t>>(seed);
    for (size_t i = 0; i + 8 <= size; i += 8) {
        uint32_t at =
            (uint32_t) data[i] << 24 | (uint32_t) data[i + 1] << 16 | (uint32_t) data[i + 2] << 8 | data[i + 3];
        size_t pos = (at % (fmt->size() / 4)) * 4;
        for (int k = 0; k < 4; k++)
            (*fmt)[pos + k] = data[i + 4 + k];
    }
    if (size % 8 != 0)
        fmt->resize(fmt->size() - (size % 8) * 16); // a cut file now and then

    hooks.fs.files["damaged.fmt"] = fmt;
    hooks.fs.put("doc.tex", kDocument);
    (void) ovtest::run_in_memory(hooks, "doc.tex", false, "damaged.fmt");
    return 0;
}
