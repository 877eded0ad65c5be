// One BibTeX job: the frame that opens the .aux, .blg and .bbl files, runs
// the auxiliary pass and then the style program command by command, writes
// the closing summary, and turns the job's history into the caller's
// outcome. `BibtexEngine::process` runs it under the engine lock.
#include "orvanite/bibtex.hpp"

#include "bibtex_internal.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanite::bibtex {

static void run_job(Bibtex &b, const char *aux_name) {
    // A time past what the clock can count is no bound at all.
    b.deadline = std::chrono::steady_clock::now() +
                 std::min<std::chrono::milliseconds>(b.limits.time, std::chrono::hours(24 * 365 * 100));
    if (!b.terminal) {
        b.terminal = b.io->output_open_stdout();
        if (!b.terminal) {
            b.history = 3;
            return;
        }
    }
    // The pool's room for the whole bound is reserved, not touched: it grows
    // in place, never holding an old copy beside a new one. Under a limit on
    // the address space that room may not be had at all; the pool then grows
    // as the other tables do, each new block beside the old one within the
    // bound, and the job takes only what it fills.
    try {
        b.pool.strings.reserve(size_t(std::min<uint64_t>(b.limits.memory, POOL_RESERVE_MAX)));
        b.pool.room_reserved = true;
    } catch (const std::bad_alloc &) {
    }
    insert_predefined(b);
    b.exec_default_fn = b.default_fn;

    std::string name(aux_name);
    std::string base = name.size() >= 4 ? name.substr(0, name.size() - 4) : name;

    File top;
    if (!peekable_open(b, top.input, reinterpret_cast<const Byte *>(name.data()), name.size(), FORMAT_TEX)) {
        write_term(b, "I couldn't open file name `" + name + "`");
        b.history = 3;
        b.error_count = 0;
        return;
    }
    std::string blg_name = base + ".blg", bbl_name = base + ".bbl";
    b.blg = b.io->output_open(blg_name.c_str());
    if (!b.blg) {
        write_term(b, "I couldn't open file name `" + blg_name + "`");
        b.history = 3;
        b.error_count = 0;
        return;
    }
    b.bbl = b.io->output_open(bbl_name.c_str());
    if (!b.bbl) {
        write_term(b, "I couldn't open file name `" + bbl_name + "`");
        b.history = 3;
        b.error_count = 0;
        return;
    }

    std::string top_name = base + ".aux";
    LookupResult r = b.hash.lookup_insert(top_name, K_AuxFile, b.pool);
    Status status = Status::Ok;
    if (r.found) {
        write_logs(b, "Already encountered auxiliary file");
        status = this_cant_happen(b);
    } else {
        top.name = b.hash.at(r.loc).text;
        b.aux_stack.push_back(std::move(top));

        const std::string banner = "This is BibTeX, Version 0.99d\n";
        const std::string capacity = "Capacity: max_strings=35307, hash_size=35307, hash_prime=30011\n";
        const std::string top_line = "The top-level auxiliary file: " + top_name + "\n";
        if (b.verbose) write_logs(b, banner);
        else write_log_file(b, banner);
        write_log_file(b, capacity);
        if (b.verbose) write_logs(b, top_line);
        else write_log_file(b, top_line);

        status = read_aux_files(b);
        if (status == Status::Ok && b.bst_open) {
            b.buffers.cursor = b.buffers.line_end;
            for (;;) {
                if (!eat_bst_white_space(b)) {
                    peekable_close(b, b.bst);
                    b.bst_open = false;
                    break;
                }
                status = get_bst_command_and_process(b);
                if (status == Status::Ok) status = reading_bounds(b);
                if (status != Status::Ok) break;
            }
        }
    }
    // A bound met while a file was read reads as its end to the reader.
    if (b.halted) status = Status::Fatal;

    if (status == Status::Recover && b.bst_open) {
        peekable_close(b, b.bst);
        b.bst_open = false;
    }
    if (status != Status::Fatal) {
        b.io->output_close(b.bbl);
        b.bbl = 0;
    }

    // The summary comes after a stop too, past the transcript bound.
    b.final_words = true;
    switch (b.history) {
    case 1:
        write_logs(b, b.error_count == 1 ? std::string("(There was 1 warning)\n")
                                         : "(There were " + std::to_string(b.error_count) + " warnings)\n");
        break;
    case 2:
        write_logs(b, b.error_count == 1 ? std::string("(There was 1 error message)\n")
                                         : "(There were " + std::to_string(b.error_count) + " error messages)\n");
        break;
    case 3: write_logs(b, "(That was a fatal error)\n"); break;
    default: break;
    }
    b.io->output_close(b.blg);
    b.blg = 0;
}

