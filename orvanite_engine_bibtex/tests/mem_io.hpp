// In-memory file services for driving a BibTeX job without a host: inputs
// are looked up by name (with the suffixes the bridge would try), outputs
// are collected by name. Used by the tests and the benchmark.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bibtex_internal.hpp"

namespace orvanite::bibtex::testing {

// Input handles are an index plus 1, with 0 for not found. Output handles are numbered apart: 1 is
// the terminal, and named outputs start at 2.
class MemIo final : public BibIo {
public:
    // Open inputs point into these strings, so an entry must not be erased or changed while a job
    // reads it.
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> outputs;
    std::string terminal;

    // The name as given wins over the name with its suffix; a format that is neither bib nor bst
    // gets ".aux".
    uintptr_t input_open(const char *name, int format) override {
        std::vector<std::string> names{name};
        const char *ext = format == FORMAT_BIB ? ".bib" : format == FORMAT_BST ? ".bst" : ".aux";
        names.push_back(std::string(name) + ext);
        for (auto &n : names) {
            auto it = files.find(n);
            if (it == files.end()) continue;
            inputs_.push_back({&it->second, 0, true});
            return inputs_.size();
        }
        return 0;
    }
    ssize_t input_read(uintptr_t h, Byte *buf, size_t len) override {
        Input &in = inputs_.at(h - 1);
        // At the end of the data n is 0, so the read returns 0.
        size_t n = std::min(len, in.data->size() - in.pos);
        std::memcpy(buf, in.data->data() + in.pos, n);
        in.pos += n;
        return ssize_t(n);
    }
    int input_close(uintptr_t h) override {
        // The entry stays in the list, so the other handles keep their index.
        inputs_.at(h - 1).open = false;
        return 0;
    }
    uintptr_t output_open(const char *name) override {
        out_names_.push_back(name);
        // Opening a name again empties what it held, and both handles then append to the same
        // string.
        outputs[name].clear();
        return out_names_.size() + 1;
    }
    uintptr_t output_open_stdout() override { return 1; }
    bool output_write(uintptr_t h, const Byte *bytes, size_t len) override {
        // Handle 2 is out_names_[0]; an unknown handle makes at() throw.
        std::string &dst = h == 1 ? terminal : outputs[out_names_.at(h - 2)];
        dst.append(reinterpret_cast<const char *>(bytes), len);
        return true;
    }
    int output_close(uintptr_t) override { return 0; }

private:
    struct Input {
        const std::string *data;
        size_t pos;
        bool open;
    };
    std::vector<Input> inputs_;
    std::vector<std::string> out_names_;
};

struct MemRun {
    uint32_t history;
    uint32_t error_count;
    std::string stopped;  // why a bound stopped the job
};

// The job's state is destroyed on return, so the result carries its own copy of the stop message.
// The texts written stay in io, where the caller reads them.
inline MemRun run_job(BibIo &io, const char *aux, int32_t threshold = 2, const BibtexLimits &limits = {}) {
    auto b = std::make_unique<Bibtex>();
    b->io = &io;
    b->crossref_threshold = threshold;
    b->limits = limits;
    bibtex_main(*b, aux);
    return {b->history, b->error_count, b->stopped};
}

}  // namespace orvanite::bibtex::testing
