#include "channel_io.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "channel.hpp"
#include "emberset/wire.hpp"

namespace emberset {

using orvanite::Error;
using orvanite::Expected;
using orvanite::NotAvailable;
using orvanite::OpenResult;

namespace {

// A file's bytes, held for as long as the process runs. A large one (the
// format above all, tens of megabytes that every pass loads) is mapped
// rather than read: reading it would first zero a buffer as large, fault
// in every one of its pages and copy the file into it, all before the
// first pass loads a byte, and every snapshot forked after it would copy
// the buffer's page table. A mapping of the file costs none of that; its
// pages come from the system's cache as they are read.
class Held {
public:
    explicit Held(std::vector<uint8_t> bytes) : read_(std::move(bytes)), bytes_(read_) {}
    Held(const uint8_t* mapped, std::size_t size) : bytes_(mapped, size), mapped_(true) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (mapped_) ::munmap(const_cast<uint8_t*>(bytes_.data()), bytes_.size());
    }
    std::span<const uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> read_;
    std::span<const uint8_t> bytes_;
    bool mapped_ = false;
};

using Bytes = std::shared_ptr<const Held>;

// From this size on a file is mapped. Below it one read costs less than
// setting up a mapping and faulting its pages in.
constexpr std::size_t kMapFrom = std::size_t(1) << 20;

// Never emptied: an input's held contents stay valid while the process runs.
thread_local std::unordered_map<std::string, Bytes> t_disk;
thread_local std::unordered_map<std::string, std::optional<std::string>> t_known;

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

Expected<Bytes> disk_file(const std::string& path) {
    if (auto it = t_disk.find(path); it != t_disk.end()) return it->second;
    // The driver names the file, but what is there may be anything: opened
    // without blocking (a FIFO would wait for a writer for good) and read
    // only when it is a regular file (a directory has no bytes, and its
    // size is no byte count).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::from_errno(errno).context("cannot read `" + path + "`");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error::from_errno(errno).context("cannot read `" + path + "`");
    if (!S_ISREG(st.st_mode))
        return Error::io(orvanite::IoKind::InvalidInput, "cannot read `" + path + "`: not a regular file");
    const auto size = static_cast<std::size_t>(st.st_size);
    Bytes shared;
    if (size >= kMapFrom) {
        // The files named here are the bundle's and the format cache's,
        // which are replaced whole, never rewritten in place.
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) shared = std::make_shared<const Held>(static_cast<const uint8_t*>(at), size);
    }
    if (!shared) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
            return Error::from_errno(errno).context("cannot read `" + path + "`");
        // One sized read.
        std::vector<uint8_t> bytes(size);
        std::size_t got = 0;
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Error::from_errno(errno).context("cannot read `" + path + "`");
            if (n == 0)
                return Error::io(orvanite::IoKind::UnexpectedEof,
                                 "cannot read `" + path + "`: it shrank while being read");
            got += static_cast<std::size_t>(n);
        }
        shared = std::make_shared<const Held>(std::move(bytes));
    }
    t_disk.emplace(path, shared);
    return shared;
}

Expected<uint64_t> seek_target(orvanite::SeekFrom target, uint64_t position, const std::function<uint64_t()>& size) {
    __int128 base = 0, t = 0;
    switch (target.whence) {
    case orvanite::SeekFrom::Whence::Start: return target.start;
    case orvanite::SeekFrom::Whence::End: base = size(); break;
    case orvanite::SeekFrom::Whence::Current: base = position; break;
    }
    t = base + target.offset;
    if (t < 0 || t > static_cast<__int128>(UINT64_MAX))
        return Error::io(orvanite::IoKind::InvalidInput, "invalid seek to a negative or overflowing position");
    return static_cast<uint64_t>(t);
}

// An input read over the channel in chunks of at least 4 MiB.
class Remote final : public orvanite::InputFeatures {
public:
    explicit Remote(uint32_t id) : id_(id) {}
    ~Remote() override { close_file(id_); }

