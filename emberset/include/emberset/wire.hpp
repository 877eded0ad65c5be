// The engine channel between a driver (swiftleaf, the tests) and an emberset
// engine process: one Unix stream socket, little-endian integers, 4-byte
// ASCII tags compared as words. Each end first greets with 12 bytes that
// name its side and the wire's version. Engine requests are a tag, a zero
// word and the payload; driver replies are a tag and the payload. "WRIT" is an
// "APND" that gets no reply: a TeX engine writes with it, and does not
// wait a round trip for every write between two lines it reads. This header holds
// what both ends share, and the driver's end: a buffered reader of engine
// requests that also collects descriptors passed with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvanite/error.hpp"

namespace emberset {

constexpr uint32_t tag(const char (&t)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(t[0])) | static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(t[3])) << 24;
}

inline constexpr uint32_t OPRD = tag("OPRD"), OPWR = tag("OPWR"), READ = tag("READ"), SIZE = tag("SIZE"),
                          MTIM = tag("MTIM"), CLOS = tag("CLOS"), APND = tag("APND"), TOLD = tag("TOLD"),
                          ENDP = tag("ENDP"), OPEN = tag("OPEN"), PASS = tag("PASS"), DONE = tag("DONE"),
                          FORK = tag("FORK"), RCVD = tag("RCVD"), KNOW = tag("KNOW"), RERN = tag("RERN"),
                          CHLD = tag("CHLD"), FLSH = tag("FLSH"), OTHR = tag("OTHR"), GPIC = tag("GPIC"),
                          SPIC = tag("SPIC"), SEEN = tag("SEEN"), PREF = tag("PREF"), FRKP = tag("FRKP"),
                          WRIT = tag("WRIT");

// The wire's version, two digits that end both greetings. It changes with
// the layout of any message, so that ends built apart refuse each other
// instead of misreading each other's fields. 02: "READ" positions and
// "SIZE" answers are 64-bit.
inline constexpr std::string_view wire_version = "02";

// The stem, the side's letter ('C' the engine, 'S' the driver), the version.
inline constexpr std::string_view engine_greeting = "MARBLEGAPC02";
inline constexpr std::string_view driver_greeting = "MARBLEGAPS02";
static_assert(engine_greeting.ends_with(wire_version) && driver_greeting.ends_with(wire_version));

// The wire version that `bytes` state when they are a greeting of the side
// that greets with `ours` (the stem, that side's letter, two digits), of
// whatever version; none when they are no such greeting.
std::optional<std::string> greeting_version(std::string_view bytes, std::string_view ours);

inline constexpr uint32_t min_read_size = 4194304;
// Most page ranges one "PREF" or "FRKP" request may name.
inline constexpr uint32_t max_prefault_ranges = 4096;

std::string tag_text(uint32_t word);

// Appends little-endian fields to a message under construction.
struct Message {
    std::vector<uint8_t> bytes;
    Message& u32(uint32_t v);
    Message& u64(uint64_t v);
    Message& raw(std::string_view s);
    Message& name(std::string_view s) { return raw(s).raw(std::string_view("\0", 1)); }
    Message& block(std::string_view s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
};

// The driver's end of one channel.
class DriverChan {
public:
    explicit DriverChan(int fd) : fd_(fd) {}
    DriverChan(DriverChan&& o) noexcept;
    DriverChan& operator=(DriverChan&& o) noexcept;
    DriverChan(const DriverChan&) = delete;
    DriverChan& operator=(const DriverChan&) = delete;
    virtual ~DriverChan();

    int fd() const { return fd_; }
    // Reads the engine's greeting and answers with the driver's; an engine
    // of another wire version is refused naming both versions.
    orvanite::Expected<void> handshake();
    orvanite::Expected<uint32_t> u32();
    orvanite::Expected<uint64_t> u64();
    orvanite::Expected<std::string> bytes(std::size_t n);
    orvanite::Expected<std::string> name(); // up to and without the NUL
    orvanite::Expected<std::string> block();
    // Reads a request's tag and its zero word.
    orvanite::Expected<uint32_t> request();
    orvanite::Expected<void> send(const Message& m);
    // The most recently received descriptor (the driver's end of the newest
    // snapshot's channel); -1 when none.
    int take_fd();
    // Bytes received and not yet read: a request may be waiting although the
    // socket itself has nothing more.
    std::size_t buffered() const { return buf_.size() - pos_; }

protected:
    // Asked before every receive that has to wait for the engine's bytes:
    // a driver that must not wait for ever on an engine waits here itself
    // and ends the read with an error. This one lets the receive block.
    virtual orvanite::Expected<void> await_input() { return {}; }

private:
    orvanite::Expected<void> fill(std::size_t want);
    void close_all();
    int fd_;
    std::vector<uint8_t> buf_;
    std::size_t pos_ = 0;
    std::deque<int> fds_;
};

} // namespace emberset
