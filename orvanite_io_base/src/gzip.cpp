// gzip reading and writing over other sources and sinks, through zlib.
#include "orvanite/io.hpp"

#include <zlib.h>

#include <climits>
#include <cstring>

namespace orvanite {

namespace {
constexpr int gzip_window_bits = 15 + 16; // zlib: gzip wrapper only

Error zlib_error(int code, const z_stream& zs) {
    std::string text = "gzip stream is corrupt";
    if (zs.msg) text += std::string(": ") + zs.msg;
    else text += " (zlib error " + std::to_string(code) + ")";
    return Error::io(IoKind::InvalidData, std::move(text));
}

// Repeats until the sink has taken all n bytes, as one write may accept fewer. An interrupted
// write is tried again with the same data.
Expected<void> write_all_to(OutputSink& sink, const uint8_t* data, std::size_t n) {
    while (n > 0) {
        auto w = sink.write(std::span<const uint8_t>(data, n));
        if (!w) {
            if (w.error().io_kind() == IoKind::Interrupted) continue;
            return std::move(w).error();
        }
        // A sink that accepts nothing without an error would keep this loop running forever.
        if (*w == 0) return Error::io(IoKind::WriteZero, "failed to write whole buffer");
        data += *w;
        n -= *w;
    }
    return {};
}
} // namespace

// ---------------------------------------------------------------- decoder

struct GzipSource::Impl {
    std::unique_ptr<InputFeatures> inner;
    std::vector<uint8_t> in;
    z_stream zs{};
    bool member_open = true; // an empty or cut input is a truncated stream
    // Set when the input ends between members; later reads then return 0 without asking the inner
    // source again.
    bool done = false;
    bool failed = false;

    // At least one byte of buffer is needed: a read into an empty one gives 0, which would pass
    // for the end of the input.
    Impl(std::unique_ptr<InputFeatures> source, std::size_t size) : inner(std::move(source)), in(size ? size : 1) {
        if (inflateInit2(&zs, gzip_window_bits) != Z_OK) failed = true;
    }
    ~Impl() { inflateEnd(&zs); }
};

GzipSource::GzipSource(std::unique_ptr<InputFeatures> inner, std::size_t buffer_size)
    : impl_(std::make_unique<Impl>(std::move(inner), buffer_size)) {}

GzipSource::~GzipSource() = default;

Expected<std::size_t> GzipSource::read(std::span<uint8_t> out) {
    Impl& s = *impl_;
    if (s.failed) return Error::io(IoKind::InvalidData, "gzip stream is unusable after an earlier error");
    if (s.done || out.empty()) return std::size_t{0};
    // zlib counts in uInt, so a larger request is cut and answered with a short read.
    std::size_t want = std::min<std::size_t>(out.size(), UINT_MAX);
    s.zs.next_out = out.data();
    s.zs.avail_out = static_cast<uInt>(want);
    for (;;) {
        // Input left from an earlier call is used up first. next_in points into s.in between
        // calls, so that vector must not be resized.
        if (s.zs.avail_in == 0) {
            auto got = s.inner->read(s.in);
            if (!got) {
                if (got.error().io_kind() == IoKind::Interrupted) continue;
                return std::move(got).error();
            }
            if (*got == 0) {
                std::size_t produced = want - s.zs.avail_out;
                if (s.member_open) {
                    if (produced > 0) return produced; // report the cut on the next read
                    s.failed = true;
                    return Error::io(IoKind::InvalidData, "gzip stream ended unexpectedly");
                }
                s.done = true;
                return produced;
            }
            s.zs.next_in = s.in.data();
            s.zs.avail_in = static_cast<uInt>(*got);
        }
        // Bytes in hand start or continue a member, so the input may not end before the next
        // Z_STREAM_END. Even one stray byte after a complete member is therefore reported as a cut
        // stream.
        s.member_open = true;
        int ret = inflate(&s.zs, Z_NO_FLUSH);
        std::size_t produced = want - s.zs.avail_out;
        if (ret == Z_STREAM_END) {
            // Another member may follow; it is read as part of the same data.
            s.member_open = false;
            // Resets the decoder but keeps next_in and avail_in, so the rest of the buffer is read
            // as the next member. If an empty member gave no output the loop goes on, because
            // returning 0 would mean the end of the data.
            inflateReset(&s.zs);
            if (produced > 0) return produced;
            continue;
        }
        // Z_BUF_ERROR only says that no progress was possible; with the input used up, a refill
        // cures it.
        if (ret == Z_BUF_ERROR && s.zs.avail_in == 0) continue;
        if (ret != Z_OK) {
            // Output from this same call is dropped, and every later read fails too.
            s.failed = true;
            return zlib_error(ret, s.zs);
        }
        // Output is handed over at once, so the inner source is asked again only while nothing is
        // waiting, and its errors cost no decoded bytes.
        if (produced > 0) return produced;
    }
}

// ---------------------------------------------------------------- encoder

struct GzipSink::Impl {
    std::unique_ptr<OutputSink> inner;
    z_stream zs{};
    bool finished = false;
    bool ok = true;
    uint8_t out[16384];