    Expected<std::size_t> read(std::span<uint8_t> out) override {
        if (cursor_ == buffer_.size()) {
            for (;;) {
                uint32_t want = static_cast<uint32_t>(std::max<std::size_t>(out.size(), min_read_size));
                ReadAnswer a = read_request(id_, position_, want);
                if (a.kind == ReadAnswer::Kind::Data) {
                    buffer_ = std::move(a.data);
                    cursor_ = 0;
                    break;
                }
                if (a.kind == ReadAnswer::Kind::Fork) {
                    fork_snapshot();
                    continue;
                }
                for (const auto& k : a.known) {
                    if (!k.path.empty()) {
                        (void)disk_file(k.path); // an unreadable file stays out of the cache
                        t_known[k.name] = k.path;
                    } else {
                        t_known[k.name] = std::nullopt;
                    }
                }
            }
        }
        std::size_t n = std::min(out.size(), buffer_.size() - cursor_);
        std::memcpy(out.data(), buffer_.data() + cursor_, n);
        cursor_ += n;
        position_ += n;
        return n;
    }
    Expected<uint64_t> get_size() override { return size_of(id_); }
    Expected<std::optional<int64_t>> get_unix_mtime() override { return std::optional<int64_t>(mtime_of(id_)); }
    // The driver serves a source a line at a time and counts what the
    // engine read of it to know which of its snapshots an edit leaves
    // valid: a close that fetched the unread rest (LaTeX's file test opens
    // and closes every file it then inputs) would count the whole file as
    // read, and a read-only handle gives no digest of it anyway.
    bool leaves_rest_unread() const override { return true; }
    Expected<uint64_t> try_seek(orvanite::SeekFrom target) override {
        auto t = seek_target(target, position_, [this] { return size_of(id_); });
        if (!t) return t;
        if (*t != position_) {
            buffer_.clear();
            cursor_ = 0;
        }
        position_ = *t;
        return *t;
    }

private:
    uint32_t id_;
    std::string buffer_;
    std::size_t cursor_ = 0;
    uint64_t position_ = 0;
};

// An input served from the per-process file cache.
class Disk final : public orvanite::InputFeatures {
public:
    explicit Disk(Bytes bytes) : bytes_(std::move(bytes)) {}
    Expected<std::size_t> read(std::span<uint8_t> out) override {
        uint64_t t0 = profiling_on() ? now_ns() : 0;
        std::size_t n = 0;
        std::span<const uint8_t> all = bytes_->bytes();
        if (position_ < all.size()) {
            n = std::min<std::size_t>(out.size(), all.size() - position_);
            std::memcpy(out.data(), all.data() + position_, n);
            position_ += n;
        }
        if (profiling_on()) io_profile().read_ns += now_ns() - t0;
        return n;
    }
    Expected<uint64_t> get_size() override { return bytes_->bytes().size(); }
    // The cache keeps every file's bytes for good.
    std::span<const uint8_t> held_contents() const override { return bytes_->bytes(); }
    Expected<uint64_t> try_seek(orvanite::SeekFrom target) override {
        auto t = seek_target(target, position_, [this] { return bytes_->bytes().size(); });
        if (!t) return t;
        position_ = *t;
        return *t;
    }

private:
    Bytes bytes_;
    uint64_t position_ = 0;
};

