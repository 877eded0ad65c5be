// Files as the engines see them: input and output handles that keep a SHA-256
// digest of the bytes passing through, the readable sources and writable sinks
// behind them, I/O providers that answer open requests by name, the stack that
// asks several providers in order, the file-system providers, and the
// normalisation of TeX file names.
//
// A provider answers every open with an `OpenResult`: a handle, "not
// available" (the next provider in a stack is asked) or an error (the search
// stops). Missing files are never errors.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvanite/error.hpp"

namespace orvanite {

class StatusBackend;

// ---------------------------------------------------------------- digests

class Sha256;

// 32 bytes of SHA-256. Text form: 64 lower-case hexadecimal digits.
struct DigestData {
    std::array<uint8_t, 32> bytes{};

    static DigestData of_nothing();
    // The digest of everything a computation has been fed.
    static DigestData from(const Sha256& computation);
    // Reads the 64-character text form (either letter case).
    static Expected<DigestData> from_str(std::string_view text);
    std::string to_string() const;

    friend bool operator==(const DigestData&, const DigestData&) = default;
    friend auto operator<=>(const DigestData&, const DigestData&) = default;
};

// An SHA-256 computation in progress.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const uint8_t> bytes);
    void update(std::string_view text) {
        update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // Restarts from nothing.
    void reset();
    // The digest of everything fed so far; the computation can go on.
    DigestData finish() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace digest {
inline Sha256 create() { return Sha256(); }
DigestData of_bytes(std::span<const uint8_t> bytes);
} // namespace digest

// The length of a hexadecimal text did not match what was expected.
class BadLengthError final : public ErrorInfo {
public:
    BadLengthError(std::size_t expected, std::size_t observed) : expected_(expected), observed_(observed) {}
    std::size_t expected() const { return expected_; }
    std::size_t observed() const { return observed_; }
    std::string message() const override;
    std::string debug() const override;
    IoKind io_kind() const override { return IoKind::InvalidInput; }

private:
    std::size_t expected_, observed_;
};

std::string bytes_to_hex(std::span<const uint8_t> bytes);
// Fills `destination` from exactly 2 * destination.size() hexadecimal digits.
Expected<void> hex_to_bytes(std::string_view text, std::span<uint8_t> destination);

// Errors of sources that cannot size or seek and of providers that refuse a path.
class OrvaniteIoError final : public ErrorInfo {
public:
    enum class Case { NotSeekable, NotSizeable, PathForbidden };
    static OrvaniteIoError not_seekable() { return OrvaniteIoError(Case::NotSeekable, {}); }
    static OrvaniteIoError not_sizeable() { return OrvaniteIoError(Case::NotSizeable, {}); }
    static OrvaniteIoError path_forbidden(std::filesystem::path path) {
        return OrvaniteIoError(Case::PathForbidden, std::move(path));
    }
    Case which() const { return case_; }
    const std::filesystem::path& path() const { return path_; }
    std::string message() const override;
    std::string debug() const override;

private:
    OrvaniteIoError(Case c, std::filesystem::path p) : case_(c), path_(std::move(p)) {}
    Case case_;
    std::filesystem::path path_;
};

// ---------------------------------------------------------------- sources and sinks

// A seek target.
struct SeekFrom {
    enum class Whence { Start, End, Current };
    Whence whence = Whence::Start;
    uint64_t start = 0; // used with Whence::Start
    int64_t offset = 0; // used with Whence::End and Whence::Current

    static SeekFrom from_start(uint64_t n) { return {Whence::Start, n, 0}; }
    static SeekFrom from_end(int64_t n) { return {Whence::End, 0, n}; }
    static SeekFrom from_current(int64_t n) { return {Whence::Current, 0, n}; }
};

// A readable source that can also tell its size, seek and tell its
// modification time. The defaults say "cannot".
class InputFeatures {
public:
    virtual ~InputFeatures() = default;
    // Reads up to buffer.size() bytes; 0 only at the end of the data.
    virtual Expected<std::size_t> read(std::span<uint8_t> buffer) = 0;
    virtual Expected<uint64_t> get_size();
    virtual Expected<uint64_t> try_seek(SeekFrom target);
    // Whole seconds since 1970-01-01 UTC; nullopt when the source has none.
    virtual Expected<std::optional<int64_t>> get_unix_mtime();
    // The whole data, when the source holds it in memory unchanged for the
    // life of the process; empty otherwise.
    virtual std::span<const uint8_t> held_contents() const { return {}; }
    // Whether a read-only handle over this source leaves its unread rest
    // alone when it closes: the rest would be read for no digest, and a
    // source whose reads cost a round trip to another process each (or
    // whose reads are watched there) is better left where the reader left it.
    virtual bool leaves_rest_unread() const { return false; }
};

// A byte sink. `finish` is called once when a handle is turned into its
// name and digest: the place to write trailers (a gzip encoder's end).
class OutputSink {
public:
    virtual ~OutputSink() = default;
    // Accepts a prefix of `bytes` and says how long it was.
    virtual Expected<std::size_t> write(std::span<const uint8_t> bytes) = 0;
    virtual Expected<void> flush() = 0;
    virtual Expected<void> finish() { return flush(); }
};

// A file on disk behind a read buffer.
class FileSource final : public InputFeatures {
public:
    static constexpr std::size_t default_buffer = 8192;
    // Takes ownership of an open descriptor.
    FileSource(int fd, std::size_t buffer_size = default_buffer);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    static Expected<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);

    Expected<std::size_t> read(std::span<uint8_t> buffer) override;
    Expected<uint64_t> get_size() override;
    Expected<uint64_t> try_seek(SeekFrom target) override;
    Expected<std::optional<int64_t>> get_unix_mtime() override;
    int fd() const { return fd_; }

private:
    int fd_;
    std::vector<uint8_t> buffer_;
    std::size_t pos_ = 0, end_ = 0;
};

// A byte buffer with a position. Seeking past the end is allowed; reads
// there give no bytes.
class MemorySource final : public InputFeatures {
public:
    explicit MemorySource(std::vector<uint8_t> bytes);
    explicit MemorySource(std::shared_ptr<const std::vector<uint8_t>> bytes);
    explicit MemorySource(std::string_view text);

