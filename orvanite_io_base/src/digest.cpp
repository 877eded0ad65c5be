// SHA-256 digests (through libcrypto) and their hexadecimal text form.
#include "orvanite/io.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

namespace orvanite {

// The engines read a byte at a time; small updates are gathered so that
// libcrypto sees blocks, not single bytes.
struct Sha256::Impl {
    static constexpr std::size_t pending_capacity = 512;
    EVP_MD_CTX* ctx = nullptr;
    uint8_t pending[pending_capacity];
    // Count of bytes at the front of pending that libcrypto has not seen yet; it stays between 0
    // and pending_capacity.
    std::size_t pending_size = 0;

    Impl() : ctx(EVP_MD_CTX_new()) {
        // A constructor has no way to return an Error, so a failed setup ends the process and
        // later methods can rely on ctx.
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
    void drain() {
        if (pending_size) EVP_DigestUpdate(ctx, pending, pending_size);
        pending_size = 0;
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, since deleting it needs the full type.
Sha256::~Sha256() = default;
// The source gives up its Impl, so a moved-from object must be assigned to or destroyed, not
// updated or finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> bytes) {
    Impl& s = *impl_;
    // With 500 bytes pending, 12 more fit exactly and wait; 13 do not, and force a drain. A full
    // buffer is left as it is until the next update that carries bytes, or finish.
    if (bytes.size() <= Impl::pending_capacity - s.pending_size) {
        // The data pointer of an empty span may be null, which memcpy does not allow even for zero
        // bytes.
        if (!bytes.empty()) std::memcpy(s.pending + s.pending_size, bytes.data(), bytes.size());
        s.pending_size += bytes.size();
        return;
    }
    // The older bytes must be hashed before the new ones, or the digest would be of reordered
    // input.
    s.drain();
    if (bytes.size() < Impl::pending_capacity) {
        std::memcpy(s.pending, bytes.data(), bytes.size());
        s.pending_size = bytes.size();
    } else {
        // 512 bytes or more gain nothing from being gathered and go to libcrypto without a copy.
        EVP_DigestUpdate(s.ctx, bytes.data(), bytes.size());
    }
}

void Sha256::reset() {
    // Bytes gathered before the reset would otherwise count towards the next digest.
    impl_->pending_size = 0;
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

DigestData Sha256::finish() const {
    // Finish a copy so that the running computation can continue.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) std::abort();
    // The pending bytes go into the copy alone and stay pending, so a later update or finish still
    // counts them once.
    if (impl_->pending_size) EVP_DigestUpdate(copy, impl_->pending, impl_->pending_size);
    DigestData out;
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy, out.bytes.data(), &length);
    EVP_MD_CTX_free(copy);
    return out;
}

DigestData digest::of_bytes(std::span<const uint8_t> bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish();
}

// The SHA-256 of zero bytes, which is not an all-zero value.
DigestData DigestData::of_nothing() { return Sha256().finish(); }

DigestData DigestData::from(const Sha256& computation) { return computation.finish(); }

std::string DigestData::to_string() const { return bytes_to_hex(bytes); }

Expected<DigestData> DigestData::from_str(std::string_view text) {
    DigestData out;
    if (auto r = hex_to_bytes(text, out.bytes); !r) return std::move(r).error();
    return out;
}

std::string BadLengthError::message() const {
    return "hexadecimal text had bad length: expected " + std::to_string(expected_) + ", observed " +
           std::to_string(observed_);
}

std::string BadLengthError::debug() const {
    return "BadLengthError { expected: " + std::to_string(expected_) + ", observed: " + std::to_string(observed_) +
           " }";
}

std::string bytes_to_hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

// Accepts exactly two digits per destination byte, so a 32-byte digest needs 64 characters,
// without prefix or spaces. A bad digit stops the loop with the bytes before it already written,
// so callers must drop the destination on error, as from_str does.
Expected<void> hex_to_bytes(std::string_view text, std::span<uint8_t> destination) {
    if (text.size() != destination.size() * 2) return BadLengthError(destination.size() * 2, text.size());
    for (std::size_t i = 0; i < destination.size(); ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return Error::io(IoKind::InvalidData, "invalid digit found in string");
        // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
        destination[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return {};
}

std::string OrvaniteIoError::message() const {
    switch (case_) {
    case Case::NotSeekable: return "cannot seek within this stream";
    case Case::NotSizeable: return "cannot obtain the size of this stream";
    case Case::PathForbidden: return "access to the path `" + path_.string() + "` is forbidden";
    }
    return {};
}

std::string OrvaniteIoError::debug() const {
    switch (case_) {
    case Case::NotSeekable: return "NotSeekable";
    case Case::NotSizeable: return "NotSizeable";
    case Case::PathForbidden: return "PathForbidden(\"" + path_.string() + "\")";
    }
    return {};
}

} // namespace orvanite
