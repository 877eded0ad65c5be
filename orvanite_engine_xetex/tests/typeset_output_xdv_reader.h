/* A small XDV reader for the output tests: decodes a whole file into its
 * preamble, pages (one entry per command, with its operands), postamble and
 * trailer, and reports the first structural fault it meets. Written from the
 * file format alone, so that the tests check the writer against the format
 * rather than against itself. */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xdvtest {

struct Op {
    int code = 0;              // the opcode byte
    std::vector<int64_t> args; // numeric operands in file order
    std::string text;          // special text, or font name (area + name)
    std::u16string units;      // the text of a text-and-glyphs command (254)
    size_t offset = 0;         // file position of the opcode
};

struct Page {
    size_t offset = 0; // position of bop
    int32_t counts[10] = {};
    int32_t prev = 0;    // back pointer
    std::vector<Op> ops; // commands between bop and eop
};

struct File {
    std::string error; // empty when the file decoded cleanly
    int id = 0;
    int32_t num = 0, den = 0, mag = 0;
    std::string comment;
    std::vector<Page> pages;
    size_t post_offset = 0;
    int32_t post_last_bop = 0, post_num = 0, post_den = 0, post_mag = 0, max_v = 0, max_h = 0;
    int max_push = 0, total_pages = 0;
    std::vector<Op> post_fonts;
    int32_t post_post_ptr = 0;
    int trailer_id = 0;
    int padding = 0; // number of 223 bytes at the end
    size_t length = 0;
};

class Reader {
public:
    explicit Reader(const std::string &bytes) : b_(bytes) {}

    bool ok() const { return err_.empty(); }
    const std::string &err() const { return err_; }
    size_t pos() const { return p_; }
    bool at_end() const { return p_ >= b_.size(); }

    uint32_t u(int n)
    {
        if (!ok() || p_ + (size_t) n > b_.size()) {
            fail("truncated at " + std::to_string(p_));
            return 0;
        }
        uint32_t v = 0;
        for (int k = 0; k < n; k++)
            v = (v << 8) | (unsigned char) b_[p_++];
        return v;
    }
    int32_t s(int n)
    {
        uint32_t v = u(n);
        if (n < 4 && (v & (1u << (8 * n - 1))))
            v |= ~0u << (8 * n);
        return (int32_t) v;
    }
    std::string str(size_t n)
    {
        if (!ok() || p_ + n > b_.size()) {
            fail("truncated string at " + std::to_string(p_));
            return {};
        }
        std::string r = b_.substr(p_, n);
        p_ += n;
        return r;
    }
    void fail(const std::string &m)
    {
        if (err_.empty())
            err_ = m;
    }

private:
    const std::string &b_;
    size_t p_ = 0;
    std::string err_;
};

// One command at the reader's position (not bop/eop/post); false at the end of a page.
inline bool read_op(Reader &r, Op &op)
{
    op = Op{};
    op.offset = r.pos();
    int c = (int) r.u(1);
    op.code = c;
    if (c <= 127 || (c >= 171 && c <= 234) || c == 141 || c == 142 || c == 147 || c == 152 || c == 161 || c == 166)
        return true;
    switch (c) {
    case 128:
    case 129:
    case 130:
    case 131: op.args.push_back(r.u(c - 127)); return true;
    case 132:
    case 137:
        op.args.push_back(r.s(4));
        op.args.push_back(r.s(4));
        return true;
    case 235:
    case 236:
    case 237:
    case 238: op.args.push_back(r.u(c - 234)); return true;
    case 239:
    case 240:
    case 241:
    case 242: {
        uint32_t n = r.u(c - 238);
        op.text = r.str(n);
        return true;
    }
    case 243:
    case 244:
    case 245:
    case 246: {
        op.args.push_back(r.u(c - 242));
        op.args.push_back(r.u(4)); // checksum
        op.args.push_back(r.s(4)); // size
        op.args.push_back(r.s(4)); // design size
        uint32_t a = r.u(1), l = r.u(1);
        op.args.push_back(a);
        op.text = r.str(a + l);
        return true;
    }
    case 252: {
        op.args.push_back(r.u(4));
        op.args.push_back(r.s(4));
        uint32_t flags = r.u(2);
        op.args.push_back(flags);
        uint32_t n = r.u(1);
        op.text = r.str(n);
        op.args.push_back(r.u(4));
        for (uint32_t bit : {0x200u, 0x1000u, 0x2000u, 0x4000u})
            if (flags & bit)
                op.args.push_back(r.s(4));
        return true;
    }
    case 253:
    case 254: {
        if (c == 254) {
            uint32_t m = r.u(2);
            for (uint32_t k = 0; k < m && r.ok(); k++)
                op.units.push_back((char16_t) r.u(2));
        }
        op.args.push_back(r.s(4));
        uint32_t n = r.u(2);
        op.args.push_back(n);
        for (uint32_t k = 0; k < 3 * n; k++)
            r.u(k < 2 * n ? 4 : 2);
        return true;
    }
    default: break;
    }
    if (c >= 143 && c <= 170) {
        // right, w, x, down, y, z with 1-4 byte operands
        int base = c < 157 ? 143 : 157;
        int rel = c - base;
        int n = rel <= 3 ? rel + 1 : (rel >= 5 && rel <= 8) ? rel - 4 : rel - 9;
        op.args.push_back(r.s(n));
        return true;
    }
    r.fail("unexpected opcode " + std::to_string(c) + " at " + std::to_string(op.offset));
    return false;
}

inline File decode(const std::string &bytes)
{
    File f;
    f.length = bytes.size();
    Reader r(bytes);
    if (r.u(1) != 247) {
        f.error = "no preamble";
        return f;
    }
    f.id = (int) r.u(1);
    f.num = r.s(4);
    f.den = r.s(4);
    f.mag = r.s(4);
    f.comment = r.str(r.u(1));
    while (r.ok() && !r.at_end()) {
        size_t at = r.pos();
        int c = (int) r.u(1);
        if (c == 139) {
            Page pg;
            pg.offset = at;
            for (int k = 0; k < 10; k++)
                pg.counts[k] = r.s(4);
            pg.prev = r.s(4);
            for (;;) {
                if (!r.ok() || r.at_end()) {
                    r.fail("page without eop");
                    break;
                }
                Op op;
                size_t before = r.pos();
                if (bytes[before] == (char) 140) {
                    r.u(1);
                    break;
                }
                if (!read_op(r, op))
                    break;
                pg.ops.push_back(op);
            }
            f.pages.push_back(pg);
        } else if (c == 248) {
            f.post_offset = at;
            f.post_last_bop = r.s(4);
            f.post_num = r.s(4);
            f.post_den = r.s(4);
            f.post_mag = r.s(4);
            f.max_v = r.s(4);
            f.max_h = r.s(4);
            f.max_push = (int) r.u(2);
            f.total_pages = (int) r.u(2);
            for (;;) {
                if (!r.ok() || r.at_end()) {
                    r.fail("postamble without post_post");
                    break;
                }
                if ((unsigned char) bytes[r.pos()] == 249) {
                    r.u(1);
                    break;
                }
                Op op;
                if (!read_op(r, op))
                    break;
                f.post_fonts.push_back(op);
            }
            f.post_post_ptr = r.s(4);
            f.trailer_id = (int) r.u(1);
            while (r.ok() && !r.at_end()) {
                if (r.u(1) != 223)
                    r.fail("trailer byte other than 223");
                f.padding++;
            }
            break;
        } else {
            r.fail("expected bop or post at " + std::to_string(at) + ", found " + std::to_string(c));
        }
    }
    if (!r.ok())
        f.error = r.err();
    return f;
}

// The signed movement amount of a movement command, and its family letter
// ('r' right, 'w', 'x', 'd' down, 'y', 'z'); the register forms without an
// operand report the letter with no amount.
inline char movement_family(int code)
{
    if (code >= 143 && code <= 146)
        return 'r';
    if (code >= 147 && code <= 151)
        return 'w';
    if (code >= 152 && code <= 156)
        return 'x';
    if (code >= 157 && code <= 160)
        return 'd';
    if (code >= 161 && code <= 165)
        return 'y';
    if (code >= 166 && code <= 170)
        return 'z';
    return 0;
}

} // namespace xdvtest