    Expected<std::size_t> read(std::span<uint8_t> buffer) override;
    Expected<uint64_t> get_size() override;
    Expected<uint64_t> try_seek(SeekFrom target) override;
    uint64_t position() const { return pos_; }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    uint64_t pos_ = 0;
};

// A gzip decoder in front of another source (with a read buffer). Several
// concatenated members are read as one stream. It cannot size or seek and
// has no modification time. Corrupt or truncated data is an error of kind
// InvalidData (never a clean end of data).
class GzipSource final : public InputFeatures {
public:
    static constexpr std::size_t default_buffer = 32768;
    explicit GzipSource(std::unique_ptr<InputFeatures> inner, std::size_t buffer_size = default_buffer);
    ~GzipSource() override;
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    Expected<std::size_t> read(std::span<uint8_t> buffer) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes all `n` bytes to the descriptor `fd`, going on after a short write
// or an interrupting signal.
Expected<void> write_fd_all(int fd, const uint8_t* data, std::size_t n);

// A file on disk written through a buffer. Created with O_CREAT|O_TRUNC.
class FileSink final : public OutputSink {
public:
    static Expected<std::unique_ptr<FileSink>> create(const std::filesystem::path& path);
    explicit FileSink(int fd);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    Expected<std::size_t> write(std::span<const uint8_t> bytes) override;
    Expected<void> flush() override;

private:
    int fd_;
    std::vector<uint8_t> buffer_;
};

// The process's standard output (descriptor 1, not closed on release).
class StdoutSink final : public OutputSink {
public:
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override;
    Expected<void> flush() override;
};

// Flushes standard output, first ending a line that what was last written
// through a `StdoutSink` left open. An engine's terminal output can stop
// inside a line (at a prompt, or at an error after text it had not ended),
// and what follows it on either stream, an "error:" line on standard
// error above all, must start a line of its own.
void end_stdout_line();

// Appends to a shared byte vector (in-memory outputs).
class MemorySink final : public OutputSink {
public:
    explicit MemorySink(std::shared_ptr<std::vector<uint8_t>> target) : target_(std::move(target)) {}
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override;
    Expected<void> flush() override { return {}; }
    const std::shared_ptr<std::vector<uint8_t>>& target() const { return target_; }

private:
    std::shared_ptr<std::vector<uint8_t>> target_;
};

// A gzip encoder (header without name, comment or extra field, mtime 0) in
// front of another sink. `finish` writes the end of the stream and flushes.
class GzipSink final : public OutputSink {
public:
    explicit GzipSink(std::unique_ptr<OutputSink> inner, int level = 6);
    ~GzipSink() override;
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;

    Expected<std::size_t> write(std::span<const uint8_t> bytes) override;
    Expected<void> flush() override;
    Expected<void> finish() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- handles

// Origin codes carried by input handles; not interpreted here.
inline constexpr unsigned origin_filesystem = 0;
inline constexpr unsigned origin_driver = 2;

class InputHandle {
public:
    InputHandle(std::string name, std::unique_ptr<InputFeatures> stream, unsigned origin = 0);
    static InputHandle new_read_only(std::string name, std::unique_ptr<InputFeatures> stream, unsigned origin = 0);
    InputHandle(InputHandle&&) noexcept = default;
    InputHandle& operator=(InputHandle&&) noexcept = default;

