// Fuzz target: native font loading on damaged font files. A small INITEX
// document loads the input as `\font\x="[fuzz.otf]"` (at a size, at its
// design size, scaled, with features, as Graphite) and then does what a
// document does with a font: shapes words (ligatures, kerning, marks,
// right-to-left and complex scripts, characters outside the BMP), breaks a
// paragraph, asks the font metrics, glyph bounds, names and OpenType
// script/language/feature tags, sets math through the MATH table (scripts,
// radicals, accents, extensible delimiters) and ships a page out.
//
// Inputs come in two forms. An input that starts like a font file (an sfnt
// version tag, a collection tag, a Type 1 header) is the font file itself.
// Any other input edits a real font of the TeX data directory (env
// ORVANITE_TEXDATA): its first byte picks the font (an OpenType text font,
// the Latin Modern math font, a TrueType font), and each following group
// of three bytes writes one byte into one table of it (or the table
// directory) at a position that favours the table's header, or cuts the
// file short (first byte 0xFF). So even the short inputs of a brief run
// without a corpus reach the table readers behind FreeType's and
// HarfBuzz's first checks.
//
// Every input must end in a run that finishes (a font that does not load is
// the TeX error "Font ... not loadable"), or in the engine's fatal-error
// path, never in a crash, a sanitizer report or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scan_memory_host.h"

namespace {

const char *kDocument =
    "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6 \\catcode`\\$=3 \\catcode`\\^=7 \\catcode`\\_=8\n"
    "\\batchmode \\XeTeXtracingfonts=1 \\tracinglostchars=1 \\XeTeXuseglyphmetrics=1\n"
    "\\font\\x=\"[fuzz.otf]\" at 10pt\n"
    "\\font\\s=\"[fuzz.otf]\" at 7pt \\font\\ss=\"[fuzz.otf]\" scaled 500\n"
    "\\font\\d=\"[fuzz.otf]\"\n"
    "\\font\\f=\"[fuzz.otf]:+smcp;-liga;+kern=2;script=latn;language=DEU;letterspace=3;"
    "embolden=2;extend=1.1;slant=0.2;color=FF000080\" at 11pt\n"
    "\\font\\v=\"[fuzz.otf]:vertical\" at 9pt\n"
    "\\font\\g=\"[fuzz.otf]/GR:1=2\" at 10pt\n"
    "\\font\\o=\"[fuzz.otf:1]/OT:script=arab\" at 10pt\n"
    "\\def\\m#1{\\message{[#1]}}\\x\n"
    "\\m{\\fontname\\x|\\fontname\\d|\\the\\fontdimen1\\x|\\the\\fontdimen2\\x|\\the\\fontdimen5\\x|"
    "\\the\\fontdimen8\\x|\\the\\XeTeXfonttype\\x|\\the\\XeTeXcountglyphs\\x}\n"
    "\\m{\\the\\XeTeXfirstfontchar\\x|\\the\\XeTeXlastfontchar\\x|\\the\\XeTeXcharglyph`A|"
    "\\the\\XeTeXglyphindex\"A\" |\\XeTeXglyphname\\x 1|\\XeTeXglyphname\\x 65535}\n"
    "\\m{\\the\\fontcharwd\\x`f|\\the\\fontcharht\\x`f|\\the\\fontchardp\\x`g|\\the\\fontcharic\\x`f|"
    "\\the\\XeTeXglyphbounds1 1|\\the\\XeTeXglyphbounds2 2|\\the\\XeTeXglyphbounds3 65535|"
    "\\the\\XeTeXglyphbounds4 3}\n"
    "\\m{\\the\\XeTeXOTcountscripts\\x|\\the\\XeTeXOTscripttag\\x0|"
    "\\the\\XeTeXOTcountlanguages\\x\\XeTeXOTscripttag\\x0|"
    "\\the\\XeTeXOTlanguagetag\\x\\XeTeXOTscripttag\\x0 0|"
    "\\the\\XeTeXOTcountfeatures\\x\\XeTeXOTscripttag\\x0 0|"
    "\\the\\XeTeXOTfeaturetag\\x\\XeTeXOTscripttag\\x0 0 0|\\the\\XeTeXOTscripttag\\x 100}\n"
    "\\m{\\the\\XeTeXcountfeatures\\g|\\the\\XeTeXfeaturecode\\g 0|\\the\\XeTeXcountselectors\\g 1|"
    "\\XeTeXfeaturename\\g 1|\\XeTeXselectorname\\g 1 0}\n"
    "\\setbox0\\hbox{\\x office ff AVAT fi a^^^^0301e^^^^0308 ^^^^05d0^^^^05d1^^^^05bc abc ^^^^0627^^^^0644"
    "^^^^0639^^^^0631^^^^0628 ^^^^0915^^^^094d^^^^0937 ^^^^845b^^^^fe00 ^^^^^^01d400 \\XeTeXglyph 3"
    "\\XeTeXglyph 65535 x\\/}\n"
    "\\setbox1\\hbox{\\f office Tax \\v vertical \\g graphite \\o ^^^^0627^^^^0644 \\d d \\ss ss}\n"
    "\\setbox2\\vbox{\\hsize=60pt \\pretolerance=-1 \\hyphenpenalty=0 \\x \\hyphenchar\\x=`- "
    "\\XeTeXlinebreaklocale \"en\" Paragraphs of words that break into lines with hyphenation "
    "and justification: office affluent waffle.\\par}\n"
    "\\textfont0=\\x \\scriptfont0=\\s \\scriptscriptfont0=\\ss \\textfont1=\\x \\scriptfont1=\\s "
    "\\scriptscriptfont1=\\ss \\textfont2=\\x \\scriptfont2=\\s \\scriptscriptfont2=\\ss "
    "\\textfont3=\\x \\scriptfont3=\\s \\scriptscriptfont3=\\ss\n"
    "\\setbox3\\hbox{$\\Umathchar\"0\"1\"0061^{\\Umathchar\"0\"1\"0062}_{\\Umathchar\"0\"1\"0063}"
    "\\Uradical\"1\"221A{\\Umathchar\"0\"1\"0078\\vrule height 25pt}"
    "\\Umathaccent\"0\"1\"0302{\\Umathchar\"0\"1\"0061}\\Umathchar\"1\"1\"2211\\limits^1_2"
    "\\left\\Udelimiter\"4\"1\"0028 \\vrule height 40pt depth 20pt\\middle\\Udelimiter\"0\"1\"007C"
    "\\Umathchar\"0\"1\"0041\\over\\Umathchar\"0\"1\"0042\\right\\Udelimiter\"5\"1\"0029"
    "\\Umathaccent\"0\"1\"0302{\\Umathchar\"0\"1\"0061\\vrule width 30pt}"
    "\\scriptstyle\\Umathchar\"0\"1\"0066^{\\Umathchar\"0\"1\"0067}$}\n"
    "\\setbox4\\vbox{\\hsize=100pt \\noindent\\x a $$\\displaystyle\\Umathchar\"1\"1\"222B\\nolimits^1_0"
    "\\Uradical\"1\"221A{\\Umathchar\"0\"1\"0078\\over\\Umathchar\"0\"1\"0079}"
    "\\left\\Udelimiter\"4\"1\"007B\\vrule height 80pt\\right.\\eqno\\Umathchar\"0\"1\"0031$$\\par}\n"
    "\\showbox0 \\showbox3\n"
    "\\shipout\\vbox{\\box0 \\box1 \\box2 \\box3 \\box4}\n"
    "\\end\n";

std::vector<uint8_t> slurp(const std::string &path)
{
    std::vector<uint8_t> bytes;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            bytes.push_back((uint8_t) c);
        std::fclose(f);
    }
    return bytes;
}