    Impl(std::unique_ptr<OutputSink> sink, int level) : inner(std::move(sink)) {
        // windowBits 15+16 selects a gzip header with no name, comment or
        // extra field and a zero modification time.
        ok = deflateInit2(&zs, level, Z_DEFLATED, gzip_window_bits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    // Only frees the encoder: without an earlier finish() the gzip trailer is never written.
    ~Impl() { deflateEnd(&zs); }

    // Runs deflate and empties out into the sink until zlib has taken all the input and, for
    // Z_FINISH, has written the trailer.
    Expected<void> pump(int flush) {
        for (;;) {
            zs.next_out = out;
            zs.avail_out = sizeof out;
            int ret = deflate(&zs, flush);
            // Z_BUF_ERROR is let through: it appears when the round before filled out exactly and
            // nothing was left to write.
            if (ret == Z_STREAM_ERROR) return Error::msg("gzip encoder failed");
            std::size_t have = sizeof out - zs.avail_out;
            if (have) {
                if (auto r = write_all_to(*inner, out, have); !r) return r;
            }
            // Finishing ends only at Z_STREAM_END. Otherwise spare room in out shows that zlib has
            // no more to give; a full buffer of 16384 bytes calls for another round.
            if (flush == Z_FINISH) {
                if (ret == Z_STREAM_END) return {};
            } else if (zs.avail_in == 0 && zs.avail_out != 0) {
                return {};
            }
        }
    }
};

GzipSink::GzipSink(std::unique_ptr<OutputSink> inner, int level)
    : impl_(std::make_unique<Impl>(std::move(inner), level)) {}

GzipSink::~GzipSink() = default;

Expected<std::size_t> GzipSink::write(std::span<const uint8_t> bytes) {
    Impl& s = *impl_;
    if (!s.ok || s.finished) return Error::msg("gzip encoder is not usable");
    std::size_t want = std::min<std::size_t>(bytes.size(), UINT_MAX);
    // zlib declares next_in without const, but deflate does not write to its input.
    s.zs.next_in = const_cast<Bytef*>(bytes.data());
    s.zs.avail_in = static_cast<uInt>(want);
    if (auto r = s.pump(Z_NO_FLUSH); !r) return std::move(r).error();
    // pump succeeds only once avail_in is 0, so all of want was taken, though zlib may still hold
    // some of it.
    return want;
}

// Flushes the inner sink alone; data held inside the encoder stays there until later writes or
// finish() push it out.
Expected<void> GzipSink::flush() { return impl_->inner->flush(); }

Expected<void> GzipSink::finish() {
    Impl& s = *impl_;
    if (s.finished) return {};
    // Set before the work, so that a second call cannot write another trailer and write() is
    // refused from here on.
    s.finished = true;
    if (!s.ok) return Error::msg("gzip encoder is not usable");
    s.zs.next_in = nullptr;
    s.zs.avail_in = 0;
    if (auto r = s.pump(Z_FINISH); !r) return r;
    // The inner sink is finished last, after the trailer has reached it.
    return s.inner->finish();
}

} // namespace orvanite