    const std::string& name() const { return name_; }
    unsigned origin() const { return origin_; }
    bool read_only() const { return read_only_; }
    bool ever_read() const { return ever_read_; }
    bool did_unhandled_seek() const { return did_unhandled_seek_; }
    // The stream itself (for queries; reading it directly bypasses the
    // handle's pushed-back and read-ahead bytes).
    InputFeatures& stream() { return *stream_; }

    // Reads up to buffer.size() bytes (a pushed-back byte first).
    Expected<std::size_t> read(std::span<uint8_t> buffer);
    // Fills the whole buffer; a short stream is an UnexpectedEof error
    // "failed to fill whole buffer". Interrupted reads are retried.
    Expected<void> read_exact(std::span<uint8_t> buffer);
    // One byte; at the end of the data an UnexpectedEof error "EOF in getc".
    Expected<uint8_t> getc() {
        if (!ungetc_char_ && ahead_pos_ < ahead_end_) {
            ever_read_ = true;
            return ahead_[ahead_pos_++];
        }
        return getc_slow();
    }
    // Pushes one byte back; a second push without a read in between fails.
    Expected<void> ungetc(uint8_t byte);
    Expected<uint64_t> get_size() { return stream_->get_size(); }
    Expected<std::optional<int64_t>> get_unix_mtime() { return stream_->get_unix_mtime(); }
    std::span<const uint8_t> held_contents() const { return stream_->held_contents(); }
    Expected<uint64_t> try_seek(SeekFrom target);
    // Reads the rest of the stream into the digest (run at close), at most
    // `remainder_scan_limit` bytes; a longer rest leaves the handle without
    // a digest.
    Expected<void> scan_remainder();
    static constexpr uint64_t remainder_scan_limit = uint64_t(256) << 20;

    // The name, and the digest of the whole contents when the handle was
    // read from its start, is not read-only and was never repositioned.
    std::pair<std::string, std::optional<DigestData>> into_name_digest() &&;
    // The stream, for wrapping (gzip) before anything was read: bytes the
    // handle had already taken from it are not part of the result.
    std::unique_ptr<InputFeatures> into_inner() &&;

private:
    static constexpr uint32_t ahead_capacity = 4096;
    Expected<uint8_t> getc_slow();
    // Reads from the stream into `out`, digesting what it takes.
    Expected<std::size_t> take_from_stream(std::span<uint8_t> out);

    std::string name_;
    std::unique_ptr<InputFeatures> stream_;
    Sha256 digest_;
    std::optional<uint8_t> ungetc_char_;
    // Bytes taken from the stream (and digested) ahead of single-byte reads,
    // so that `getc` does not call into the stream for every byte.
    std::unique_ptr<uint8_t[]> ahead_;
    uint32_t ahead_pos_ = 0, ahead_end_ = 0;
    bool read_only_ = false;
    bool ever_read_ = false;
    bool did_unhandled_seek_ = false;
    bool remainder_unscanned_ = false;
    unsigned origin_ = 0;
};

class OutputHandle {
public:
    OutputHandle(std::string name, std::unique_ptr<OutputSink> sink);
    OutputHandle(OutputHandle&&) noexcept = default;
    OutputHandle& operator=(OutputHandle&&) noexcept = default;

    const std::string& name() const { return name_; }
    OutputSink& sink() { return *sink_; }

    Expected<std::size_t> write(std::span<const uint8_t> bytes);
    Expected<void> flush() { return sink_->flush(); }
    // Writes everything; a sink that takes 0 bytes fails with WriteZero
    // "failed to write whole buffer"; interrupted writes are retried.
    Expected<void> write_all(std::span<const uint8_t> bytes);
    Expected<void> write_all(std::string_view text) {
        return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }

    // Finishes the sink (errors ignored), releases it and gives the name and
    // the digest of every byte accepted.
    std::pair<std::string, DigestData> into_name_digest() &&;
    std::unique_ptr<OutputSink> into_inner() &&;

private:
    std::string name_;
    std::unique_ptr<OutputSink> sink_;
    Sha256 digest_;
};

// ---------------------------------------------------------------- providers

// "This provider does not have the file."
struct NotAvailable {};

template <class T>
class [[nodiscard]] OpenResult {
public:
    OpenResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    OpenResult(NotAvailable) : v_(std::in_place_index<1>) {}
    OpenResult(Error error) : v_(std::in_place_index<2>, std::move(error)) {}
    template <class E>
    requires std::derived_from<std::decay_t<E>, ErrorInfo> OpenResult(E info)
        : v_(std::in_place_index<2>, Error(std::move(info))) {}
    static OpenResult not_available() { return OpenResult(NotAvailable{}); }

