/* Movement commands: every change of position in the XDV output goes through
 * `movement`, which writes the shortest form and, where an equal movement was
 * written a little earlier in the same box nesting, turns that one into a
 * w/x (horizontal) or y/z (vertical) register command so that the new one
 * costs a single byte.
 *
 * Each list keeps one record per movement, newest first, with the state of
 * its opcode: already a register command, or a plain command that may still
 * become one of the two registers, one of them, or neither.  A record can
 * only be changed while its opcode byte is still in the output buffer. */
#include "xetex.h"

int32_t down_moves;
int32_t right_moves;

constexpr int32_t movement_node_size = 3;
constexpr int32_t right1 = 143, down1 = 157, y0 = 161, y1 = 162, z0 = 166, z1 = 167;

/* Record states. */
constexpr int32_t y_here = 1, z_here = 2, yz_OK = 3, y_OK = 4, z_OK = 5, d_fixed = 6;
/* Search states, added to a record state to select a case. */
constexpr int32_t none_seen = 0, y_seen = 6, z_seen = 12;

static inline int32_t &move_amount(int32_t p) { return mem[p + 1].b32.s1; }
static inline int32_t &move_location(int32_t p) { return mem[p + 2].b32.s1; }

/* Raise the opcode byte of record p by delta (to its y/w or z/x form). */
static void patch_opcode(int32_t p, int32_t delta)
{
    int32_t k = move_location(p) - out_offset;
    if (k < 0)
        k += dvi_buf_size;
    out_buf[k] = (unsigned char) (out_buf[k] + delta);
}

void movement(scaled w, unsigned char o)
{
    int32_t q = get_node(movement_node_size);
    move_amount(q) = w;
    move_location(q) = out_offset + out_ptr;
    if (o == down1) {
        link(q) = down_moves;
        down_moves = q;
    } else {
        link(q) = right_moves;
        right_moves = q;
    }

    int32_t p = link(q);
    int32_t mstate = none_seen;
    bool found = false;
    while (p != TEX_NULL) {
        if (move_amount(p) == w) {
            switch (mstate + info(p)) {
            case none_seen + yz_OK:
            case none_seen + y_OK:
            case z_seen + yz_OK:
            case z_seen + y_OK:
                if (move_location(p) < out_gone)
                    goto not_found;
                patch_opcode(p, y1 - down1);
                info(p) = y_here;
                found = true;
                break;
            case none_seen + z_OK:
            case y_seen + yz_OK:
            case y_seen + z_OK:
                if (move_location(p) < out_gone)
                    goto not_found;
                patch_opcode(p, z1 - down1);
                info(p) = z_here;
                found = true;
                break;
            case none_seen + y_here:
            case none_seen + z_here:
            case y_seen + z_here:
            case z_seen + y_here: found = true; break;
            default: break;
            }
            if (found)
                break;
        } else {
            switch (mstate + info(p)) {
            case none_seen + y_here: mstate = y_seen; break;
            case none_seen + z_here: mstate = z_seen; break;
            case y_seen + z_here:
            case z_seen + y_here: goto not_found;
            default: break;
            }
        }
        p = link(p);
    }
    if (found) {
        info(q) = info(p);
        if (info(q) == y_here) {
            dvi_out(o + y0 - down1);
            while (link(q) != p) {
                q = link(q);
                if (info(q) == yz_OK)
                    info(q) = z_OK;
                else if (info(q) == y_OK)
                    info(q) = d_fixed;
            }
        } else {
            dvi_out(o + z0 - down1);
            while (link(q) != p) {
                q = link(q);
                if (info(q) == yz_OK)
                    info(q) = y_OK;
                else if (info(q) == z_OK)
                    info(q) = d_fixed;
            }
        }
        return;
    }

not_found:
    info(q) = yz_OK;
    {
        int64_t mag = w < 0 ? -(int64_t) w : (int64_t) w;
        uint32_t u = (uint32_t) w;
        if (mag >= 0x800000) {
            dvi_out(o + 3);
            dvi_four(w);
        } else if (mag >= 0x8000) {
            dvi_out(o + 2);
            dvi_out((int32_t) ((u >> 16) & 0xFF));
            dvi_out((int32_t) ((u >> 8) & 0xFF));
            dvi_out((int32_t) (u & 0xFF));
        } else if (mag >= 0x80) {
            dvi_out(o + 1);
            dvi_out((int32_t) ((u >> 8) & 0xFF));
            dvi_out((int32_t) (u & 0xFF));
        } else {
            dvi_out(o);
            dvi_out((int32_t) (u & 0xFF));
        }
    }
}

void prune_movements(int32_t l)
{
    while (down_moves != TEX_NULL && move_location(down_moves) >= l) {
        int32_t p = down_moves;
        down_moves = link(p);
        free_node(p, movement_node_size);
    }
    while (right_moves != TEX_NULL && move_location(right_moves) >= l) {
        int32_t p = right_moves;
        right_moves = link(p);
        free_node(p, movement_node_size);
    }
}

/* The differences wrap like the reader's 32-bit position arithmetic. */
void synch_h(void)
{
    if (cur_h != xdv_h) {
        movement((int32_t) ((uint32_t) cur_h - (uint32_t) xdv_h), right1);
        xdv_h = cur_h;
    }
}

void synch_v(void)
{
    if (cur_v != xdv_v) {
        movement((int32_t) ((uint32_t) cur_v - (uint32_t) xdv_v), down1);
        xdv_v = cur_v;
    }
}
