/*
 * Keeps an engine's output files and terminal text in memory and serves the files back as input.
 * Opening an output puts an empty entry in the generated map, its writer collects the bytes, and
 * finishing the handle replaces the entry with the full data. Opening an input looks in that map
 * first and in the saved record second, noting the name on the way. start_pass belongs before a
 * pass and take_reads after it, since both reset those notes.
 */
#include "outputs.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace velotype {

using orvanite::Error;
using orvanite::Expected;
using orvanite::NotAvailable;
using orvanite::OpenResult;

int64_t unix_now() {
    auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 rather than a negative time.
    return s < 0 ? 0 : s;
}

namespace {

// Collects what the engine writes and moves it into the generated map when
// the handle is finished.
class Writer final : public orvanite::OutputSink {
public:
    Writer(std::string name, std::shared_ptr<GeneratedMap> map)
        : name_(std::move(name)), map_(std::move(map)), opened_(unix_now()) {}
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override {
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        return bytes.size();
    }
    Expected<void> flush() override { return {}; }
    // The bytes reach the map only here. Until then a reader of this name finds the empty entry
    // made by output_open_name, with this_pass still false.
    Expected<void> finish() override {
        Generated g;
        // Must be tested before data_ is moved out. A file that received no bytes keeps the time
        // it was opened, any other gets the time it was finished.
        g.mtime = data_.empty() ? opened_ : unix_now();
        g.data = std::move(data_);
        g.this_pass = true;
        (*map_)[name_] = std::move(g);
        return {};
    }

private:
    std::string name_;
    std::shared_ptr<GeneratedMap> map_;
    std::vector<uint8_t> data_;
    int64_t opened_;
};

void write_stdout(std::string_view text) {
    if (text.empty()) return;
    orvanite::StdoutSink terminal;
    (void)terminal.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    std::fflush(stdout);
}

// The engine's standard output, held in memory. A run that prints more than
// the limit has its text printed as it comes from then on: memory stays
// bounded, and an abandoned run shows at most that.
class HeldTerminal final : public orvanite::OutputSink {
public:
    explicit HeldTerminal(std::shared_ptr<std::string> text) : text_(std::move(text)) {}
    Expected<std::size_t> write(std::span<const uint8_t> bytes) override {
        text_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Exactly 4194304 bytes are still held; one more prints the whole text. The string then
        // starts empty, so later output is held again until it passes the limit anew. What was
        // printed here is beyond the reach of drop_terminal.
        if (text_->size() > kTerminalHoldMax) {
            write_stdout(*text_);
            text_->clear();
        }
        return bytes.size();
    }
    Expected<void> flush() override { return {}; }

private:
    std::shared_ptr<std::string> text_;
};

// A copy of a generated file, read through a cursor with its time.
class GeneratedReader final : public orvanite::InputFeatures {
public:
    GeneratedReader(std::vector<uint8_t> data, int64_t mtime) : source_(std::move(data)), mtime_(mtime) {}
    Expected<std::size_t> read(std::span<uint8_t> buffer) override { return source_.read(buffer); }
    Expected<uint64_t> get_size() override { return source_.get_size(); }
    // Turns a seek from the end or the current position into one from the start. In a 100-byte
    // file, End with -10 goes to 90, while offset -30 from position 20 gives -10 and is refused.
    Expected<uint64_t> try_seek(orvanite::SeekFrom target) override {
        auto size = source_.get_size();
        int64_t base = target.whence == orvanite::SeekFrom::Whence::End ? static_cast<int64_t>(*size)
                                                                        : static_cast<int64_t>(source_.position());
        if (target.whence == orvanite::SeekFrom::Whence::Start) return source_.try_seek(target);
        if (base + target.offset < 0)
            return Error::io(orvanite::IoKind::InvalidInput, "invalid seek to a negative or overflowing position");
        return source_.try_seek(orvanite::SeekFrom::from_start(static_cast<uint64_t>(base + target.offset)));
    }
    Expected<std::optional<int64_t>> get_unix_mtime() override { return std::optional<int64_t>(mtime_); }

private:
    orvanite::MemorySource source_;
    int64_t mtime_;
};

} // namespace

Outputs::Outputs(std::optional<records::Auxiliary> saved)
    : saved_(std::move(saved)), generated_(std::make_shared<GeneratedMap>()), start_time_(unix_now()),
      terminal_(std::make_shared<std::string>()) {}

OpenResult<orvanite::OutputHandle> Outputs::output_open_name(std::string_view name) {
    // The map is keyed by the normalized name. needs_bibtex, take, says and auxiliary look names
    // up as given, so their callers must pass that same form.
    std::string n = orvanite::normalize_tex_path(name);
    (*generated_)[n] = Generated{{}, unix_now()};
    return orvanite::OutputHandle(n, std::make_unique<Writer>(n, generated_));
}

OpenResult<orvanite::OutputHandle> Outputs::output_open_stdout() {
    // Each handle appends to the one shared string, so text from successive runs adds up until it
    // is released or dropped.
    return orvanite::OutputHandle("", std::make_unique<HeldTerminal>(terminal_));
}