// An allocation the system refused: the job's working copies go, and what
// is left says why it ended.
static void out_of_memory(Bibtex &b) {
    for_each_store(b, [](auto &v, StoreUse use) {
        if (use == StoreUse::WorkingCopy) std::remove_reference_t<decltype(v)>().swap(v);
    });
    const char *why = "it needed more memory than the system could give";
    try {
        stop_job(b, why);
        if (b.blg) {
            b.final_words = true;
            write_logs(b, "(That was a fatal error)\n");
            b.io->output_close(b.blg);
            b.blg = 0;
        }
    } catch (const std::bad_alloc &) {
        b.halted = true;
    }
    mark_fatal(b);
    if (b.stopped.empty()) b.stopped.assign(why);
}

void bibtex_main(Bibtex &b, const char *aux_name) {
    try {
        run_job(b, aux_name);
    } catch (const std::bad_alloc &) {
        out_of_memory(b);
    } catch (const std::length_error &) {
        out_of_memory(b);
    }
}

namespace {

// File services of a job over the run's bridge state.
class BridgeIo final : public BibIo {
public:
    explicit BridgeIo(CoreBridgeState &state) : state_(state) {}

    uintptr_t input_open(const char *name, int format) override {
        return state_.input_open(name, InputFormat(format), false);
    }
    ssize_t input_read(uintptr_t handle, Byte *buf, size_t len) override {
        auto r = state_.get_input(handle).read(std::span<uint8_t>(buf, len));
        if (!r) return -1;
        return ssize_t(*r);
    }
    int input_close(uintptr_t handle) override { return state_.input_close(handle) ? 1 : 0; }
    uintptr_t output_open(const char *name) override { return state_.output_open(name, false); }
    uintptr_t output_open_stdout() override { return state_.output_open_stdout(); }
    bool output_write(uintptr_t handle, const Byte *bytes, size_t len) override {
        return !state_.output_write(handle, std::span<const uint8_t>(bytes, len));
    }
    int output_close(uintptr_t handle) override { return state_.output_close(handle) ? 1 : 0; }

private:
    CoreBridgeState &state_;
};

}  // namespace

}  // namespace orvanite::bibtex

namespace orvanite {

BibtexRunResult bibtex_run(CoreBridgeState &state, const char *aux_name, int32_t crossref_threshold, bool verbose,
                           const BibtexLimits &limits) {
    bibtex::BridgeIo io(state);
    auto run = std::make_unique<bibtex::Bibtex>();
    run->io = &io;
    run->crossref_threshold = crossref_threshold;
    run->verbose = verbose;
    run->limits = limits;
    bibtex::bibtex_main(*run, aux_name);
    return {run->history, run->error_count, std::move(run->stopped)};
}

Expected<BibtexOutcome> BibtexEngine::process(CoreBridgeLauncher &launcher, std::string_view aux_name) const {
    if (aux_name.find('\0') != std::string_view::npos)
        return Error::msg("nul byte found in provided data at position: " + std::to_string(aux_name.find('\0')));
    std::string name(aux_name);
    return launcher.with_global_lock([&](CoreBridgeState &state) -> Expected<BibtexOutcome> {
        BibtexRunResult r = bibtex_run(state, name.c_str(), crossref_threshold, verbose, limits);
        switch (r.history) {
        case 0: return BibtexOutcome::Clean;
        case 1: return BibtexOutcome::WithWarnings;
        case 2: return BibtexOutcome::WithErrors;
        default: return Error::msg(r.stopped.empty() ? std::string("unspecified fatal bibtex error") : r.stopped);
        }
    });
}

}  // namespace orvanite
