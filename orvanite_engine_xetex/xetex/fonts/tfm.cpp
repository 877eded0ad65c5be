/* TFM fonts: `read_font_info` loads a TeX font metric file named by \font
 * into font_info and the per-font arrays (handing quoted names and names
 * without a metric file to the native-font loader), `new_character` makes a
 * character node after checking that the font has the character, and
 * `char_warning` reports one it lacks.
 *
 * A metric file is outside input. The whole file is read into memory first
 * and every count, index and table bound in it is checked before anything
 * is stored or looked up; a file that fails a check is refused as a whole
 * and leaves the font tables as they were. */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>
#include <vector>

#include <teckit/TECkit_Engine.h>

/* The mapping requested with ":mapping=" after a TFM name, between the
 * name split and the loading of the mapping. */
static char *saved_mapping_name;
// Set once the fontspec hint has been given, so it appears once until tfm_reset_run_state clears
// it.
static bool gave_char_warning_help;

/* Native fonts and TECkit mappings come from the native-font layer. */
int32_t load_native_font(int32_t u, int32_t nom, int32_t aire, int32_t s);
void *load_mapping_file(const char *s, const char *e, char byte_mapping);
int32_t new_native_character(int32_t f, int32_t c);

// Clears what one run may leave behind. The pointer is nulled after the free because
// check_for_tfm_font_mapping frees it again.
void tfm_reset_run_state(void)
{
    free(saved_mapping_name);
    saved_mapping_name = nullptr;
    gave_char_warning_help = false;
}

/* ---------------------------------------------------------------- mappings */

static void check_for_tfm_font_mapping(void)
{
    // A name may remain from an earlier request whose metric file was not found or was refused,
    // and it must not reach this font.
    free(saved_mapping_name);
    saved_mapping_name = nullptr;
    if (name_of_file == nullptr)
        return;
    // Cuts the suffix off name_of_file in place, so the file is opened under the bare name.
    // "cmr10:mapping= foo" leaves "cmr10" with name_length 5 and saves "foo"; with nothing after
    // the equals sign no mapping is saved.
    char *cp = strstr(name_of_file, ":mapping=");
    if (cp == nullptr)
        return;
    *cp = '\0';
    cp += strlen(":mapping=");
    // The cast keeps bytes of 128 and above from turning negative and being skipped as blanks.
    while (*cp != '\0' && (unsigned char) *cp <= ' ')
        cp++;
    if (*cp != '\0')
        saved_mapping_name = xstrdup(cp);
    name_length = (int32_t) strlen(name_of_file);
}

// Uses up the saved name, so the mapping applies to one font only; without a saved name the result
// is null.
static void *load_tfm_font_mapping(void)
{
    void *rval = nullptr;
    if (saved_mapping_name != nullptr) {
        rval = load_mapping_file(saved_mapping_name, saved_mapping_name + strlen(saved_mapping_name), 1);
        free(saved_mapping_name);
        saved_mapping_name = nullptr;
    }
    return rval;
}

// Maps one character code to the first byte the converter produces, or to 0 if it produces none. A
// null converter means no mapping and returns c unchanged.
int32_t apply_tfm_font_mapping(void *cnv, int32_t c)
{
    if (cnv == nullptr)
        return c;
    UniChar in = (UniChar) c;
    Byte out[2];
    UInt32 in_used = 0, out_used = 0;
    // The final 1 says the input is complete, so the converter does not hold the character back
    // waiting for context.
    TECkit_ConvertBuffer((TECkit_Converter) cnv, (const Byte *) &in, sizeof in, &in_used, out, sizeof out, &out_used,
                         1);
    // Without the reset, the ended conversion would carry over into the next character.
    TECkit_ResetConverter((TECkit_Converter) cnv);
    if (out_used < 1)
        return 0;
    return out[0];
}

/* ---------------------------------------------------------------- the metric file */

