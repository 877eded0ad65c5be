/* The payloads of the XDV records for native fonts: a native font
 * definition (file, face index, size, colour, extend, slant, embolden) and
 * a glyph array (width, positions and glyph numbers of a native word). */
#include "xetex.h"

#include <stdlib.h>
#include <string.h>

#include "native_internal.h"

// Packs native-font data, high byte first, into one shared buffer that grows on demand.
// make_font_def and makeXDVGlyphArrayData both write from its start and return the number of bytes
// written, so a caller must take those bytes out of xdv_buffer before the next call to either. A
// buffer that is too small is freed and replaced instead of extended, since none of its old bytes
// are needed.
char *xdv_buffer = nullptr;
static int32_t xdv_buf_size = 0;

// The cursor is taken by reference and moves on by two bytes; bits above the low 16 are dropped.
static void put16(unsigned char *&p, uint32_t v)
{
    *p++ = (unsigned char) (v >> 8);
    *p++ = (unsigned char) v;
}

static void put32(unsigned char *&p, uint32_t v)
{
    *p++ = (unsigned char) (v >> 24);
    *p++ = (unsigned char) (v >> 16);
    *p++ = (unsigned char) (v >> 8);
    *p++ = (unsigned char) v;
}

enum {
    XDV_FLAG_VERTICAL = 0x0100,
    XDV_FLAG_COLORED = 0x0200,
    XDV_FLAG_EXTEND = 0x1000,
    XDV_FLAG_SLANT = 0x2000,
    XDV_FLAG_EMBOLDEN = 0x4000
};

int32_t make_font_def(int32_t f)
{
    if (font_area[f] != otgr_font_flag)
        bad_native_font_flag("make_font_def");
    XeTeXLayoutEngine engine = native_engine(f);
    uint32_t index = 0;
    char *filename = getFontFilename(engine, &index);
    if (filename == nullptr)
        _ov_abort("filename");
    uint32_t rgba = getRgbValue(engine);
    float extend = getExtendFactor(engine), slant = getSlantFactor(engine), embolden = getEmboldenFactor(engine);
    uint16_t flags = 0;
    if (font_flags[f] & FONT_FLAGS_VERTICAL)
        flags |= XDV_FLAG_VERTICAL;
    if (font_flags[f] & FONT_FLAGS_COLORED)
        flags |= XDV_FLAG_COLORED;
    if (extend != 1.0f)
        flags |= XDV_FLAG_EXTEND;
    if (slant != 0.0f)
        flags |= XDV_FLAG_SLANT;
    if (embolden != 0.0f)
        flags |= XDV_FLAG_EMBOLDEN;
    /* The record has one byte for the name's length; a longer path cannot
     * be named faithfully, so the record carries its last 255 bytes. */
    size_t len = strlen(filename);
    const char *name = len > 255 ? filename + (len - 255) : filename;
    uint8_t name_len = (uint8_t) (len > 255 ? 255 : len);
    // The fixed 11 bytes are size (4), flags (2), name length (1) and face index (4), and each
    // optional field adds 4. A 20-byte name with colour and slant gives 11 + 20 + 8 = 39.
    int32_t size = 11 + name_len +
                   4 * (((flags & XDV_FLAG_COLORED) != 0) + ((flags & XDV_FLAG_EXTEND) != 0) +
                        ((flags & XDV_FLAG_SLANT) != 0) + ((flags & XDV_FLAG_EMBOLDEN) != 0));
    // The largest record is 11 + 255 + 16 = 282 bytes, so 1024 is enough for any font.
    if (size > xdv_buf_size) {
        free(xdv_buffer);
        xdv_buf_size = 1024;
        xdv_buffer = (char *) xmalloc((size_t) xdv_buf_size);
    }
    unsigned char *p = (unsigned char *) xdv_buffer;
    put32(p, (uint32_t) D2Fix(getPointSize(engine)));
    put16(p, flags);
    *p++ = name_len;
    memcpy(p, name, name_len);
    p += name_len;
    put32(p, index);
    // The optional fields must keep this order and match the terms counted in size; the vertical
    // flag has no field.
    if (flags & XDV_FLAG_COLORED)
        put32(p, rgba);
    if (flags & XDV_FLAG_EXTEND)
        put32(p, (uint32_t) D2Fix(extend));
    if (flags & XDV_FLAG_SLANT)
        put32(p, (uint32_t) D2Fix(slant));
    if (flags & XDV_FLAG_EMBOLDEN)
        put32(p, (uint32_t) D2Fix(embolden));
    // Freed only here because name points into filename.
    freeFontFilename(filename);
    return size;
}

int32_t makeXDVGlyphArrayData(int32_t node)
{
    int32_t n = native_glyph_count(node);
    // A glyph takes 10 bytes, 8 for its position and 2 for its number. For n = 200 the need is
    // 2008 bytes and the new size 1024 + 1024 = 2048.
    if (n * 10 + 8 > xdv_buf_size) {
        free(xdv_buffer);
        xdv_buf_size = ((n * 10 + 8) / 1024) * 1024 + 1024;
        xdv_buffer = (char *) xmalloc((size_t) xdv_buf_size);
    }
    unsigned char *p = (unsigned char *) xdv_buffer;
    put32(p, (uint32_t) width(node));
    put16(p, (uint32_t) n);
    const FixedPoint *pos = (const FixedPoint *) native_glyph_info_ptr(node);
    // The glyph numbers follow directly after the n positions of 8 bytes each.
    const uint16_t *ids = (const uint16_t *) ((const char *) native_glyph_info_ptr(node) + n * 8);
    for (int32_t i = 0; i < n; i++) {
        put32(p, (uint32_t) pos[i].x);
        put32(p, (uint32_t) pos[i].y);
    }
    for (int32_t i = 0; i < n; i++)
        put16(p, ids[i]);
    return 6 + 10 * n;
}