    bool is_ok() const { return v_.index() == 0; }
    bool is_not_available() const { return v_.index() == 1; }
    bool is_err() const { return v_.index() == 2; }

    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<2>(v_); }

    // Maps the value, keeping "not available" and errors.
    template <class F>
    auto map(F&& f) && -> OpenResult<std::invoke_result_t<F, T&&>> {
        switch (v_.index()) {
        case 0: return f(std::get<0>(std::move(v_)));
        case 1: return NotAvailable{};
        default: return std::get<2>(std::move(v_));
        }
    }

private:
    std::variant<T, std::monostate, Error> v_;
};

// An input handle with the absolute path of its file, when there is one.
struct InputWithPath {
    InputHandle handle;
    std::optional<std::filesystem::path> abspath;
};

class IoProvider {
public:
    virtual ~IoProvider() = default;
    virtual IoProvider& as_ioprovider_mut() { return *this; }
    virtual OpenResult<OutputHandle> output_open_name(std::string_view name);
    virtual OpenResult<OutputHandle> output_open_stdout();
    virtual OpenResult<InputHandle> input_open_name(std::string_view name, StatusBackend& status);
    virtual OpenResult<InputWithPath> input_open_name_with_abspath(std::string_view name, StatusBackend& status);
    virtual OpenResult<InputHandle> input_open_primary(StatusBackend& status);
    virtual OpenResult<InputWithPath> input_open_primary_with_abspath(StatusBackend& status);
    virtual OpenResult<InputHandle> input_open_format(std::string_view name, StatusBackend& status);
    virtual Expected<void> write_format(std::string_view name, std::span<const uint8_t> data, StatusBackend& status);
};

// Asks its providers (not owned) in order; the first answer that is not
// "not available" decides.
class IoStack final : public IoProvider {
public:
    explicit IoStack(std::vector<IoProvider*> providers) : providers_(std::move(providers)) {}
    OpenResult<OutputHandle> output_open_name(std::string_view name) override;
    OpenResult<OutputHandle> output_open_stdout() override;
    OpenResult<InputHandle> input_open_name(std::string_view name, StatusBackend& status) override;
    OpenResult<InputWithPath> input_open_name_with_abspath(std::string_view name, StatusBackend& status) override;
    OpenResult<InputHandle> input_open_primary(StatusBackend& status) override;
    OpenResult<InputWithPath> input_open_primary_with_abspath(StatusBackend& status) override;
    OpenResult<InputHandle> input_open_format(std::string_view name, StatusBackend& status) override;

private:
    std::vector<IoProvider*> providers_;
};

// Named inputs below a root directory.
//
// With absolute paths not allowed the root is also a boundary: a name whose
// ".." parts climb above the root, or whose file resolves (through symbolic
// links) outside it, is refused with `PathForbidden`. With absolute paths
// allowed the provider trusts its names, as a local compile does.
// `Links::Followed` keeps the boundary for names but follows the root's
// symbolic links wherever they lead: a data folder the user chose may be
// a farm of links into a package manager's store.
class FilesystemIo final : public IoProvider {
public:
    enum class Links { Confined, Followed };
    FilesystemIo(std::filesystem::path root, bool writes_allowed, bool absolute_allowed,
                 std::set<std::filesystem::path> hidden = {}, Links links = Links::Confined);
    Expected<std::filesystem::path> construct_path(std::string_view name) const;
    OpenResult<InputHandle> input_open_name(std::string_view name, StatusBackend& status) override;
    OpenResult<InputWithPath> input_open_name_with_abspath(std::string_view name, StatusBackend& status) override;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
    bool absolute_allowed_;
    std::set<std::filesystem::path> hidden_;
    Links links_;
    std::set<std::string> warned_;
};

// The primary input: one named file, opened with the empty name.
class FilesystemPrimaryInputIo final : public IoProvider {
public:
    explicit FilesystemPrimaryInputIo(std::filesystem::path path) : path_(std::move(path)) {}
    OpenResult<InputHandle> input_open_primary(StatusBackend& status) override;
    OpenResult<InputWithPath> input_open_primary_with_abspath(StatusBackend& status) override;

private:
    std::filesystem::path path_;
};

// Opens a file for reading: not-found is "not available".
OpenResult<std::unique_ptr<FileSource>> try_open_file(const std::filesystem::path& path);

// Normalises a "/"-separated TeX file name: drops "." and empty parts,
// resolves ".." against kept parts (leading ".." stay), and returns the name
// unchanged when ".." would climb above a root "/".
std::string normalize_tex_path(std::string_view name);

} // namespace orvanite
