// Input and output handles: the engines' view of one open file, with a
// running SHA-256 digest of the bytes that passed through.
#include "orvanite/io.hpp"

#include <climits>
#include <cstring>

namespace orvanite {

// ---------------------------------------------------------------- input

InputHandle::InputHandle(std::string name, std::unique_ptr<InputFeatures> stream, unsigned origin)
    : name_(std::move(name)), stream_(std::move(stream)), origin_(origin) {}

InputHandle InputHandle::new_read_only(std::string name, std::unique_ptr<InputFeatures> stream, unsigned origin) {
    InputHandle h(std::move(name), std::move(stream), origin);
    h.read_only_ = true;
    return h;
}

Expected<std::size_t> InputHandle::take_from_stream(std::span<uint8_t> out) {
    auto got = stream_->read(out);
    if (!got) return got;
    if (!read_only_) digest_.update(out.first(*got));
    return got;
}

Expected<std::size_t> InputHandle::read(std::span<uint8_t> buffer) {
    if (!buffer.empty() && ungetc_char_) {
        // The pushed-back byte was digested when it was first read.
        buffer[0] = *ungetc_char_;
        ungetc_char_.reset();
        auto rest = read(buffer.subspan(1));
        if (!rest) return rest;
        return *rest + 1;
    }
    ever_read_ = true;
    if (ahead_pos_ < ahead_end_) {
        std::size_t n = std::min<std::size_t>(buffer.size(), ahead_end_ - ahead_pos_);
        std::memcpy(buffer.data(), ahead_.get() + ahead_pos_, n);
        ahead_pos_ += static_cast<uint32_t>(n);
        return n;
    }
    return take_from_stream(buffer);
}

Expected<void> InputHandle::read_exact(std::span<uint8_t> buffer) {
    while (!buffer.empty()) {
        auto got = read(buffer);
        if (!got) {
            if (got.error().io_kind() == IoKind::Interrupted) continue;
            return std::move(got).error();
        }
        if (*got == 0) return Error::io(IoKind::UnexpectedEof, "failed to fill whole buffer");
        buffer = buffer.subspan(*got);
    }
    return {};
}

Expected<uint8_t> InputHandle::getc_slow() {
    if (ungetc_char_) {
        uint8_t b = *ungetc_char_;
        ungetc_char_.reset();
        return b;
    }
    ever_read_ = true;
    if (ahead_pos_ >= ahead_end_) {
        if (!ahead_) ahead_ = std::make_unique<uint8_t[]>(ahead_capacity);
        ahead_pos_ = ahead_end_ = 0;
        auto got = take_from_stream(std::span<uint8_t>(ahead_.get(), ahead_capacity));
        if (!got) return std::move(got).error();
        if (*got == 0) return Error::io(IoKind::UnexpectedEof, "EOF in getc");
        ahead_end_ = static_cast<uint32_t>(*got);
    }
    return ahead_[ahead_pos_++];
}

Expected<void> InputHandle::ungetc(uint8_t byte) {
    if (ungetc_char_) return Error::msg("internal problem: cannot ungetc() more than once in a row");
    ungetc_char_ = byte;
    return {};
}

Expected<uint64_t> InputHandle::try_seek(SeekFrom target) {
    // Bytes read ahead are already taken from the stream: the reader's
    // position is behind the stream's by their number.
    const uint32_t ahead = ahead_end_ - ahead_pos_;
    if (target.whence == SeekFrom::Whence::Start && target.start == 0) {
        // A rewind: the handle is as if just opened.
        digest_.reset();
        ever_read_ = false;
        ungetc_char_.reset();
        ahead_pos_ = ahead_end_ = 0;
        return stream_->try_seek(target);
    }
    if (target.whence == SeekFrom::Whence::Current && target.offset == 0) {
        auto pos = stream_->try_seek(target);
        if (!pos) return pos;
        return *pos - ahead - (ungetc_char_ ? 1 : 0);
    }
    did_unhandled_seek_ = true;
    ungetc_char_.reset();
    if (target.whence == SeekFrom::Whence::Current) {
        if (target.offset < INT64_MIN + static_cast<int64_t>(ahead))
            return Error::io(IoKind::InvalidInput, "invalid seek to a negative or overflowing position");
        target.offset -= ahead;
    }
    auto pos = stream_->try_seek(target);
    if (pos) ahead_pos_ = ahead_end_ = 0;
    return pos;
}

Expected<void> InputHandle::scan_remainder() {
    // Nothing to digest, and reading contents already in memory tells no
    // one anything.
    if (read_only_ && (!stream_->held_contents().empty() || stream_->leaves_rest_unread())) return {};
    uint8_t chunk[1024];
    for (uint64_t scanned = 0;;) {
        if (scanned >= remainder_scan_limit) {
            // A stream without an end in sight (a decompression bomb, a
            // file that keeps growing): stop and report no digest rather
            // than one of a prefix.
            remainder_unscanned_ = true;
            return {};
        }
        auto got = stream_->read(chunk);
        if (!got) {
            if (got.error().os_code() == 21) return {}; // a directory has no contents
            return std::move(got).error();
        }
        if (*got == 0) return {};
        // The rest is read whatever the handle is, but a read-only handle
        // reports no digest: a converter closing a large font file after
        // taking a few glyphs from it would digest the whole file for nothing.
        if (!read_only_) digest_.update(std::span<const uint8_t>(chunk, *got));
        scanned += *got;
    }
}

std::pair<std::string, std::optional<DigestData>> InputHandle::into_name_digest() && {
    std::optional<DigestData> d;
    if (ever_read_ && !read_only_ && !did_unhandled_seek_ && !remainder_unscanned_) d = digest_.finish();
    stream_.reset();
    return {std::move(name_), d};
}

std::unique_ptr<InputFeatures> InputHandle::into_inner() && {
    // Read-ahead bytes would be lost; handles are unwrapped before any read.
    return std::move(stream_);
}

// ---------------------------------------------------------------- output

OutputHandle::OutputHandle(std::string name, std::unique_ptr<OutputSink> sink)
    : name_(std::move(name)), sink_(std::move(sink)) {}

Expected<std::size_t> OutputHandle::write(std::span<const uint8_t> bytes) {
    auto n = sink_->write(bytes);
    if (!n) return n;
    digest_.update(bytes.first(std::min(*n, bytes.size())));
    return n;
}

Expected<void> OutputHandle::write_all(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes);
        if (!n) {
            if (n.error().io_kind() == IoKind::Interrupted) continue;
            return std::move(n).error();
        }
        if (*n == 0) return Error::io(IoKind::WriteZero, "failed to write whole buffer");
        bytes = bytes.subspan(std::min(*n, bytes.size()));
    }
    return {};
}

std::pair<std::string, DigestData> OutputHandle::into_name_digest() && {
    DigestData d = digest_.finish();
    if (sink_) (void)sink_->finish();
    sink_.reset();
    return {std::move(name_), d};
}

std::unique_ptr<OutputSink> OutputHandle::into_inner() && { return std::move(sink_); }

} // namespace orvanite
