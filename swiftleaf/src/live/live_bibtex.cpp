// BibTeX runs of a live session. Between two TeX passes, when the main .aux
// of the pass names a database, each .aux that names one gets a BibTeX run
// in an emberset child of its own, served from the session's memory like the
// TeX engine; the .bbl it writes becomes a tool output. A key over the
// citation lines and the databases and styles read keeps BibTeX from
// running again while none of them changed.
#include "swiftleaf/live.hpp"

#include <algorithm>

#include "orvanite/text.hpp"

namespace swiftleaf {

using emberset::Message;
using orvanite::Error;
using orvanite::Expected;

namespace {

uint64_t fnv1a(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// One BibTeX child's conversation: its open files, what it wrote, and in a
// build what it told and whether it failed (kept apart until every run of
// the round has finished, since a round given up is run again whole).
struct BibChild {
    std::map<uint32_t, Open> opens;
    std::map<std::string, std::string> written;
    std::vector<std::pair<uint32_t, std::string>> told;
    bool failed = false;
};

} // namespace

std::vector<std::string> Live::bib_auxs() const {
    auto main_aux = pass.written.find(aux());
    if (main_aux == pass.written.end() || main_aux->second.find("\\bibdata") == std::string::npos) return {};
    std::vector<std::string> list{aux()};
    for (const auto& [name, bytes] : pass.written) // byte-wise order already
        if (name != aux() && name.ends_with(".aux") && bytes.find("\\bibdata") != std::string::npos)
            list.push_back(name);
    return list;
}

uint64_t Live::bib_key_of(const std::vector<std::string>& auxs) const {
    std::vector<std::string> texts;
    for (const auto& name : auxs) {
        auto it = pass.written.find(name);
        if (it == pass.written.end()) continue;
        std::string t = orvanite::from_utf8_lossy(it->second);
        std::size_t pos = 0;
        while (pos < t.size()) {
            std::size_t nl = t.find('\n', pos);
            std::string_view line =
                std::string_view(t).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? t.size() : nl + 1;
            if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.starts_with("\\citation{") || line.starts_with("\\bibdata{") || line.starts_with("\\bibstyle{") ||
                line.starts_with("\\@input{"))
                texts.emplace_back(line);
        }
    }
    for (const auto& name : kept.bib_inputs) {
        auto open = resolve(name);
        if (open && open->kind == Open::Kind::Ours) texts.push_back(std::to_string(fnv1a(*open->bytes)));
        else if (open && open->kind == Open::Kind::Large) texts.push_back("file " + std::to_string(open->file->key()));
        else if (open && open->kind == Open::Kind::Disk)
            texts.push_back(orvanite::from_utf8_lossy(open->path.string()));
        else texts.emplace_back();
    }
    std::vector<std::string_view> parts(texts.begin(), texts.end());
    return hash(parts);
}

namespace {

// Serves one BibTeX child until it closes its channel; the error of a
// broken conversation, if any.
Expected<void> serve_bibtex(Live& live, Chan& chan, BibChild& bib, std::vector<std::string>& collected) {
    for (;;) {
        auto tag = chan.u32();
        if (!tag) {
            if (tag.error().io_kind() == orvanite::IoKind::UnexpectedEof) return {};
            return tag.error();
        }
        if (auto zero = chan.u32(); !zero) return zero.error();
        Message m;
        Expected<void> sent;
        switch (*tag) {
        case emberset::OPRD:
        case emberset::OPWR: {
            auto id = chan.u32();
            if (!id) return id.error();
            auto name = chan.cstr();
            if (!name) return name.error();
            if (auto w = chan.u32(); !w) return w.error();
            if (*tag == emberset::OPRD) {
                if (!name->ends_with(".aux")) collected.push_back(*name);
                auto open = live.resolve(*name);
                if (!open) {
                    m.u32(emberset::PASS);
                } else {
                    std::string answer = open->kind == Open::Kind::Disk ? "file:" + open->path.string() : *name;
                    bib.opens[*id] = std::move(*open);
                    m.u32(emberset::OPEN).block(answer);
                }
            } else if (!live.compile && *name == "<stdout>") {
                m.u32(emberset::PASS);
            } else {
                bib.written[*name].clear();
                bib.opens[*id] = Open::written(*name);
                m.u32(emberset::OPEN).block(*name);
            }
            sent = chan.send(m);
            break;
        }
        case emberset::READ: {
            auto id = chan.u32();
            if (!id) return id.error();
            auto position = chan.u64();
            if (!position) return position.error();
            auto size = chan.u32();
            if (!size) return size.error();
            std::string_view data;
            if (auto it = bib.opens.find(*id); it != bib.opens.end()) data = it->second.read(*position, *size);
            sent = chan.send_block(emberset::READ, data);
            break;
        }
        case emberset::SIZE: {
            auto id = chan.u32();
            if (!id) return id.error();
            uint64_t size = 0;
            if (auto it = bib.opens.find(*id); it != bib.opens.end()) size = it->second.size();
            m.u32(emberset::SIZE).u64(size);
            sent = chan.send(m);
            break;
        }
        case emberset::MTIM: {
            if (auto id = chan.u32(); !id) return id.error();
            m.u32(emberset::MTIM).u32(0);
            sent = chan.send(m);
            break;
        }
        case emberset::CLOS: {
            auto id = chan.u32();
            if (!id) return id.error();
            m.u32(emberset::DONE);
            sent = chan.send(m);
            bib.opens.erase(*id);
            break;
        }
        case emberset::APND: {
            auto id = chan.u32();
            if (!id) return id.error();
            auto data = chan.block();
            if (!data) return data.error();
            m.u32(emberset::DONE);
            sent = chan.send(m);
            if (auto it = bib.opens.find(*id); it != bib.opens.end() && it->second.kind == Open::Kind::Written) {
                // A style that writes in an endless loop is stopped as the
                // TeX engine is.
                std::size_t total = data->size();
                for (const auto& [n, bytes] : bib.written) total += bytes.size();
                if (total > live.write_limit) {
                    std::string why =
                        "BibTeX wrote more than " + std::to_string(live.write_limit >> 20) + " MiB; it was stopped";
                    if (live.compile) bib.told.emplace_back(2, why);
                    return Error::msg(why);
                }
                bib.written[it->second.name] += *data;
            }
            break;
        }
        case emberset::TOLD: {
            auto r = chan.report();
            if (!r) return r.error();
            if (live.compile) {
                if (r->first == 2) bib.failed = true;
                bib.told.push_back(std::move(*r));
            }
            break;
        }
        default: return Error::io(orvanite::IoKind::Other, "bibtex sent " + emberset::tag_text(*tag));
        }
        if (!sent) return sent.error();
    }
}

} // namespace

bool Live::run_bibtex(const StopTest& stop) {
    std::vector<std::string> auxs = bib_auxs();
    if (auxs.empty()) return true;
    uint64_t k = bib_key_of(auxs);
    if (kept.bib_key && *kept.bib_key == k) return true;

    // Nothing of the round is kept before every run of it has finished: a
    // round given up for a newer request is run again from its start.
    std::vector<std::string> collected;
    std::string console;
    std::vector<std::pair<uint32_t, std::string>> told;
    std::map<std::string, std::string> bbls;
    bool failed = false;
    for (const auto& a : auxs) {
        std::string stem = a;
        while (stem.ends_with(".aux")) stem.resize(stem.size() - 4);
        std::string bbl = stem + ".bbl";
        auto started = live::start(engine, bundle, project, {"--bibtex", a}, "SWIFTLEAF_BIBTEX_LOG");
        BibChild bib;
        // A style that loops keeps its child at work until the child's own
        // bounds end it; meanwhile the caller's stop test gives the run up.
        if (started && stop) started->chan.set_stop(stop);
        Expected<void> served = started ? serve_bibtex(*this, started->chan, bib, collected) : started.error();
        if (started) {
            // A child the conversation broke off with may still be at work.
            if (!served) started->child.kill();
            (void)started->child.wait();
        } else if (compile) {
            bib.told.emplace_back(2, started.error().full_message());
        }
        if (!served && stop && stop()) return false;
        bool ok = static_cast<bool>(served);
        auto out = bib.written.find(bbl);
        if (compile) {
            console += "\nnote: Running BibTeX on " + a + " ...\n";
            if (auto s = bib.written.find("<stdout>"); s != bib.written.end()) console += s->second;
            failed |= bib.failed;
            for (auto& t : bib.told) told.push_back(std::move(t));
            if (!ok || out == bib.written.end()) {
                failed = true;
                told.emplace_back(2, "BibTeX did not produce " + bbl);
            }
        }
        if (ok && out != bib.written.end()) bbls[bbl] = std::move(out->second);
    }
    kept.console += console;
    for (auto& t : told) kept.bib_told.push_back(std::move(t));
    if (failed) kept.failed = true;
    for (auto& [name, bytes] : bbls) {
        if (!run.merge_tools) kept.outputs[name] = bytes;
        kept.tools[name] = std::move(bytes);
    }
    std::sort(collected.begin(), collected.end());
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    kept.bib_inputs = std::move(collected);
    kept.bib_key = bib_key_of(auxs);
    return true;
}

} // namespace swiftleaf