/* The file's bytes with checked reads: any read past the end marks the
 * file bad and gives zeros. */
struct tfm_reader {
    // Borrowed from the caller's buffer, which must outlive the reader and not grow meanwhile.
    const unsigned char *data;
    size_t size;
    size_t pos;
    // Once set it stays set, so a run of reads can be checked once at its end.
    bool bad;

    int32_t byte(void)
    {
        if (pos >= size) {
            bad = true;
            return 0;
        }
        return data[pos++];
    }
    /* A 16-bit number whose high byte must stay below 128. */
    int32_t sixteen(void)
    {
        int32_t hi = byte();
        if (hi > 127)
            bad = true;
        return hi * 256 + byte();
    }
};

/* The scaled-word rule of the dimensions: bytes a b c d of a fix_word at
 * size z (prepared into alpha, beta). */
static scaled store_scaled(tfm_reader &r, int32_t z, int32_t alpha, int32_t beta)
{
    // The initialisers run from left to right, so the bytes are taken in file order.
    int32_t a = r.byte(), b = r.byte(), c = r.byte(), d = r.byte();
    // z is below 2^23 here, which keeps each product and sum within 32 bits. At 10pt z is 655360
    // and beta 16, so the bytes 0, 8, 0, 0 (one half) give 8 * 655360 / 16 = 327680, which is 5pt.
    scaled sw = (((((d * z) / 256) + (c * z)) / 256) + (b * z)) / beta;
    if (a == 0)
        return sw;
    // A first byte of 255 marks a negative number, and alpha is by now 16 times the size. The
    // bytes 255, 248, 0, 0 at 10pt give 10158080 - 10485760 = -327680, or -5pt. Any first byte but
    // 0 and 255 means a value of 16 or more in size and is refused.
    if (a == 255)
        return sw - alpha;
    r.bad = true;
    return 0;
}

static void print_font_request(int32_t s)
{
    print_cstr("\"");
    print_cstr(name_of_file != nullptr ? name_of_file : "");
    print_cstr("\"");
    // A negative s is a magnification in thousandths, otherwise s is a size in scaled points.
    if (s < 0) {
        print_cstr(" scaled ");
        print_int(-s);
    } else {
        print_cstr(" at ");
        print_scaled(s);
        print_cstr("pt");
    }
}

/* The tracing diagnostic of font requests (\XeTeXtracingfonts). */
static void begin_font_trace(void)
{
    begin_diagnostic();
    diagnostic_begin_capture_warning_here();
}

static void end_font_trace(void)
{
    capture_to_diagnostic(nullptr);
    end_diagnostic(false);
}

enum tfm_failure { tfm_ok, tfm_not_found, tfm_bad, tfm_name_too_long };

/* Read and check the open metric file into font number font_ptr + 1.
 * Returns false for a bad file; nothing is committed then. */
