/*
 * Serves an engine's file requests from tables in memory. Inputs and formats share one lookup, and
 * the variants that return a path wrap or are wrapped by the plain ones. Outputs go to a buffer
 * that the table and the sink are both given, so a test can read the text back by name after the
 * run.
 */
#include "test_support/memory_io.hpp"

namespace test_support {

using namespace orvanite;

OpenResult<InputHandle> MemoryIo::lookup(std::string_view name) {
    std::string key(name);
    // Checked before the table, so a name in both `failing` and `files` gives an error, not the
    // data.
    if (failing.count(key)) return Error::msg("provider refused " + key);
    auto it = files.find(key);
    if (it == files.end()) return NotAvailable{};
    return InputHandle(key, std::make_unique<MemorySource>(it->second.bytes));
}

OpenResult<InputHandle> MemoryIo::input_open_name(std::string_view name, StatusBackend&) {
    // Noted before the lookup, so names that are missing or refused are listed too.
    asked.emplace_back(name);
    return lookup(name);
}

OpenResult<InputWithPath> MemoryIo::input_open_name_with_abspath(std::string_view name, StatusBackend& status) {
    return input_open_name(name, status).map([&](InputHandle h) {
        // "in.tex" gets the path "/mem/in.tex"; an absolute name such as "/a.tex" replaces the
        // "/mem" part and stays "/a.tex".
        return InputWithPath{std::move(h), std::filesystem::path("/mem") / std::string(name)};
    });
}

OpenResult<InputHandle> MemoryIo::input_open_format(std::string_view name, StatusBackend&) {
    asked_format.emplace_back(name);
    return lookup(name);
}

OpenResult<InputHandle> MemoryIo::input_open_primary(StatusBackend& status) {
    return input_open_primary_with_abspath(status).map([](InputWithPath p) { return std::move(p.handle); });
}

OpenResult<InputWithPath> MemoryIo::input_open_primary_with_abspath(StatusBackend&) {
    if (!primary) return NotAvailable{};
    return InputWithPath{InputHandle("", std::make_unique<MemorySource>(*primary)), primary_path};
}

OpenResult<OutputHandle> MemoryIo::output_open_name(std::string_view name) {
    std::string key(name);
    if (failing.count(key)) return Error::msg("cannot create " + key);
    if (outdir) {
        // Nothing is entered in `outputs` on this branch, so output() does not find files written
        // to `outdir`.
        auto sink = FileSink::create(*outdir / key);
        if (!sink.has_value()) return std::move(sink).error();
        return OutputHandle(key, std::move(sink).value());
    }
    // A fresh buffer for each open: opening a name again replaces its entry instead of appending
    // to it.
    auto target = std::make_shared<Bytes>();
    outputs[key] = target;
    return OutputHandle(key, std::make_unique<MemorySink>(target));
}

OpenResult<OutputHandle> MemoryIo::output_open_stdout() {
    if (!stdout_available) return NotAvailable{};
    return OutputHandle("", std::make_unique<MemorySink>(stdout_bytes));
}

std::string MemoryIo::output(const std::string& name) const {
    auto it = outputs.find(name);
    if (it == outputs.end()) return "<none>";
    return std::string(it->second->begin(), it->second->end());
}

} // namespace test_support
