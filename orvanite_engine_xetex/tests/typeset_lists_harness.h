/* Shared pieces of the list-building tests: INITEX runs that read the TFM
 * fonts of the texdata bundle (env ORVANITE_TEXDATA), and a builder of small
 * TFM files for the loader's checks. */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "scan_harness.h"

namespace ovtest {

inline std::string texdata_dir()
{
    const char *d = std::getenv("ORVANITE_TEXDATA");
    return d ? std::string(d) : std::string();
}

#define REQUIRE_TEXDATA()                                                                                              \
    do {                                                                                                               \
        if (ovtest::texdata_dir().empty())                                                                             \
            GTEST_SKIP() << "ORVANITE_TEXDATA is not set";                                                             \
    } while (0)

/* The catcodes a plain-less INITEX program needs, full box displays, and
 * diagnostics in the log only. */
inline const char *lists_preamble()
{
    return "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\^=7\n"
           "\\showboxdepth=100 \\showboxbreadth=100 \\batchmode\n";
}

/* One INITEX run of `body` after the preamble, with the texdata bundle and,
 * when given, extra files (name, bytes) in the run directory. */
inline TexRun run_lists(const std::string &body,
                        const std::vector<std::pair<std::string, std::vector<uint8_t>>> &files = {})
{
    TexOptions opt;
    opt.dir = fresh_dir();
    for (auto &f : files) {
        std::ofstream out(opt.dir / f.first, std::ios::binary);
        out.write(reinterpret_cast<const char *>(f.second.data()), (std::streamsize) f.second.size());
    }
    opt.extra_args = {"--bundle", texdata_dir()};
    return run_tex(std::string(lists_preamble()) + body + "\n\\end\n", opt);
}

inline std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* A TFM file put together table by table; `bytes()` fills in the twelve
 * header numbers from the table sizes unless a test overrides them. */
struct TfmBuilder {
    int bc = 'A', ec = 'B';
    std::vector<uint32_t> header{0, 10u << 20}; // check sum, design size 10pt
    std::vector<uint32_t> chars;                // a b c d packed big-endian
    std::vector<uint32_t> widths{0, 1u << 19};  // 0, 0.5 of the design size
    std::vector<uint32_t> heights{0};
    std::vector<uint32_t> depths{0};
    std::vector<uint32_t> italics{0};
    std::vector<uint32_t> ligkern;
    std::vector<uint32_t> kerns;
    std::vector<uint32_t> exten;
    std::vector<uint32_t> params{0, 1u << 18, 0, 0, 0, 1u << 20, 0};
    int lf_adjust = 0;

    static uint32_t word(int a, int b, int c, int d)
    {
        return (uint32_t) a << 24 | (uint32_t) b << 16 | (uint32_t) c << 8 | (uint32_t) d;
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint32_t> all;
        int lh = (int) header.size();
        int lf = 6 + lh + (int) chars.size() + (int) widths.size() + (int) heights.size() + (int) depths.size() +
                 (int) italics.size() + (int) ligkern.size() + (int) kerns.size() + (int) exten.size() +
                 (int) params.size() + lf_adjust;
        int n[12] = {lf,
                     lh,
                     bc,
                     ec,
                     (int) widths.size(),
                     (int) heights.size(),
                     (int) depths.size(),
                     (int) italics.size(),
                     (int) ligkern.size(),
                     (int) kerns.size(),
                     (int) exten.size(),
                     (int) params.size()};
        for (int k = 0; k < 12; k += 2)
            all.push_back((uint32_t) n[k] << 16 | (uint32_t) n[k + 1]);
        for (auto *t : {&header, &chars, &widths, &heights, &depths, &italics, &ligkern, &kerns, &exten, &params})
            all.insert(all.end(), t->begin(), t->end());
        std::vector<uint8_t> out;
        for (uint32_t w : all) {
            out.push_back((uint8_t) (w >> 24));
            out.push_back((uint8_t) (w >> 16));
            out.push_back((uint8_t) (w >> 8));
            out.push_back((uint8_t) w);
        }
        return out;
    }
};

} // namespace ovtest