static bool load_tfm(ov_input_handle h, int32_t nom, int32_t aire, int32_t s, int32_t *result)
{
    /* The longest file the header can describe: lf < 32768 words. */
    constexpr size_t max_tfm_bytes = 32768 * 4;
    std::vector<unsigned char> buf;
    {
        unsigned char chunk[4096];
        // Stops soon after the limit, so an oversized file costs at most one extra chunk of
        // memory. A read error ends the loop like the end of the file, and the length test below
        // catches what is then missing.
        while (buf.size() <= max_tfm_bytes) {
            ssize_t n = ovstub_input_read_partial(h, chunk, sizeof chunk);
            if (n <= 0)
                break;
            buf.insert(buf.end(), chunk, chunk + n);
        }
    }
    tfm_reader r{buf.data(), buf.size(), 0, false};

    int32_t lf = r.sixteen(), lh = r.sixteen(), bc = r.sixteen(), ec = r.sixteen();
    // bc may be ec + 1, which describes a font without characters.
    if (r.bad || bc > ec + 1 || ec > 255)
        return false;
    // Only bc = 256 with ec = 255 gets here. The pair 1 and 0 still counts zero characters but
    // keeps both codes within a byte.
    if (bc > 255) {
        bc = 1;
        ec = 0;
    }
    int32_t nw = r.sixteen(), nh = r.sixteen(), nd = r.sixteen(), ni = r.sixteen();
    int32_t nl = r.sixteen(), nk = r.sixteen(), ne = r.sixteen(), np = r.sixteen();
    if (r.bad)
        return false;
    // The parts must add up exactly. With lh = 2, codes 65 to 90, nw = 5, nh = 3, nd = 2, ni = 1,
    // np = 7 and the rest 0, lf must be 6 + 2 + 26 + 5 + 3 + 2 + 1 + 7 = 52.
    if (lf != 6 + lh + (ec - bc + 1) + nw + nh + nd + ni + nl + nk + ne + np)
        return false;
    if (nw == 0 || nh == 0 || nd == 0 || ni == 0)
        return false;
    if (lh < 2)
        return false;
    /* Everything the header announces must be in the file. */
    if ((size_t) lf * 4 > r.size)
        return false;

    // The counts and the header are not kept in font_info, while at least seven parameters are: np
    // = 2 reserves five more words.
    int32_t lf_words = lf - 6 - lh;
    if (np < 7)
        lf_words += 7 - np;
    // Must come before the first store into the arrays. Running out of room ends the run instead
    // of being reported as a bad file.
    if (font_ptr == font_max || fmem_ptr + lf_words > font_mem_size)
        _ov_abort("not enough memory to load another font");

    // The number is not taken until font_ptr moves at the end. A refusal before that leaves values
    // only above font_ptr and fmem_ptr, where the next load overwrites them.
    int32_t f = font_ptr + 1;
    // Shifted down by bc so that char_base[f] + c is the entry of character c. With fmem_ptr =
    // 1000, bc = 65 and ec = 90, char_base is 935 and the widths start at 1026, after 26 entries.
    char_base[f] = fmem_ptr - bc;
    width_base[f] = char_base[f] + ec + 1;
    height_base[f] = width_base[f] + nw;
    depth_base[f] = height_base[f] + nh;
    italic_base[f] = depth_base[f] + nd;
    lig_kern_base[f] = italic_base[f] + ni;
    // Shifted down because the operation byte of a kern step includes kern_flag; 256 times that
    // byte plus the remainder can then be added directly. Loops over the kerns add the shift back.
    kern_base[f] = lig_kern_base[f] + nl - kern_flag * 256;
    exten_base[f] = kern_base[f] + kern_flag * 256 + nk;
    param_base[f] = exten_base[f] + ne;

    /* Header: check sum and design size. */
    memory_cell qw;
    qw.v = 0;
    qw.b16.s3 = (uint16_t) r.byte();
    qw.b16.s2 = (uint16_t) r.byte();
    qw.b16.s1 = (uint16_t) r.byte();
    qw.b16.s0 = (uint16_t) r.byte();
    memory_cell check = qw;

    // Turns 20 fraction bits into 16 by dropping the lowest four. The bytes 0, 160, 0, 0 become
    // 160, then 40960, then 655360, which is 10pt. A first byte above 127 would be a negative
    // size.
    int32_t z = r.byte();
    if (z > 127)
        return false;
    z = z * 256 + r.byte();
    z = z * 256 + r.byte();
    z = z * 16 + r.byte() / 16;
    if (z < unity)
        return false;
    // The other header words are not used, but must be read past to reach the character table.
    for (int32_t k = 2; k < lh; k++) {
        r.byte();
        r.byte();
        r.byte();
        r.byte();
    }
    int32_t design_size = z;
    // -1000 keeps the design size; s = -1200 turns 10pt into 12pt.
    if (s != -1000)
        z = (s >= 0) ? s : xn_over_d(z, -s, 1000);
    // Kept apart because z may be halved below.
    int32_t size = z;

    /* Character information. */
    for (int32_t k = fmem_ptr; k <= width_base[f] - 1; k++) {
        int32_t a = r.byte(), b = r.byte(), c = r.byte(), d = r.byte();
        memory_cell w;
        w.v = 0;
        w.b16.s3 = (uint16_t) a;
        w.b16.s2 = (uint16_t) b;
        w.b16.s1 = (uint16_t) c;
        w.b16.s0 = (uint16_t) d;
        font_info[k] = w;
        // The height index is in the upper four bits of b and the depth index in the lower four,
        // so 0x21 means height 2 and depth 1. In c the italic index is above the two tag bits.
        if (a >= nw || b / 16 >= nh || b % 16 >= nd || c / 4 >= ni)
            return false;
        switch (c % 4) {
        case lig_tag:
            if (d >= nl)
                return false;
            break;
        case ext_tag:
            if (d >= ne)
                return false;
            break;
        case list_tag: {
            if (d < bc || d > ec)
                return false;
            /* A list of larger variants must not lead back to this
             * character; the steps only go down to stored entries. */
            int32_t cur = bc + (k - fmem_ptr);
            // A link to a higher code ends the walk and is followed when that character's turn
            // comes. The highest code in a loop finds it, since all the others are stored by then
            // and the walk returns to it.
            while (d < cur) {
                memory_cell qi = font_info[char_base[f] + d];
                if (char_tag(qi) != list_tag)
                    break;
                d = rem_byte(qi);
            }
            if (d == cur)
                return false;
            break;
        }
        default: break;
        }
    }
    if (r.bad)
        return false;

    /* Widths, heights, depths and italic corrections. */
    int32_t alpha = 16;
    // Halving z while doubling alpha leaves their product nearly unchanged and brings z below
    // 2^23, as store_scaled needs. For 256pt z is halved twice to 0x400000, alpha becomes 64 and
    // beta 4. Sizes must be under 2048pt, or beta would become 0.
    while (z >= 0x800000) {
        z = z / 2;
        alpha = alpha + alpha;
    }
    int32_t beta = 256 / alpha;
    alpha = alpha * z;
    for (int32_t k = width_base[f]; k <= lig_kern_base[f] - 1; k++)
        font_info[k].b32.s1 = store_scaled(r, z, alpha, beta);
    if (r.bad)
        return false;
    // Index 0 stands for no dimension, so the first entry of each table must be zero.
    if (font_info[width_base[f]].b32.s1 != 0 || font_info[height_base[f]].b32.s1 != 0 ||
        font_info[depth_base[f]].b32.s1 != 0 || font_info[italic_base[f]].b32.s1 != 0)
        return false;

    /* Ligature/kern program. */
    auto exists = [&](int32_t c) { return c >= bc && c <= ec && font_info[char_base[f] + c].b16.s3 > 0; };
    // No program can have more than 32767 steps, so this label fails the bch_label < nl test and
    // means no boundary program. Likewise 256 equals no byte, so it means no boundary character.
    int32_t bch_label = 0x7FFF;
    int32_t bchar = 256;
    if (nl > 0) {
        int32_t a = 0, b = 0, c = 0, d = 0;
        for (int32_t k = lig_kern_base[f]; k <= kern_base[f] + kern_flag * 256 - 1; k++) {
            a = r.byte();
            b = r.byte();
            c = r.byte();
            d = r.byte();
            memory_cell w;
            w.v = 0;
            w.b16.s3 = (uint16_t) a;
            w.b16.s2 = (uint16_t) b;
            w.b16.s1 = (uint16_t) c;
            w.b16.s0 = (uint16_t) d;
            font_info[k] = w;
            // Such a step does not act on a character pair: c and d form the index of another
            // step. In the very first step, 255 also names the boundary character in b.
            if (a > 128) {
                if (256 * c + d >= nl)
                    return false;
                if (a == 255 && k == lig_kern_base[f])
                    bchar = b;
            } else {
                // The boundary character may be named here without existing in the font.
                if (b != bchar && !exists(b))
                    return false;
                // Below 128 the step makes a ligature and d is the new character. Otherwise it is
                // a kern: c = 129 and d = 4 ask for kern 256 + 4 = 260, which must be below nk.
                if (c < 128) {
                    if (!exists(d))
                        return false;
                } else if (256 * (c - 128) + d >= nk) {
                    return false;
                }
                // A byte below 128 continues a + 1 steps further on: step 5 with a = 2 goes to
                // step 8, which must exist. 128 ends the program.
                if (a < 128 && k - lig_kern_base[f] + a + 1 >= nl)
                    return false;
            }
        }
        if (r.bad)
            return false;
        // The four bytes still hold the last step here. If it starts with 255, it gives the start
        // of the left boundary program, whose range the loop has checked.
        if (a == 255)
            bch_label = 256 * c + d;
    }
    for (int32_t k = kern_base[f] + kern_flag * 256; k <= exten_base[f] - 1; k++)
        font_info[k].b32.s1 = store_scaled(r, z, alpha, beta);
    if (r.bad)
        return false;

    /* Extensible recipes. */
    for (int32_t k = exten_base[f]; k <= param_base[f] - 1; k++) {
        int32_t a = r.byte(), b = r.byte(), c = r.byte(), d = r.byte();
        memory_cell w;
        w.v = 0;
        w.b16.s3 = (uint16_t) a;
        w.b16.s2 = (uint16_t) b;
        w.b16.s1 = (uint16_t) c;
        w.b16.s0 = (uint16_t) d;
        font_info[k] = w;
        // The first three pieces may be 0, meaning absent, but the repeated piece d must exist.
        if ((a != 0 && !exists(a)) || (b != 0 && !exists(b)) || (c != 0 && !exists(c)) || !exists(d))
            return false;
    }
    if (r.bad)
        return false;

    /* Parameters: the slant is a plain fix_word. */
    for (int32_t k = 1; k <= np; k++) {
        if (k == 1) {
            // The slant is a ratio and is not multiplied by the size; only its first byte carries
            // the sign. The bytes 0, 4, 0, 0 give 1024 * 16 = 16384, a quarter of unity.
            int32_t sw = r.byte();
            if (sw > 127)
                sw = sw - 256;
            sw = sw * 256 + r.byte();
            sw = sw * 256 + r.byte();
            font_info[param_base[f]].b32.s1 = sw * 16 + r.byte() / 16;
        } else {
            font_info[param_base[f] + k - 1].b32.s1 = store_scaled(r, z, alpha, beta);
        }
    }
    if (r.bad)
        return false;
    // Fills the words reserved when np is below 7, which would otherwise keep old contents.
    for (int32_t k = np + 1; k <= 7; k++)
        font_info[param_base[f] + k - 1].b32.s1 = 0;

    /* Commit. */
    font_check[f] = check;
    font_dsize[f] = design_size;
    font_size[f] = size;
    font_params[f] = (np >= 7) ? np : 7;
    hyphen_char[f] = int_par(default_hyphen_char_code);
    skew_char[f] = int_par(default_skew_char_code);
    // Stored as a position in font_info, not relative to the program.
    bchar_label[f] = (bch_label < nl) ? bch_label + lig_kern_base[f] : non_address;
    font_bchar[f] = bchar;
    // Stays equal to the boundary character only if the font has no real character of that code;
    // otherwise it becomes non_char.
    font_false_bchar[f] = bchar;
    if (bchar <= ec && bchar >= bc && exists(bchar))
        font_false_bchar[f] = non_char;
    font_name[f] = nom;
    font_area[f] = aire;
    font_bc[f] = (uint16_t) bc;
    font_ec[f] = (uint16_t) ec;
    font_glue[f] = TEX_NULL;
    font_used[f] = false;
    font_layout_engine[f] = nullptr;
    font_flags[f] = 0;
    font_letter_space[f] = 0;
    // Makes parameter k sit at param_base[f] + k, counting from 1. It has to follow the code
    // above, which counts from 0.
    param_base[f]--;
    fmem_ptr = fmem_ptr + lf_words;
    font_ptr = f;
    *result = f;
    return true;
}

