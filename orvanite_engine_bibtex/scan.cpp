// Input lines and scanning: files read through the bridge with one byte of
// look-ahead, the line reader every input shares, the scanning primitive
// driven by character classes, identifiers, and the style file's white-space
// and comment skipper.
#include "bibtex_internal.hpp"

#include <cstring>

namespace orvanite::bibtex {

static constexpr size_t INPUT_BLOCK = 65536;

// Walks the name one encoded character at a time: the lead byte gives the number of continuation
// bytes and the first bits of cp, and each continuation byte adds six more.
static bool valid_utf8(const Byte *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        Byte c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else return false;
        // i + extra is the index of the last continuation byte, so a sequence cut off by the end
        // of the name fails here, before s is read past n.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses a value that a shorter sequence could carry (C0 80 decodes to 0, below 0x80),
        // the surrogates, and values above 0x10FFFF.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

bool peekable_open(Bibtex &b, PeekableInput &in, const Byte *name, size_t len, int format) {
    in = PeekableInput{};
    // The bridge receives a C string, which an embedded zero byte would cut short, so such a name
    // is refused rather than opened under another name.
    if (std::memchr(name, 0, len) || !valid_utf8(name, len)) return false;
    std::string n(reinterpret_cast<const char *>(name), len);
    uintptr_t h = b.io->input_open(n.c_str(), format);
    if (!h) return false;
    in.handle = h;
    return true;
}

int peekable_getc(Bibtex &b, PeekableInput &in) {
    if (in.pending >= 0) {
        int c = in.pending;
        in.pending = -1;
        return c;
    }
    if (in.block_pos < in.block_len) return in.block[in.block_pos++];
    // This test stands after the pushed-back byte and the block, so bytes already held are still
    // delivered once failed is set.
    if (in.failed || !in.handle) return -1;
    if (in.block.empty()) in.block.resize(INPUT_BLOCK);
    ssize_t got = b.io->input_read(in.handle, in.block.data(), in.block.size());
    if (got <= 0) {
        // Only an error is remembered; a plain end leaves failed clear, and the next call asks the
        // bridge again.
        if (got < 0) in.failed = true;
        in.block_pos = in.block_len = 0;
        return -1;
    }
    in.block_len = size_t(got);
    in.block_pos = 1;
    return in.block[0];
}

// Looks ahead by taking a byte and pushing it back, so the next peekable_getc returns that same
// byte.
bool peekable_eof(Bibtex &b, PeekableInput &in) {
    int c = peekable_getc(b, in);
    if (c < 0) return true;
    peekable_ungetc(in, c);
    return false;
}

int peekable_close(Bibtex &b, PeekableInput &in) {
    if (!in.handle) return 0;
    int r = b.io->input_close(in.handle);
    in.handle = 0;
    in.block.clear();
    in.block.shrink_to_fit();
    return r;
}

// A line that the job may not hold, or a bound reached between lines, stops
// the job; the input then reads as ended.
static bool stop_reading(Bibtex &b, PeekableInput &in) {
    in.failed = true;
    b.buffers.line_end = 0;
    return false;
}

// False means there is no line to use. A blank line returns true with line_end 0, so callers must
// test the result and not the length.
bool input_ln(Bibtex &b, PeekableInput &in) {
    GlobalBuffer &g = b.buffers;
    g.line_end = 0;
    if (in.failed || b.halted) return false;
    // lines_read belongs to the job, not to one input, so the bounds are checked at a steady rate
    // across all files read here.
    if (++b.lines_read % STEPS_PER_CLOCK_READ == 0 && reading_bounds(b) != Status::Ok) return stop_reading(b, in);
    int c = peekable_getc(b, in);
    if (c < 0) return false;
    size_t len = 0;
    // The buffers grow one byte early, so a line always leaves room for the
    // copies that other readers make of it (they require end < buf_len).
    for (;;) {
        if (c == '\n' || c == '\r') break;
        if (len + 1 >= g.buf_len && grow_buffers(b) != Status::Ok) return stop_reading(b, in);
        g.line()[len++] = Byte(c);
        if (in.failed) {
            c = -1;
            break;
        }
        // Fast path over the bytes already in the block.
        while (in.pending < 0 && in.block_pos < in.block_len) {
            Byte x = in.block[in.block_pos];
            // The terminator stays in the block for the peekable_getc below, which hands it to the
            // outer loop to end the line.
            if (x == '\n' || x == '\r') break;
            if (len + 1 >= g.buf_len && grow_buffers(b) != Status::Ok) return stop_reading(b, in);
            g.line()[len++] = x;
            ++in.block_pos;
        }
        c = peekable_getc(b, in);
        // A last line without a terminator is still returned as a line.
        if (c < 0) break;
    }
    if (c == '\r') {
        // CR LF counts as one ending: "ab\r\ncd" gives "ab" and "cd". After a lone CR the byte
        // read here starts the next line and is pushed back.
        int d = peekable_getc(b, in);
        if (d >= 0 && d != '\n') peekable_ungetc(in, d);
    }
    while (len > 0 && is_space(g.line()[len - 1])) --len;
    g.line_end = len;
    return true;
}

// A negative class switches its test off, and an empty stop_chars adds no stop.
static inline bool stops(const Scan &s, Byte c) {
    if (s.while_class >= 0 && CHAR_CLASS[c] != s.while_class) return true;
    if (s.stop_class >= 0 && CHAR_CLASS[c] == s.stop_class) return true;
    for (const char *p = s.stop_chars; *p; ++p)
        if (Byte(*p) == c) return true;
    return false;
}

// Leaves the token in [token_start, cursor) and the cursor on the stopping byte. False means that
// the scan reached end without meeting one.
bool scan_till(GlobalBuffer &g, const Scan &s, size_t end) {
    g.token_start = g.cursor;
    const Byte *line = g.line();
    while (g.cursor < end && !stops(s, line[g.cursor])) ++g.cursor;
    return g.cursor < end;
}

// Unlike scan_till, reports whether the token has at least one byte, even when it runs up to end.
bool scan_till_nonempty(GlobalBuffer &g, const Scan &s, size_t end) {
    size_t start = g.cursor;
    scan_till(g, s, end);
    return g.cursor > start;
}

bool eat_bst_white_space(Bibtex &b) {
    GlobalBuffer &g = b.buffers;
    static const Scan white{"", Space, -1};
    for (;;) {
        // A '%' is handled like the end of the line: the rest is dropped and the next line read.
        if (scan_till(g, white, g.line_end) && g.line()[g.cursor] != '%') return true;
        if (!input_ln(b, b.bst)) return false;
        ++b.bst_line;
        g.cursor = 0;
    }
}

// Leaves the cursor on the byte that decided the result. With c1 '=', the text "title=" gives the
// token "title" and SpecifiedCharAdjacent.
ScanResult scan_identifier(GlobalBuffer &g, Byte c1, Byte c2, Byte c3) {
    g.token_start = g.cursor;
    const Byte *line = g.line();
    // An identifier may not begin with a digit, so "2nd" yields an empty token and IdNull.
    if (g.cursor < g.line_end && CHAR_CLASS[line[g.cursor]] != Digit)
        while (g.cursor < g.line_end && is_id_byte(line[g.cursor])) ++g.cursor;
    if (g.cursor == g.token_start) return IdNull;
    if (g.cursor == g.line_end || is_space(line[g.cursor])) return WhiteAdjacent;
    Byte c = line[g.cursor];
    if (c == c1 || c == c2 || c == c3) return SpecifiedCharAdjacent;
    return OtherCharAdjacent;
}

void lower_case(Byte *buf, size_t start, size_t len) {
    for (size_t i = start; i < start + len; ++i) buf[i] = lower_ascii(buf[i]);
}

}  // namespace orvanite::bibtex
