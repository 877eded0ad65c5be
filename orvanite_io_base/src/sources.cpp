// Readable sources and writable sinks: files (buffered), memory, stdout.
#include "orvanite/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace orvanite {

// A stream that overrides none of these three refuses sizing and seeking with an error, while a
// lacking modification time is a success holding an empty optional.
Expected<uint64_t> InputFeatures::get_size() { return OrvaniteIoError::not_sizeable(); }
Expected<uint64_t> InputFeatures::try_seek(SeekFrom) { return OrvaniteIoError::not_seekable(); }
Expected<std::optional<int64_t>> InputFeatures::get_unix_mtime() { return std::optional<int64_t>(); }

// ---------------------------------------------------------------- FileSource

FileSource::FileSource(int fd, std::size_t buffer_size) : fd_(fd), buffer_(buffer_size ? buffer_size : 1) {}

// The source owns its descriptor from construction on, so whoever passed it in must not close it
// too.
FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

Expected<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    return std::make_unique<FileSource>(fd);
}

// Serves buffered bytes first and returns them even if fewer than asked for, without touching the
// file again. A short count is therefore no end of file; only 0 for a non-empty `out` is.
Expected<std::size_t> FileSource::read(std::span<uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    if (pos_ < end_) {
        std::size_t n = std::min(out.size(), end_ - pos_);
        std::memcpy(out.data(), buffer_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    // Large requests bypass the buffer.
    bool direct = out.size() >= buffer_.size();
    // The buffer is used up at this point, so reading straight into `out` cannot skip or reorder
    // bytes.
    uint8_t* target = direct ? out.data() : buffer_.data();
    std::size_t want = direct ? out.size() : buffer_.size();
    ssize_t got;
    do {
        got = ::read(fd_, target, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Error::from_errno(errno);
    if (direct) return static_cast<std::size_t>(got);
    pos_ = 0;
    // At end of file `got` is 0, which leaves the buffer empty and makes the result 0 as well.
    end_ = static_cast<std::size_t>(got);
    std::size_t n = std::min(out.size(), end_);
    std::memcpy(out.data(), buffer_.data(), n);
    pos_ = n;
    return n;
}

Expected<uint64_t> FileSource::get_size() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Error::from_errno(errno);
    return static_cast<uint64_t>(st.st_size);
}

Expected<uint64_t> FileSource::try_seek(SeekFrom target) {
    off_t result;
    switch (target.whence) {
    case SeekFrom::Whence::Start:
        // off_t is signed, so a larger start would turn negative in the cast.
        if (target.start > static_cast<uint64_t>(LLONG_MAX)) return Error::from_errno(EINVAL);
        result = ::lseek(fd_, static_cast<off_t>(target.start), SEEK_SET);
        break;
    case SeekFrom::Whence::End: result = ::lseek(fd_, target.offset, SEEK_END); break;
    case SeekFrom::Whence::Current: {
        // The file position is ahead of the reader by the unread buffer.
        int64_t buffered = static_cast<int64_t>(end_ - pos_);
        // Guards the subtraction below against overflow. With 100 bytes read from the file and 30
        // handed out, 70 are buffered; a seek by +10 becomes lseek by -60, from 100 to 40, which
        // is the reader's 30 plus 10.
        if (target.offset < LLONG_MIN + buffered) return Error::from_errno(EINVAL);
        result = ::lseek(fd_, target.offset - buffered, SEEK_CUR);
        break;
    }
    default: return Error::from_errno(EINVAL);
    }
    if (result < 0) return Error::from_errno(errno);
    // The buffer is dropped only once the seek has succeeded; after a failed one the file position
    // is unchanged and the unread bytes still fit it.
    pos_ = end_ = 0;
    return static_cast<uint64_t>(result);
}

Expected<std::optional<int64_t>> FileSource::get_unix_mtime() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Error::from_errno(errno);
    if (st.st_mtim.tv_sec < 0) return Error::msg("modification time is before the Unix epoch");
    return std::optional<int64_t>(static_cast<int64_t>(st.st_mtim.tv_sec));
}

// ---------------------------------------------------------------- MemorySource

MemorySource::MemorySource(std::vector<uint8_t> bytes)
    : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
// A null pointer is replaced by an empty vector, since the other methods dereference `bytes_`
// unchecked.
MemorySource::MemorySource(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {
    if (!bytes_) bytes_ = std::make_shared<const std::vector<uint8_t>>();
}
MemorySource::MemorySource(std::string_view text)
    : bytes_(std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end())) {}

Expected<std::size_t> MemorySource::read(std::span<uint8_t> out) {
    const auto& b = *bytes_;
    // A seek may have put the position past the end; that reads as end of file and also keeps the
    // subtraction below from wrapping.
    if (pos_ >= b.size() || out.empty()) return std::size_t{0};
    std::size_t n = std::min<uint64_t>(out.size(), b.size() - pos_);
    std::memcpy(out.data(), b.data() + pos_, n);
    pos_ += n;
    return n;
}

Expected<uint64_t> MemorySource::get_size() { return static_cast<uint64_t>(bytes_->size()); }

Expected<uint64_t> MemorySource::try_seek(SeekFrom target) {
    // 128 bits hold any sum of an unsigned 64-bit position and a signed 64-bit offset, so the
    // range is checked after adding. With 10 bytes, End with -3 gives 7; Current with -8 from
    // there gives -1, which is refused and leaves the position at 7.
    __int128 next;
    switch (target.whence) {
    case SeekFrom::Whence::Start: next = target.start; break;
    case SeekFrom::Whence::End: next = static_cast<__int128>(bytes_->size()) + target.offset; break;
    case SeekFrom::Whence::Current: next = static_cast<__int128>(pos_) + target.offset; break;
    default: next = -1;
    }
    if (next < 0 || next > static_cast<__int128>(UINT64_MAX))
        return Error::io(IoKind::InvalidInput, "invalid seek to a negative or overflowing position");
    pos_ = static_cast<uint64_t>(next);
    return pos_;
}

// ---------------------------------------------------------------- sinks

namespace {
constexpr std::size_t sink_buffer = 8192;
} // namespace

// write may take fewer bytes than offered, hence the loop. After an error an unknown part of the
// data may already be in the file.
Expected<void> write_fd_all(int fd, const uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (w == 0) return Error::io(IoKind::WriteZero, "failed to write whole buffer");
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

Expected<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& path) {
    // An existing file is emptied at once; a new one gets mode 0666 less the process's umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::from_errno(errno);
    return std::make_unique<FileSink>(fd);
}

FileSink::FileSink(int fd) : fd_(fd) { buffer_.reserve(sink_buffer); }

// A destructor cannot report a failed flush, so a caller that needs to know must call flush()
// first.
FileSink::~FileSink() {
    if (fd_ >= 0) {
        (void)flush();
        ::close(fd_);
    }
}

Expected<std::size_t> FileSink::write(std::span<const uint8_t> bytes) {
    // Flushing before anything else keeps the order of bytes and the buffer within its reserved
    // size: with 8000 bytes held, 500 more would make 8500, over 8192, so the 8000 go out and the
    // 500 are buffered.
    if (buffer_.size() + bytes.size() > sink_buffer) {
        if (auto r = flush(); !r) return std::move(r).error();
    }
    // The buffer is empty here, either from the start or through the flush above, so a large write
    // can go past it directly.
    if (bytes.size() >= sink_buffer) {
        if (auto r = write_fd_all(fd_, bytes.data(), bytes.size()); !r) return std::move(r).error();
    } else {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    }
    return bytes.size();
}

Expected<void> FileSink::flush() {
    if (buffer_.empty()) return {};
    auto r = write_fd_all(fd_, buffer_.data(), buffer_.size());
    // Cleared on failure too, so that a later flush or the destructor does not write again bytes
    // that may have reached the file.
    buffer_.clear();
    return r;
}

namespace {

// Whether the last byte written through a StdoutSink was not a line end.
std::atomic<bool> stdout_line_open{false};

} // namespace

Expected<std::size_t> StdoutSink::write(std::span<const uint8_t> bytes) {
    std::size_t n = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    // Only a write that took nothing is an error; a partial one returns its count, and the caller
    // offers the rest again.
    if (n == 0 && !bytes.empty()) return Error::from_errno(errno ? errno : EIO);
    if (n > 0) stdout_line_open = bytes[n - 1] != '\n';
    return n;
}

void end_stdout_line() {
    // The exchange also resets the flag, so a second call adds no blank line. The newline goes
    // through the same stdio buffer as the sink's bytes and so lands after them.
    if (stdout_line_open.exchange(false)) std::fputc('\n', stdout);
    std::fflush(stdout);
}

Expected<void> StdoutSink::flush() {
    if (std::fflush(stdout) != 0) return Error::from_errno(errno ? errno : EIO);
    return {};
}

// Takes the whole span at once, so the count is never short.
Expected<std::size_t> MemorySink::write(std::span<const uint8_t> bytes) {
    target_->insert(target_->end(), bytes.begin(), bytes.end());
    return bytes.size();
}

} // namespace orvanite
