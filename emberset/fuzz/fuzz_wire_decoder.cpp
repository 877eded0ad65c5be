// libFuzzer target for the driver's decoder of the engine channel, in this
// process so that its coverage counts: the input is what an engine sends
// (its greeting, then requests), and the driver's end reads the greeting
// and every request's fields as the drivers do, until the input ends or a
// request it does not know. Whatever the bytes, the decoder must end with
// an error value: never a crash, never a hang, never more memory than the
// bytes that arrived.
#include <cstdint>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "emberset/wire.hpp"

namespace {

using emberset::DriverChan;

// The fields after a request's tag and zero word, as the engine writes them.
enum Field : uint8_t { U32, U64, Name, Block, Picture, End };

struct Layout {
    uint32_t tag;
    Field fields[4];
};

constexpr Layout kRequests[] = {
    {emberset::OPRD, {U32, Name, U32, End}},
    {emberset::OPWR, {U32, Name, U32, End}},
    {emberset::READ, {U32, U64, U32, End}},
    {emberset::SIZE, {U32, End}},
    {emberset::MTIM, {U32, End}},
    {emberset::CLOS, {U32, End}},
    {emberset::APND, {U32, Block, End}},
    {emberset::WRIT, {U32, Block, End}},
    {emberset::ENDP, {U32, U64, End}},
    {emberset::TOLD, {U32, Block, End}},
    {emberset::CHLD, {U32, U32, End}},
    {emberset::GPIC, {Name, U32, U32, End}},
    {emberset::SPIC, {Name, U32, U32, Picture}},
    {emberset::SEEN, {U32, U32, End}},
};

// Reads one field; false when the channel ended or failed.
bool read_field(DriverChan& chan, Field f) {
    switch (f) {
    case U32: return bool(chan.u32());
    case U64: return bool(chan.u64());
    case Name: return bool(chan.name());
    case Block: return bool(chan.block());
    case Picture: return bool(chan.bytes(16));
    case End: return true;
    }
    return false;
}

void decode(DriverChan& chan) {
    if (!chan.handshake()) return;
    for (;;) {
        auto tag = chan.request();
        if (!tag) return;
        const Layout* layout = nullptr;
        for (const Layout& l : kRequests)
            if (l.tag == *tag) layout = &l;
        if (!layout) {
            (void)emberset::tag_text(*tag);
            return;
        }
        for (Field f : layout->fields)
            if (f == End || !read_field(chan, f)) break;
        if (*tag == emberset::CHLD) {
            int fd = chan.take_fd();
            if (fd >= 0) ::close(fd);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    // The engine's side writes the input and ends its writing; it keeps its
    // socket open so that the driver's greeting has somewhere to go.
    std::thread engine([&] {
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::send(sv[1], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::shutdown(sv[1], SHUT_WR);
    });
    {
        DriverChan chan(sv[0]); // closes sv[0]
        decode(chan);
    }
    engine.join();
    ::close(sv[1]);
    return 0;
}