uint32_t be32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t) b[at] << 24 | (uint32_t) b[at + 1] << 16 | (uint32_t) b[at + 2] << 8 | b[at + 3];
}

// A base font and its regions: the table directory first, then each table
// the directory names that lies inside the file.
struct Base {
    std::vector<uint8_t> bytes;
    std::vector<std::pair<size_t, size_t>> regions; // start, length
};

Base load_base(const std::string &path)
{
    Base b;
    b.bytes = slurp(path);
    if (b.bytes.size() < 12)
        return b;
    size_t tables = (size_t) b.bytes[4] << 8 | b.bytes[5];
    size_t dir_end = 12 + 16 * tables;
    if (dir_end > b.bytes.size())
        return b;
    b.regions.push_back({0, dir_end});
    for (size_t k = 0; k < tables; k++) {
        size_t offset = be32(b.bytes, 12 + 16 * k + 8), length = be32(b.bytes, 12 + 16 * k + 12);
        if (length > 0 && offset < b.bytes.size() && length <= b.bytes.size() - offset)
            b.regions.push_back({offset, length});
    }
    return b;
}

std::vector<Base> load_bases()
{
    std::vector<Base> bases;
    const char *texdata = std::getenv("ORVANITE_TEXDATA");
    if (texdata == nullptr)
        return bases;
    for (const char *name : {"lmroman10-regular.otf", "latinmodern-math.otf", "DejaVuSansMono.ttf"}) {
        Base b = load_base(std::string(texdata) + "/" + name);
        if (!b.regions.empty())
            bases.push_back(std::move(b));
    }
    return bases;
}

bool looks_like_a_font_file(const uint8_t *data, size_t size)
{
    static const char *const starts[] = {"\x00\x01\x00\x00", "OTTO", "true", "typ1", "ttcf", "%!", "\x80\x01"};
    for (const char *s : starts) {
        size_t n = s[0] == '\0' ? 4 : std::strlen(s);
        if (size >= n && std::memcmp(data, s, n) == 0)
            return true;
    }
    return false;
}

std::vector<uint8_t> edited(const std::vector<Base> &bases, const uint8_t *data, size_t size)
{
    const Base &base = bases[data[0] % bases.size()];
    std::vector<uint8_t> font = base.bytes;
    for (size_t at = 1; at + 3 <= size; at += 3) {
        const uint8_t *e = data + at;
        // Positions crowd towards the start of a table, where its counts
        // and offsets are.
        uint64_t p = e[1];
        if (e[0] == 0xFF) {
            font.resize(font.size() - (size_t) (p * p * font.size() / 65536));
            continue;
        }
        const auto &region = base.regions[e[0] % base.regions.size()];
        size_t pos = region.first + (size_t) (p * p * region.second / 65536);
        if (pos < font.size())
            font[pos] = e[2];
    }
    return font;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<Base> bases = load_bases();
    ovtest::MemoryHooks hooks;
    hooks.fs.put("fuzz.tex", kDocument);
    if (size > 0 && !bases.empty() && !looks_like_a_font_file(data, size))
        hooks.fs.files["fuzz.otf"] = std::make_shared<std::vector<uint8_t>>(edited(bases, data, size));
    else
        hooks.fs.files["fuzz.otf"] = std::make_shared<std::vector<uint8_t>>(data, data + size);
    (void) ovtest::run_in_memory(hooks, "fuzz.tex", true);
    return 0;
}