// Returns the new font's number, or font_base if nothing could be loaded. A quoted name goes to
// the native loader first and then to the metric file; an unquoted name takes the opposite order,
// so either way the native loader is asked at most once.
int32_t read_font_info(int32_t u, int32_t nom, int32_t aire, int32_t s)
{
    int32_t g = font_base;
    tfm_failure failure = tfm_ok;
    bool from_tfm = false;

    pack_file_name(nom, aire, cur_ext);
    if (int_par(XeTeX_tracing_fonts_code) > 0) {
        begin_font_trace();
        print_nl_cstr("Requested font ");
        print_font_request(s);
        end_font_trace();
    }

    if (quoted_filename) {
        g = load_native_font(u, nom, aire, s);
        if (g != font_base)
            return g;
    }

    if (length(nom) > 255 || length(aire) > 255) {
        failure = tfm_name_too_long;
    } else {
        pack_file_name(nom, aire, EMPTY_STRING);
        check_for_tfm_font_mapping();
        ov_input_handle h = ov_xetex_open_input(OV_INPUT_FORMAT_TFM);
        if (h == 0) {
            if (!quoted_filename) {
                g = load_native_font(u, nom, aire, s);
                if (g != font_base)
                    return g;
            }
            failure = tfm_not_found;
        } else {
            from_tfm = true;
            if (load_tfm(h, nom, aire, s, &g)) {
                // Done only after a successful load, since g is the index for the mapping.
                font_mapping[g] = load_tfm_font_mapping();
            } else {
                g = font_base;
                failure = tfm_bad;
            }
            ovstub_input_close(h);
        }
    }

    // Suppressing the error silences the message only; the result is still font_base.
    if (failure != tfm_ok && int_par(suppress_fontnotfound_error_code) == 0) {
        /* The name as it was asked for, without the mapping suffix cut. */
        pack_file_name(nom, aire, cur_ext);
        error_here_with_diagnostic("Font ");
        sprint_cs(u);
        print_char('=');
        if (file_name_quote_char != 0)
            print_char(file_name_quote_char);
        print_file_name(nom, aire, cur_ext);
        if (file_name_quote_char != 0)
            print_char(file_name_quote_char);
        // A request for the natural size (-1000) prints no size.
        if (s >= 0) {
            print_cstr(" at ");
            print_scaled(s);
            print_cstr("pt");
        } else if (s != -1000) {
            print_cstr(" scaled ");
            print_int(-s);
        }
        switch (failure) {
        case tfm_bad: print_cstr(" not loadable: Bad metric (TFM) file"); break;
        case tfm_name_too_long: print_cstr(" not loadable: Metric (TFM) file name too long"); break;
        default: print_cstr(" not loadable: Metric (TFM) file or installed font not found"); break;
        }
        capture_to_diagnostic(nullptr);
        help_lines(5, "I wasn't able to read the size data for this font,", "so I will ignore the font specification.",
                   "[Wizards can fix TFM files using TFtoPL/PLtoTF.]", "You might try inserting a different font spec;",
                   "e.g., type `I\\font<same font id>=<substitute font name>'.");
        error();
    }

    // Native fonts have returned before this point, so only a metric file or a failure is traced
    // here.
    if (int_par(XeTeX_tracing_fonts_code) > 0 && (from_tfm || g == font_base)) {
        begin_font_trace();
        if (g == font_base) {
            print_nl_cstr(" -> font not found, using \"nullfont\"");
        } else {
            print_nl_cstr(" -> ");
            print_cstr(name_of_file != nullptr ? name_of_file : "");
        }
        end_font_trace();
    }
    return g;
}

