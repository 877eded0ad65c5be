/* Opening input files: with a default suffix, and font files recognised by
 * their signatures (Type 1, TrueType, OpenType, Mac dfont); removing
 * temporary files unless the options keep them. */
#include "vdd_utils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ------------------------------------------------------------------ files */

ov_input_handle vdd_ov_open(const char *filename, const char *suffix, int format) {
    // The suffix is added only when the whole name, directories included, has no dot: with ".otf",
    // "a" opens "a.otf" but "a.b" is opened as given.
    if (suffix && suffix[0] && !strchr(filename, '.')) {
        size_t n = strlen(filename) + strlen(suffix) + 1;
        char *q = NEW(n, char);
        snprintf(q, n, "%s%s", filename, suffix);
        ov_input_handle handle = ovstub_input_open(q, format, 0);
        free(q);
        return handle;
    }
    return ovstub_input_open(filename, format, 0);
}

/* Reads exactly n bytes at the current position. */
static int read_exact(ov_input_handle handle, void *buf, size_t n) {
    ssize_t got = vdd_read_upto(handle, buf, n);
    return got >= 0 && (size_t)got == n;
}

// On success the handle stands at offset 0 and is the caller's to close; on failure the result is
// 0 and the handle is already closed.
ov_input_handle vdd_open_type1_file(const char *filename) {
    ov_input_handle handle = ovstub_input_open(filename, OV_INPUT_FORMAT_TYPE1, 0);
    if (!handle)
        return 0;
    unsigned char sig[21];
    int ok = read_exact(handle, sig, sizeof(sig));
    ovstub_input_seek(handle, 0, SEEK_SET);
    // A PFB segment header takes six bytes (0x80, the segment type, a four-byte length), so the
    // PostScript text is looked for at offset 6. Plain-text Type 1 files lack the 0x80 and are
    // refused, as is a file shorter than 21 bytes.
    if (ok && sig[0] == 0x80 && sig[1] <= 3 &&
        (memcmp(sig + 6, "%!PS", 4) == 0 || memcmp(sig + 6, "%!FontType1", 11) == 0))
        return handle;
    ovstub_input_close(handle);
    return 0;
}

ov_input_handle vdd_open_truetype_file(const char *filename) {
    ov_input_handle handle = ovstub_input_open(filename, OV_INPUT_FORMAT_TRUETYPE, 0);
    if (!handle)
        return 0;
    unsigned char sig[4];
    int ok = read_exact(handle, sig, 4);
    ovstub_input_seek(handle, 0, SEEK_SET);
    static const unsigned char ttf_sig[4] = {0, 1, 0, 0};
    // Besides the two single-font signatures, "ttcf" lets font collections through; "OTTO" fonts
    // are left to vdd_open_opentype_file.
    if (ok && (memcmp(sig, "true", 4) == 0 || memcmp(sig, ttf_sig, 4) == 0 ||
               memcmp(sig, "ttcf", 4) == 0))
        return handle;
    ovstub_input_close(handle);
    return 0;
}

ov_input_handle vdd_open_opentype_file(const char *filename) {
    ov_input_handle handle = vdd_ov_open(filename, ".otf", OV_INPUT_FORMAT_OPENTYPE);
    if (!handle)
        return 0;
    unsigned char sig[4];
    int ok = read_exact(handle, sig, 4);
    ovstub_input_seek(handle, 0, SEEK_SET);
    if (ok && memcmp(sig, "OTTO", 4) == 0)
        return handle;
    ovstub_input_close(handle);
    return 0;
}

/* Reads an n-byte big-endian number; -1 at the end of the input. */
static int64_t read_be(ov_input_handle handle, int n) {
    // Four bytes bound n. A four-byte value is never negative in an int64_t, so -1 can only mean a
    // failed read.
    unsigned char buf[4];
    if (!read_exact(handle, buf, (size_t)n))
        return -1;
    int64_t v = 0;
    for (int i = 0; i < n; i++)
        v = (v << 8) | buf[i];
    return v;
}

// Walks a Mac resource file: the header holds the map's position at offset 4, the map holds the
// type list's offset at 24, and the list is searched for an sfnt entry.
static int dfont_has_sfnt(ov_input_handle handle) {
    if (ovstub_input_seek(handle, 4, SEEK_SET) != 4)
        return 0;
    int64_t map_pos = read_be(handle, 4);
    if (map_pos < 0)
        return 0;
    size_t size = ovstub_input_get_size(handle);
    // The two-byte field at offset 24 of the map ends at 26, so a smaller remainder cannot hold
    // it.
    if ((uint64_t)map_pos + 26 > size)
        return 0;
    ovstub_input_seek(handle, (ssize_t)map_pos + 24, SEEK_SET);
    int64_t types_off = read_be(handle, 2);
    if (types_off < 0 || (uint64_t)(map_pos + types_off) + 2 > size)
        return 0;
    ovstub_input_seek(handle, (ssize_t)(map_pos + types_off), SEEK_SET);
    int64_t types_num = read_be(handle, 2);
    if (types_num < 0)
        return 0;
    // The list stores its number of types less one, hence the <=: a stored 0 still means one
    // entry.
    for (int64_t i = 0; i <= types_num; i++) {
        int64_t tag = read_be(handle, 4);
        if (tag < 0)
            return 0;
        if (tag == 0x73666e74) /* "sfnt" */
            return 1;
        // Skips the rest of the eight-byte entry, the resource count and list offset, to reach the
        // next tag.
        if (read_be(handle, 4) < 0)
            return 0;
    }
    return 0;
}

// Does not rewind as the other openers do: a returned handle stands just past the sfnt tag, so a
// reader must seek first.
ov_input_handle vdd_open_dfont_file(const char *filename) {
    size_t len = strlen(filename);
    ov_input_handle handle;
    if (len > 6 && strcmp(filename + len - 6, ".dfont") != 0) {
        // The extra 6 bytes are "/rsrc" and its NUL; "LucidaFont" becomes "LucidaFont/rsrc", the
        // Mac path to a file's resource fork.
        char *q = NEW(len + 6, char);
        snprintf(q, len + 6, "%s/rsrc", filename);
        handle = ovstub_input_open(q, OV_INPUT_FORMAT_TRUETYPE, 0);
        free(q);
    } else {
        handle = ovstub_input_open(filename, OV_INPUT_FORMAT_TRUETYPE, 0);
    }
    if (!handle)
        return 0;
    if (dfont_has_sfnt(handle))
        return handle;
    ovstub_input_close(handle);
    return 0;
}

// Takes ownership of tmp: the string is freed even when the file is kept, so the caller must not
// use it afterwards.
void vdd_delete_temp_file(char *tmp, int force) {
    if (!tmp)
        return;
    if (force || vdd_conf.file.keep_cache != 1)
        remove(tmp);
    free(tmp);
}
