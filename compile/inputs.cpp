// The project and bundle-cache input layers of a compile.
#include "inputs.hpp"

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

#include "orvanite/app_dirs.hpp"
#include "orvanite/cache_layout.hpp"
#include "orvanite/host_env.hpp"

namespace velotype {

namespace fs = std::filesystem;
using orvanite::Error;
using orvanite::Expected;
using orvanite::InputHandle;
using orvanite::NotAvailable;
using orvanite::OpenResult;

namespace {

constexpr uint64_t kLockMaxAge = 604800; // seven days, inclusive
constexpr uint64_t kChapterMax = 2 * 1024 * 1024;

bool bare_file_name(std::string_view name) {
    fs::path p{std::string(name)};
    return !name.empty() && p.filename().string() == name && name != "." && name != "..";
}

// Opens a file of the cache for reading. A FIFO, a device, a directory or
// a link in its place is as good as missing (the compile falls back, and
// the outside compiler repairs the entry); it is opened without blocking
// so that a FIFO cannot stall the compile. A file others could change is
// refused on the descriptor that is then read, so it cannot be swapped
// after the check.
Expected<std::unique_ptr<orvanite::FileSource>> open_cache_file(const fs::path& path) {
    auto file = orvanite::app_dirs::open_cache_file(path);
    if (!file) return std::move(file).error();
    return std::make_unique<orvanite::FileSource>(file->release());
}

} // namespace

Expected<uint64_t> Package::try_seek(orvanite::SeekFrom target) {
    auto size = source_.get_size();
    if (!size) return size;
    int64_t base = 0;
    int64_t offset = 0;
    switch (target.whence) {
    case orvanite::SeekFrom::Whence::Start: return source_.try_seek(target);
    case orvanite::SeekFrom::Whence::End:
        base = static_cast<int64_t>(*size);
        offset = target.offset;
        break;
    case orvanite::SeekFrom::Whence::Current:
        base = static_cast<int64_t>(source_.position());
        offset = target.offset;
        break;
    }
    if ((offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) || base + offset < 0)
        return Error::io(orvanite::IoKind::InvalidInput, "invalid seek to a negative or overflowing position");
    return source_.try_seek(orvanite::SeekFrom::from_start(static_cast<uint64_t>(base + offset)));
}

std::optional<uint64_t> parse_unsigned_seconds(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

Expected<Cache> Cache::open() {
    // Every lack is the same to the caller, which hands the compile over;
    // only a cache that others could change says why, since the compiler
    // it hands over to refuses it too, and so does memory the system
    // refused, which would fail that compiler as well.
    const Error not_ready = Error::msg("the support-file cache is not ready");
    auto config = orvanite::app_dirs::get_user_config();
    if (!config) return not_ready;
    std::error_code ec;
    bool has_config = fs::exists(*config / "config.toml", ec);
    if (has_config || ec) return not_ready;
    // A file of the cache that others could change refuses the whole cache,
    // with the reason, as a directory does.
    auto refused = [&](const Error& e) {
        return e.io_kind() == orvanite::IoKind::PermissionDenied || orvanite::out_of_memory(e) ? e : not_ready;
    };
    auto bundle = orvanite::CachedBundle::locate(orvanite::default_bundle_url());
    if (!bundle) return refused(bundle.error());

    auto lock = orvanite::app_dirs::read_cache_file(bundle->lock_file(), orvanite::small_file_limit);
    if (!lock) return refused(lock.error());
    auto when = parse_unsigned_seconds(*lock);
    if (!when) return not_ready;
    auto now_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (now_s < 0) return not_ready;
    uint64_t now = static_cast<uint64_t>(now_s);
    uint64_t age = now > *when ? now - *when : 0;
    if (age > kLockMaxAge) return not_ready;

    auto index = orvanite::app_dirs::read_cache_file(bundle->index_file(), orvanite::kBundleIndexLimit);
    if (!index) return refused(index.error());
    if (index->empty()) return not_ready;
    // An index of another layout is not read as this one; the compiler the
    // compile is handed to rewrites it.
    if (auto mismatch = records::IndexNames::layout_mismatch(*index)) return Error::msg(*mismatch);
    auto names = records::IndexNames::parse(std::move(*index), records::IndexNames::Unnamed::Malformed);
    if (!names) return not_ready;
    Cache cache;
    cache.names_ = std::move(*names);
    cache.format_ = bundle->format_file;
    cache.data_dir_ = bundle->data_dir;
    cache.fonts_dir_ = bundle->fonts_dir;
    std::copy(bundle->digest.begin(), bundle->digest.end(), cache.digest_.bytes.begin());
    return cache;
}

OpenResult<InputHandle> Cache::input_open_name(std::string_view name, orvanite::StatusBackend&) {
    records::InputKey::record(records::InputKey::missing(), dependencies_, std::string(name));
    // A name with a folder (`han/han56.pgf`) names the file of the tree
    // whose path it ends; that file is kept under its base name.
    auto base = names_.resolve(name);
    if (!base) return NotAvailable{};
    std::string key(*base);
    if (!bare_file_name(key)) {
        fail(key);
        return NotAvailable{};
    }
    if (auto it = packages_.find(key); it != packages_.end())
        return InputHandle::new_read_only(key, std::make_unique<Package>(it->second.bytes, it->second.mtime),
                                          orvanite::origin_driver);
    fs::path path = data_dir_ / key;
    auto opened = open_cache_file(path);
    if (!opened) {
        fail(key);
        return std::move(opened).error();
    }
    std::unique_ptr<orvanite::FileSource> file = std::move(*opened);
    struct stat st;
    bool hold = budget_ > 0 && ::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime >= 0 &&
                static_cast<uint64_t>(st.st_size) <= std::min(kPackageMax, budget_);
    if (!hold) return InputHandle::new_read_only(key, std::move(file), orvanite::origin_driver);

    uint64_t size = static_cast<uint64_t>(st.st_size);
    auto bytes = std::make_shared<std::vector<uint8_t>>(size + 1);
    std::size_t got = 0;
    while (got < bytes->size()) {
        auto n = file->read(std::span<uint8_t>(bytes->data() + got, bytes->size() - got));
        if (!n) {
            fail(key);
            return std::move(n).error();
        }
        if (*n == 0) break;
        got += *n;
    }
    if (got != size) {
        fail(key);
        return Error::io(orvanite::IoKind::Other, "Orvanite package size changed while reading");
    }
    bytes->resize(size);
    budget_ -= size;
    Held held{std::move(bytes), static_cast<int64_t>(st.st_mtime)};
    packages_.emplace(key, held);
    return InputHandle::new_read_only(key, std::make_unique<Package>(held.bytes, held.mtime), orvanite::origin_driver);
}

OpenResult<orvanite::InputWithPath> Cache::input_open_name_with_abspath(std::string_view name,
                                                                        orvanite::StatusBackend& status) {
    return input_open_name(name, status).map([](InputHandle h) {
        return orvanite::InputWithPath{std::move(h), std::nullopt};
    });
}

OpenResult<InputHandle> Cache::input_open_format(std::string_view name, orvanite::StatusBackend&) {
    auto opened = open_cache_file(format_);
    if (!opened) {
        fail(format_.filename().string());
        return std::move(opened).error();
    }
    return InputHandle::new_read_only(std::string(name), std::move(*opened), orvanite::origin_driver);
}

Expected<void> Cache::write_format(std::string_view, std::span<const uint8_t>, orvanite::StatusBackend&) {
    return Error::msg("this I/O layer cannot save format files");
}

Project::Project(fs::path dir) : dir_(dir), fs_(dir, false, true) {}

OpenResult<InputHandle> Project::input_open_name(std::string_view name, orvanite::StatusBackend& status) {
    std::string key(name);
    if (missed_.count(key)) return NotAvailable{};
    auto r = fs_.input_open_name(name, status);
    if (r.is_not_available()) missed_.insert(key);
    return r;
}

OpenResult<orvanite::InputWithPath> Project::input_open_name_with_abspath(std::string_view name,
                                                                          orvanite::StatusBackend& status) {
    std::string key(name);
    if (missed_.count(key)) return NotAvailable{};
    auto r = fs_.input_open_name_with_abspath(name, status);
    if (r.is_not_available()) missed_.insert(key);
    return r;
}

OpenResult<InputHandle> Project::input_open_format(std::string_view name, orvanite::StatusBackend& status) {
    return input_open_name(name, status);
}

Expected<void> Project::write_format(std::string_view, std::span<const uint8_t>, orvanite::StatusBackend&) {
    return Error::msg("this I/O layer cannot save format files");
}

std::optional<records::InputKey> chapter(const fs::path& dir, const std::string& name,
                                           const std::optional<orvanite::DigestData>& expected) {
    fs::path p = dir / name;
    std::error_code ec;
    auto status = fs::status(p, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto size = fs::file_size(p, ec);
    if (ec || size > kChapterMax) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(kChapterMax + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kChapterMax) return std::nullopt;
    if (expected) {
        auto d = orvanite::digest::of_bytes(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        if (!(d == *expected)) return std::nullopt;
    }
    return records::InputKey::included(bytes, dir);
}

records::InputKey project_key(const fs::path& dir, const std::string& name, const orvanite::DigestData& digest) {
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".tex") == 0)
        if (auto k = chapter(dir, name, digest)) return *k;
    return records::InputKey::other(name, std::string_view(digest.to_string()));
}

} // namespace velotype
