// The driver's end of the engine channel.
#include "emberset/wire.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "orvanite/text.hpp"

namespace emberset {

using orvanite::Error;
using orvanite::Expected;

// Takes the low byte first, the order in which Message::u32 puts a word on the wire, so the text
// reads as the tag was sent; bytes that are not UTF-8 go through the lossy conversion.
std::string tag_text(uint32_t word) {
    std::string s;
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((word >> (8 * i)) & 0xFF));
    return orvanite::from_utf8_lossy(s);
}

// Gives a version only for a greeting that differs from ours in its digits alone: against
// "MARBLEGAPC02", "MARBLEGAPC01" gives "01", while another stem, another length or a non-digit
// gives nullopt.
std::optional<std::string> greeting_version(std::string_view bytes, std::string_view ours) {
    std::string_view stem = ours.substr(0, ours.size() - wire_version.size());
    if (bytes.size() != ours.size() || !bytes.starts_with(stem)) return std::nullopt;
    std::string_view version = bytes.substr(stem.size());
    for (char c : version)
        if (c < '0' || c > '9') return std::nullopt;
    return std::string(version);
}

// Low byte first whatever the host's order: 0x01020304 goes out as 04 03 02 01, which
// DriverChan::u32 reverses.
Message& Message::u32(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

Message& Message::u64(uint64_t v) {
    for (int i = 0; i < 8; i++) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}

Message& Message::raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
}

DriverChan::DriverChan(DriverChan&& o) noexcept
    : fd_(o.fd_), buf_(std::move(o.buf_)), pos_(o.pos_), fds_(std::move(o.fds_)) {
    // The source must give up its descriptors, or both destructors would close them.
    o.fd_ = -1;
    o.fds_.clear();
}

DriverChan& DriverChan::operator=(DriverChan&& o) noexcept {
    if (this != &o) {
        close_all();
        fd_ = std::exchange(o.fd_, -1);
        buf_ = std::move(o.buf_);
        pos_ = std::exchange(o.pos_, 0);
        fds_ = std::move(o.fds_);
        o.buf_.clear();
        o.fds_.clear();
    }
    return *this;
}

DriverChan::~DriverChan() { close_all(); }

// Also closes received descriptors that nobody fetched with take_fd.
void DriverChan::close_all() {
    if (fd_ >= 0) ::close(fd_);
    for (int f : fds_) ::close(f);
    fd_ = -1;
    fds_.clear();
}

// Blocks until at least `want` unread bytes lie at pos_. Surplus bytes stay buffered for later
// calls, and a request already met, zero included, reads nothing.
Expected<void> DriverChan::fill(std::size_t want) {
    while (buf_.size() - pos_ < want) {
        // Storage is reused only once everything is consumed; a partly read value must stay in
        // front of the bytes that complete it.
        if (pos_ > 0 && pos_ == buf_.size()) {
            buf_.clear();
            pos_ = 0;
        }
        if (auto r = await_input(); !r) return r.error();
        uint8_t chunk[65536];
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        struct iovec iov {
            chunk, sizeof chunk
        };
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            // cmsg_len includes the header, so that is subtracted first: one descriptor leaves 4
            // bytes, hence a count of 1.
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; i++) {
                int f;
                std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                fds_.push_back(f);
            }
        }
        if (n == 0) return Error::io(orvanite::IoKind::UnexpectedEof, "unexpected end of file");
        buf_.insert(buf_.end(), chunk, chunk + n);
    }
    return {};
}

// The engine speaks first. Our greeting goes out only after its greeting matched exactly, so a
// refused engine gets no answer.
Expected<void> DriverChan::handshake() {
    auto g = bytes(engine_greeting.size());
    if (!g) return Error::msg("engine handshake");
    if (*g != engine_greeting) {
        if (auto version = greeting_version(*g, engine_greeting))
            return Error::msg("the engine speaks wire version " + *version + ", this driver " +
                              std::string(wire_version))
                .context("engine handshake");
        return Error::msg("engine handshake");
    }
    Message m;
    m.raw(driver_greeting);
    if (!send(m)) return Error::msg("handshake");
    return {};
}

Expected<uint32_t> DriverChan::u32() {
    if (auto r = fill(4); !r) return r.error();
    uint32_t v = 0;
    // The cast comes before the shift because a promoted byte would be a signed int, which a shift
    // by 24 can overflow.
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(buf_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
}

Expected<uint64_t> DriverChan::u64() {
    if (auto r = fill(8); !r) return r.error();
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(buf_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
}

Expected<std::string> DriverChan::bytes(std::size_t n) {
    if (auto r = fill(n); !r) return r.error();
    std::string s(reinterpret_cast<const char*>(buf_.data() + pos_), n);
    pos_ += n;
    return s;
}

// Reads up to a NUL, which is consumed but not returned.
Expected<std::string> DriverChan::name() {
    std::string s;
    for (;;) {
        if (auto r = fill(1); !r) return r.error();
        char c = static_cast<char>(buf_[pos_++]);
        if (c == '\0') return s;
        s.push_back(c);
    }
}

// The announced length reserves nothing by itself: fill grows the buffer as data arrives, and the
// string is built afterwards.
Expected<std::string> DriverChan::block() {
    auto n = u32();
    if (!n) return n.error();
    return bytes(*n);
}

// Reads the tag and the word after it, whose value is dropped unchecked; the request's arguments
// are left for the caller.
Expected<uint32_t> DriverChan::request() {
    auto t = u32();
    if (!t) return t;
    auto zero = u32();
    if (!zero) return zero.error();
    return t;
}

Expected<void> DriverChan::send(const Message& m) {
    std::size_t done = 0;
    while (done < m.bytes.size()) {
        // A send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a vanished
        // peer into an EPIPE error instead of a fatal SIGPIPE.
        ssize_t n = ::send(fd_, m.bytes.data() + done, m.bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Hands over the latest descriptor received, which the caller must then close, or -1 if none is
// waiting. Descriptors are collected inside fill, so read the accompanying message first.
int DriverChan::take_fd() {
    if (fds_.empty()) return -1;
    int f = fds_.back();
    fds_.pop_back();
    return f;
}

} // namespace emberset