// An output whose bytes travel back to the driver.
class Written final : public orvanite::OutputSink {
public:
    explicit Written(uint32_t id) : id_(id) {}
    ~Written() override { close_file(id_); }
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override {
        append(id_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return bytes.size();
    }
    Expected<void> flush() override {
        if (profiling_on()) {
            const IoProfile& p = io_profile();
            std::fprintf(stderr, "page: %u opens %.1f ms, reads %.1f ms\n", p.opens, p.open_ns / 1e6, p.read_ns / 1e6);
        }
        emberset::flush();
        return {};
    }

private:
    uint32_t id_;
};

// Standard output through a write buffer of 8 KiB.
class BufferedWritten final : public orvanite::OutputSink {
public:
    explicit BufferedWritten(uint32_t id) : inner_(id) {}
    ~BufferedWritten() override { (void)push(); }
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override {
        if (buf_.size() + bytes.size() > 8192)
            if (auto r = push(); !r) return r.error();
        if (bytes.size() >= 8192) return inner_.write(bytes);
        buf_.insert(buf_.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    Expected<void> flush() override {
        if (auto r = push(); !r) return r;
        return inner_.flush();
    }

private:
    Expected<void> push() {
        if (buf_.empty()) return {};
        auto r = inner_.write(buf_);
        buf_.clear();
        if (!r) return r.error();
        return {};
    }
    Written inner_;
    std::vector<uint8_t> buf_;
};

class Discard final : public orvanite::OutputSink {
public:
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override { return bytes.size(); }
    Expected<void> flush() override { return {}; }
};

std::optional<Opened> timed_open(bool for_write, std::string_view name) {
    uint64_t t0 = profiling_on() ? now_ns() : 0;
    auto o = open_file(for_write, name);
    if (profiling_on()) {
        io_profile().open_ns += now_ns() - t0;
        io_profile().opens++;
    }
    return o;
}

} // namespace

void clear_known() { t_known.clear(); }

OpenResult<orvanite::OutputHandle> Io::output_open_name(std::string_view name) {
    std::string n(name);
    t_known.erase(n);
    auto o = timed_open(true, n);
    if (!o) return NotAvailable{};
    return orvanite::OutputHandle(n, std::make_unique<Written>(o->id));
}

OpenResult<orvanite::OutputHandle> Io::output_open_stdout() {
    if (stdout_on_)
        if (auto o = timed_open(true, "<stdout>"))
            return orvanite::OutputHandle("", std::make_unique<BufferedWritten>(o->id));
    return orvanite::OutputHandle("", std::make_unique<Discard>());
}

OpenResult<orvanite::InputHandle> Io::input_open_name(std::string_view name, orvanite::StatusBackend&) {
    std::string n(name);
    std::optional<std::string> path;
    std::optional<uint32_t> id;
    if (auto it = t_known.find(n); it != t_known.end()) {
        if (!it->second) return NotAvailable{};
        path = it->second;
    } else {
        auto o = timed_open(false, n);
        if (!o) {
            t_known[n] = std::nullopt;
            return NotAvailable{};
        }
        if (!o->local_path)
            return orvanite::InputHandle::new_read_only(n, std::make_unique<Remote>(o->id),
                                                        orvanite::origin_filesystem);
        t_known[n] = o->local_path;
        path = o->local_path;
        id = o->id;
    }
    if (id) close_file(*id);
    auto bytes = disk_file(*path);
    if (!bytes) return bytes.error();
    return orvanite::InputHandle::new_read_only(n, std::make_unique<Disk>(*bytes), orvanite::origin_driver);
}

OpenResult<orvanite::InputWithPath> Io::input_open_name_with_abspath(std::string_view name,
                                                                     orvanite::StatusBackend& status) {
    std::string n(name);
    return input_open_name(name, status).map([n](orvanite::InputHandle h) {
        return orvanite::InputWithPath{std::move(h), std::filesystem::path(n)};
    });
}

OpenResult<orvanite::InputHandle> Io::input_open_primary(orvanite::StatusBackend& status) {
    return input_open_name(primary_, status);
}

OpenResult<orvanite::InputWithPath> Io::input_open_primary_with_abspath(orvanite::StatusBackend& status) {
    return input_open_name_with_abspath(primary_, status);
}

OpenResult<orvanite::InputHandle> Io::input_open_format(std::string_view name, orvanite::StatusBackend&) {
    auto bytes = disk_file(format_.string());
    if (!bytes) return bytes.error();
    return orvanite::InputHandle::new_read_only(std::string(name), std::make_unique<Disk>(*bytes),
                                                orvanite::origin_driver);
}

Expected<void> Io::write_format(std::string_view, std::span<const uint8_t>, orvanite::StatusBackend&) {
    return Error::msg("this I/O layer cannot save format files");
}

void Told::report(orvanite::MessageKind kind, std::string_view message, const orvanite::Error* error) {
    std::string text(message);
    if (error) text += ": " + error->message();
    told(static_cast<uint32_t>(kind), text);
}

void Told::report_error(const orvanite::Error& error) {
    report(orvanite::MessageKind::Error, "an error occurred", &error);
}

void Told::note_highlighted(std::string_view before, std::string_view highlighted, std::string_view after) {
    std::string text(before);
    text += highlighted;
    text += after;
    report(orvanite::MessageKind::Note, text, nullptr);
}

} // namespace emberset