void Outputs::release_terminal() {
    write_stdout(*terminal_);
    terminal_->clear();
    // The run is over: a line it left open ends before the next note or
    // error.
    orvanite::end_stdout_line();
}

OpenResult<orvanite::InputHandle> Outputs::input_open_name(std::string_view name, orvanite::StatusBackend&) {
    std::string n = orvanite::normalize_tex_path(name);
    auto it = generated_->find(n);
    bool held = it != generated_->end();
    // try_emplace succeeds only on the first ask of a name, so later asks change neither record.
    // If a pass reads a file left by an earlier pass and then rewrites it, the name stays out of
    // written_first_.
    if (asked_.try_emplace(n, held).second && held && it->second.this_pass) written_first_.insert(n);
    // The reader owns a copy of the data, so rewriting or taking the file does not disturb a
    // handle already open.
    if (it != generated_->end())
        return orvanite::InputHandle(n, std::make_unique<GeneratedReader>(it->second.data, it->second.mtime),
                                     orvanite::origin_driver);
    if (saved_) {
        // Reached only when no generated file has the name, so a fresh output hides the saved one.
        // asked_ holds false for such a name even though it is answered here. Saved files all
        // carry start_time_ as their modification time.
        if (auto it = saved_->files.find(n); it != saved_->files.end())
            return orvanite::InputHandle::new_read_only(
                n,
                std::make_unique<GeneratedReader>(std::vector<uint8_t>(it->second.begin(), it->second.end()),
                                                  start_time_),
                orvanite::origin_driver);
    }
    return NotAvailable{};
}

OpenResult<orvanite::InputWithPath> Outputs::input_open_name_with_abspath(std::string_view name,
                                                                          orvanite::StatusBackend& status) {
    // Goes through input_open_name so that the ask is recorded too; the path stays empty because
    // the contents come from memory.
    return input_open_name(name, status).map([](orvanite::InputHandle h) {
        return orvanite::InputWithPath{std::move(h), std::nullopt};
    });
}

OpenResult<orvanite::InputHandle> Outputs::input_open_format(std::string_view name, orvanite::StatusBackend& status) {
    return input_open_name(name, status);
}

Expected<void> Outputs::write_format(std::string_view, std::span<const uint8_t>, orvanite::StatusBackend&) {
    return Error::msg("this I/O layer cannot save format files");
}

std::vector<records::PassRead> Outputs::take_reads(const std::map<std::string, orvanite::DigestData>& inputs,
                                                     const std::map<std::string, orvanite::DigestData>& outputs) {
    // Has to run before the two clears, which empty the records it works from.
    auto reads = records::pass_reads(asked_, inputs, outputs, written_first_);
    asked_.clear();
    written_first_.clear();
    return reads;
}

void Outputs::start_pass() {
    asked_.clear();
    written_first_.clear();
    // Files of earlier runs stay readable, but they no longer count as written by the pass until
    // it finishes them again.
    for (auto& [name, g] : *generated_) g.this_pass = false;
}

void Outputs::drop_generated(std::map<std::string, orvanite::DigestData>& inputs) const {
    for (auto it = inputs.begin(); it != inputs.end();) {
        // erase returns the next entry, so the iterator advances only when nothing was removed.
        if (generated_->count(it->first)) it = inputs.erase(it);
        else ++it;
    }
}

bool Outputs::needs_bibtex(const std::string& aux_name) const {
    auto it = generated_->find(aux_name);
    if (it == generated_->end()) return false;
    static const char needle[] = "\\bibdata";
    const auto& d = it->second.data;
    // The length 8 leaves out the literal's closing null byte, which would otherwise have to match
    // as well.
    return std::search(d.begin(), d.end(), needle, needle + 8) != d.end();
}

// Hands the data over and removes the entry, so a second call for the same name gives nullopt and
// later opens fall through to the saved record.
std::optional<std::vector<uint8_t>> Outputs::take(const std::string& name) {
    auto it = generated_->find(name);
    if (it == generated_->end()) return std::nullopt;
    std::vector<uint8_t> data = std::move(it->second.data);
    generated_->erase(it);
    return data;
}

bool Outputs::says(const std::string& name, std::string_view text) const {
    auto it = generated_->find(name);
    return it != generated_->end() &&
           std::string_view(reinterpret_cast<const char*>(it->second.data.data()), it->second.data.size()).find(text) !=
               std::string_view::npos;
}

std::optional<records::Auxiliary> Outputs::auxiliary(const std::filesystem::path& input, const std::string& xdv_name,
                                                       const records::InputKey& source,
                                                       const std::map<std::string, records::InputKey>& deps) const {
    auto x = generated_->find(xdv_name);
    // Without a non-empty `xdv_name` output there is no record. That file only serves as the
    // condition: the loop below leaves it out and copies every other generated file.
    if (x == generated_->end() || x->second.data.empty()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [name, g] : *generated_)
        if (name != xdv_name) files.emplace_back(name, std::string(g.data.begin(), g.data.end()));
    return records::Auxiliary::collect(input, source, deps, files);
}

} // namespace velotype