/* ---------------------------------------------------------------- characters */

void char_warning(int32_t f, int32_t c)
{
    // Above 0 the loss is logged, above 1 also shown on the terminal, and above 2 raised as an
    // error.
    if (int_par(tracing_lost_chars_code) > 0) {
        int32_t old_setting_ = int_par(tracing_online_code);
        bool as_error = int_par(tracing_lost_chars_code) > 2;
        if (int_par(tracing_lost_chars_code) > 1)
            int_par(tracing_online_code) = 1;
        if (as_error) {
            error_here_with_diagnostic("Missing character: There is no ");
        } else {
            begin_diagnostic();
            print_nl_cstr("");
            diagnostic_begin_capture_warning_here();
            print_cstr("Missing character: There is no ");
        }
        if (c < 0x10000)
            print(c);
        else
            print_char(c);
        print_cstr(" (");
        if (is_native_font(f))
            print_ucs_code(c);
        else
            print_hex(c);
        print_cstr(") in font ");
        print(font_name[f]);
        if (!as_error)
            print_char('!');
        // Restored before error() so that the forced terminal output covers this message alone.
        int_par(tracing_online_code) = old_setting_;
        capture_to_diagnostic(nullptr);
        if (as_error) {
            help_ptr = 0;
            error();
        } else {
            end_diagnostic(false);
        }
    }

    /* The host hears of every lost character, whatever the tracing. */
    char utf8[8];
    // Encodes c as UTF-8: 0x20AC becomes E2 82 AC. The longest form is four bytes, so the buffer
    // has room for the closing zero.
    uint32_t u = (uint32_t) c;
    size_t n = 0;
    if (u < 0x80) {
        utf8[n++] = (char) u;
    } else if (u < 0x800) {
        utf8[n++] = (char) (0xC0 | (u >> 6));
        utf8[n++] = (char) (0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        utf8[n++] = (char) (0xE0 | (u >> 12));
        utf8[n++] = (char) (0x80 | ((u >> 6) & 0x3F));
        utf8[n++] = (char) (0x80 | (u & 0x3F));
    } else {
        utf8[n++] = (char) (0xF0 | ((u >> 18) & 0x07));
        utf8[n++] = (char) (0x80 | ((u >> 12) & 0x3F));
        utf8[n++] = (char) (0x80 | ((u >> 6) & 0x3F));
        utf8[n++] = (char) (0x80 | (u & 0x3F));
    }
    utf8[n] = '\0';
    char *fn = gettexstring(font_name[f]);
    ovstub_issue_warning("could not represent character \"%s\" (0x%x) in font \"%s\"", utf8, (unsigned) c, fn);
    // The string from gettexstring belongs to this function.
    free(fn);
    if (!gave_char_warning_help) {
        ovstub_issue_warning("  you may need to load the `fontspec` package and use (e.g.) \\setmainfont to");
        ovstub_issue_warning("  choose a different font that covers the unrepresentable character(s)");
        gave_char_warning_help = true;
    }
}

// Returns a new character node, or TEX_NULL after a warning if the font lacks the character, so
// callers must test the result. The node keeps c itself, although the check is made on the
// effective code.
int32_t new_character(int32_t f, int32_t c)
{
    if (is_native_font(f))
        return new_native_character(f, c);
    int32_t ec = effective_char(false, f, c);
    // The range tests come first because char_info would otherwise read outside this font's table.
    if (font_bc[f] <= ec && font_ec[f] >= ec && char_exists(char_info(f, ec))) {
        int32_t p = get_avail();
        font(p) = (uint16_t) f;
        character(p) = (uint16_t) c;
        return p;
    }
    char_warning(f, c);
    return TEX_NULL;
}
