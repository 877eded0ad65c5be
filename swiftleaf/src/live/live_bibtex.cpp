// BibTeX runs of a live session. Between two TeX passes, when the main .aux
// of the pass names a database, each .aux that names one gets a BibTeX run
// in an emberset child of its own, served from the session's memory like the
// TeX engine; the .bbl it writes becomes a tool output. A key over the
// citation lines and the databases and styles read keeps BibTeX from
// running again while none of them changed.
#include "swiftleaf/live.hpp"

#include <algorithm>
#include <chrono>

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

} // namespace

// A round of BibTeX runs, one per .aux that names a database. What a run
// wrote and told is kept here until every run of the round has finished;
// a round the stop test interrupted keeps its child at work and goes on
// with it at the next call, as long as its inputs stay as they were.
struct Live::BibRound {
    uint64_t key = 0;
    std::vector<std::string> auxs;
    std::size_t next = 0;               // the .aux whose run is due or at work
    std::optional<live::Started> child; // the run at work
    // The conversation with the child: its open files and what it wrote.
    std::map<uint32_t, Open> opens;
    std::map<std::string, std::string> written;
    // What the runs told (in a build), and whether one failed.
    std::vector<std::pair<uint32_t, std::string>> told;
    bool failed = false;
    std::vector<std::string> collected; // the inputs the runs read
    std::string console;
    std::map<std::string, std::string> bbls;
};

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

// Waits for the child's next request, asking the stop test every 5 ms:
// true when one can be read, false when the stop test answered true first.
// A child that makes no progress is given up, saying why.
Expected<bool> await_request(Chan& chan, const StopTest& stop) {
    if (chan.buffered() > 0) return true;
    return chan.wait_for_input(stop, std::chrono::milliseconds(5));
}

// Serves the round's BibTeX child until it closes its channel (true) or the
// stop test, asked between requests, interrupts it (false); the error of a
// broken conversation, if any.
Expected<bool> serve_bibtex(Live& live, Chan& chan, Live::BibRound& bib, const StopTest& stop) {
    std::vector<std::string>& collected = bib.collected;
    for (;;) {
        if (stop) {
            auto ready = await_request(chan, stop);
            if (!ready) return ready.error();
            if (!*ready) return false;
        }
        auto tag = chan.u32();
        if (!tag) {
            if (tag.error().io_kind() == orvanite::IoKind::UnexpectedEof) return true;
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
    uint64_t k = auxs.empty() ? 0 : bib_key_of(auxs);
    if (auxs.empty() || (kept.bib_key && *kept.bib_key == k)) {
        bib_round.reset();
        return true;
    }
    // A round given up part way goes on where it stopped, unless its inputs
    // changed meanwhile: then it starts again (its child is ended).
    if (!bib_round || bib_round->key != k || bib_round->auxs != auxs) {
        bib_round = std::make_shared<BibRound>();
        bib_round->key = k;
        bib_round->auxs = auxs;
    }
    BibRound& round = *bib_round;
    for (; round.next < round.auxs.size(); round.next++) {
        const std::string& a = round.auxs[round.next];
        std::string stem = a;
        while (stem.ends_with(".aux")) stem.resize(stem.size() - 4);
        std::string bbl = stem + ".bbl";
        Expected<bool> served = true;
        if (!round.child) {
            round.opens.clear();
            round.written.clear();
            auto started = live::start(engine, bundle, project, {"--bibtex", a}, "SWIFTLEAF_BIBTEX_LOG");
            if (started) round.child.emplace(std::move(*started));
            else served = started.error();
        }
        if (round.child) {
            // A style that loops keeps its child at work until the child's
            // own bounds end it; meanwhile the stop test interrupts the round.
            served = serve_bibtex(*this, round.child->chan, round, stop);
            if (served && !*served) return false;
            // A child the conversation broke off with may still be at work.
            if (!served) round.child->child.kill();
            (void)round.child->child.wait();
            round.child.reset();
        } else if (compile) {
            round.told.emplace_back(2, served.error().full_message());
        }
        bool ok = static_cast<bool>(served);
        auto out = round.written.find(bbl);
        if (compile) {
            round.console += "\nnote: Running BibTeX on " + a + " ...\n";
            if (auto s = round.written.find("<stdout>"); s != round.written.end()) round.console += s->second;
            if (!ok || out == round.written.end()) {
                round.failed = true;
                round.told.emplace_back(2, "BibTeX did not produce " + bbl);
            }
        }
        if (ok && out != round.written.end()) round.bbls[bbl] = std::move(out->second);
    }
    kept.console += round.console;
    for (auto& t : round.told) kept.bib_told.push_back(std::move(t));
    if (round.failed) kept.failed = true;
    for (auto& [name, bytes] : round.bbls) {
        if (!run.merge_tools) kept.outputs[name] = bytes;
        kept.tools[name] = std::move(bytes);
    }
    std::vector<std::string> collected = std::move(round.collected);
    bib_round.reset();
    std::sort(collected.begin(), collected.end());
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    kept.bib_inputs = std::move(collected);
    kept.bib_key = bib_key_of(auxs);
    return true;
}

} // namespace swiftleaf
