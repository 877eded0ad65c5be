// The file-request service of a live session: every file the engine opens
// is answered from the outputs of this or an earlier pass, the main text
// (one line per read, so that every line start can become a snapshot
// point), the editor's files, the project directory or the bundle, whose
// files the engine reads from disk itself. Everything the engine writes
// stays in memory; nothing goes into the project directory.
#include "swiftleaf/live/live.hpp"
#include "live/live_private.hpp"
#include "swiftleaf/live/tracing.hpp"
#include "swiftleaf/live/processes.hpp"
#include "swiftleaf/live/written_pages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include "orvanite/text.hpp"

namespace swiftleaf {

namespace fs = std::filesystem;
using emberset::Message;
using orvanite::Error;
using orvanite::Expected;

namespace {

// Appended to the earlier pass's main .aux outside compile mode. It writes
// every font the document selects or loads (a text symbol's font is loaded
// without a selection), once per font name, into the .zlff file of the
// pass as a line that selects that font again, and every math
// version and size whose math fonts were set up as a line that loads those
// fonts again; and at the end of \begin{document} it drops the XMP packet.
// Its last line leaves the hook's argument open: the session appends the
// font list of the earlier pass (in a warm pass) and closes it.
//
// hyperref's \pdfstringdef stays as it is, costly as it is: it names the
// page destinations and spells the outline titles, which the PDF of every
// reply carries as a compile's does.
//
// Math fonts are loaded at a size's first formula, which usually lies
// after the snapshot an edit resumes; without the list every keystroke
// there loaded three or more fonts again. Loading them ahead leaves the
// size macros and \font@name as they were, and sets no \textfont: the
// first formula still makes its own settings, as in a fresh compile. A
// line replayed is written again at once, in its place, so that a warm
// pass writes the list it read: a list that changed from pass to pass
// would ask for pass after pass.
constexpr std::string_view kFontBlock =
    "\n"
    "\\newwrite\\zlf@fonts\\immediate\\openout\\zlf@fonts=\\jobname.zlff\n"
    "\\gdef\\zlf@note{\\edef\\zlf@n{\\expandafter\\expandafter\\expandafter\\@gobble\\expandafter\\string\\font@name}%"
    "\n"
    "\\ifcsname zlf@f@\\zlf@n\\endcsname\\else\\expandafter\\gdef\\csname zlf@f@\\zlf@n\\endcsname{}%\n"
    "\\immediate\\write\\zlf@fonts{\\string\\zlf@font{\\zlf@n}}\\fi}\n"
    "\\gdef\\zlf@font#1{\\zlf@@font#1\\@nil}\n"
    "\\gdef\\zlf@@font#1/#2/#3/#4/#5\\@nil{\\begingroup\\fontencoding{#1}\\fontfamily{#2}\\fontseries{#3}"
    "\\fontshape{#4}\\fontsize{#5}{#5}\\selectfont\\endgroup}\n"
    "\\AddToHook{selectfont}{\\zlf@note}\n"
    "\\ifx\\zlf@define@newfont\\@undefined\\global\\let\\zlf@define@newfont\\define@newfont\n"
    "\\gdef\\define@newfont{\\begingroup\\escapechar92 \\zlf@note\\endgroup\\zlf@define@newfont}\\fi\n"
    "\\gdef\\zlf@notemath{\\edef\\zlf@n{\\math@version/\\f@size}\\zlf@mathline}\n"
    "\\gdef\\zlf@mathline{\\ifcsname zlf@m@\\zlf@n\\endcsname\\else"
    "\\expandafter\\gdef\\csname zlf@m@\\zlf@n\\endcsname{}%\n"
    "\\immediate\\write\\zlf@fonts{\\string\\zlf@math{\\zlf@n}}\\fi}\n"
    "\\global\\every@math@size\\expandafter{\\the\\every@math@size\\zlf@notemath}\n"
    "\\gdef\\zlf@math#1{\\zlf@@math#1\\@nil}\n"
    "\\gdef\\zlf@@math#1/#2\\@nil{\\edef\\zlf@n{#1/"
    "#2}\\zlf@mathline\\begingroup\\let\\zlf@fn\\font@name\\let\\zlf@tf\\tf@size"
    "\\let\\zlf@sf\\sf@size\\let\\zlf@ssf\\ssf@size\n"
    "\\def\\f@size{#2}\\expandafter\\let\\expandafter\\zlf@s\\csname S@#2\\endcsname"
    "\\ifx\\zlf@s\\relax\\calculate@math@sizes\\fi\n"
    "\\csname S@#2\\endcsname\\escapechar\\m@ne\\csname mv@#1\\endcsname\n"
    "\\global\\let\\font@name\\zlf@fn\\global\\let\\tf@size\\zlf@tf\\global\\let\\sf@size\\zlf@sf"
    "\\global\\let\\ssf@size\\zlf@ssf\n"
    "\\ifx\\zlf@s\\relax\\global\\expandafter\\let\\csname S@#2\\endcsname\\relax\\fi\\endgroup}\n"
    "\\AddToHook{begindocument/end}{\\ifdefined\\hyxmp@embed@packet\\gdef\\hyxmp@embed@packet{}\\fi\n";
static_assert(kFontBlock.size() == 1636);

uint32_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<uint32_t>(s.count());
}

// Modification time in whole seconds, cut to 32 bits; now when unknown.
uint32_t mtime(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return now_seconds();
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<uint32_t>(st.st_mtim.tv_sec);
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool debugging() { return std::getenv("SWIFTLEAF_LIVEDEBUG") != nullptr; }

// Most main-text lines and bytes one read past the edit is answered with.
// A settle after the keystroke can take no snapshot inside what the engine
// holds unread, so the bound stays small next to a page.
constexpr std::size_t kLinesAhead = 16;
constexpr std::size_t kBytesAhead = 4096;

const char* label(const std::optional<Open>& open) {
    if (!open) return "bundle";
    switch (open->kind) {
    case Open::Kind::Main: return "main";
    case Open::Kind::Ours:
    case Open::Kind::Large: return "ours";
    case Open::Kind::Disk: return "disk";
    case Open::Kind::Written: return "written";
    }
    return "bundle";
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

} // namespace

std::optional<Open> Live::resolve(const std::string& name) const {
    if (auto w = pass.written.find(name); w != pass.written.end())
        return Open::ours(now_seconds(), std::make_shared<const std::string>(w->second));
    if (auto o = kept.outputs.find(name); o != kept.outputs.end()) {
        if (name == aux() && !compile) {
            std::string served = o->second;
            served += kFontBlock;
            if (pass.preload_fonts)
                if (auto f = kept.outputs.find(fonts_file()); f != kept.outputs.end()) served += f->second;
            served += "}\n";
            return Open::ours(now_seconds(), std::make_shared<const std::string>(std::move(served)));
        }
        return Open::ours(now_seconds(), std::make_shared<const std::string>(o->second));
    }
    if (name == main) return Open::main();
    if (auto e = extra.find(project_key(name)); e != extra.end()) return Open::ours(now_seconds(), e->second);
    fs::path local = project / name;
    if (regular_file(local)) {
        auto file = open_project_file(local);
        if (!file) return std::nullopt;
        if (file->large) return Open::large(std::move(file->large));
        return Open::ours(file->mtime, std::move(file->held));
    }
    if (bundle)
        if (auto p = bundle->path(name)) return Open::disk(*p);
    return std::nullopt;
}

std::string Live::project_key(std::string_view name) const {
    return swiftleaf::project_name(project, project_root, name).value_or(std::string(name));
}

std::optional<tex_diagnostics::SourceFile> Live::source_text(std::string_view shown) const {
    for (const std::string& candidate : tex_diagnostics::source_names(shown)) {
        auto open = resolve(candidate);
        if (!open) continue;
        if (open->kind == Open::Kind::Main) return tex_diagnostics::SourceFile{candidate, *text};
        if (open->kind == Open::Kind::Ours && open->bytes) return tex_diagnostics::SourceFile{candidate, *open->bytes};
    }
    return std::nullopt;
}

std::optional<std::string_view> Live::output(const std::string& name) const {
    auto it = pass.written.find(name);
    if (it == pass.written.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::optional<std::string_view> Live::output_or_tool(const std::string& name) const {
    if (auto it = kept.outputs.find(name); it != kept.outputs.end()) return std::string_view(it->second);
    if (auto it = kept.tools.find(name); it != kept.tools.end()) return std::string_view(it->second);
    return std::nullopt;
}

void Live::tool_output(const std::string& name, std::string bytes) { kept.tools[name] = std::move(bytes); }

std::string_view Live::xdv() const {
    for (const auto& [name, bytes] : pass.written)
        if (name.ends_with(".xdv")) return bytes;
    return {};
}

std::span<const uint8_t> Live::preamble() const {
    std::string_view x = xdv();
    if (x.empty() || pass.reader.pages().empty() || pass.reader.starts().empty()) return {};
    std::size_t first = pass.reader.starts().front();
    if (first > x.size()) return {};
    return bytes_of(x.substr(0, first));
}

std::vector<records::Sheet> Live::sheets(std::size_t count) const {
    std::string_view x = xdv();
    bool has = false;
    for (const auto& [name, bytes] : pass.written)
        if (name.ends_with(".xdv")) has = true;
    if (!has) return {};
    return pass.reader.sheets(bytes_of(x), count);
}

Expected<void> Live::open_read(uint32_t id, const std::string& name) {
    bool written_this_pass = pass.written.count(name) > 0;
    std::optional<Open> open = resolve(name);
    std::optional<uint64_t> key;
    if (open && open->kind == Open::Kind::Ours) {
        if (name == aux()) {
            if (auto o = kept.outputs.find(aux()); o != kept.outputs.end()) key = content_key(o->second);
            // The font list is served only to a warm pass: any other pass
            // reads nothing of it, and a list that changed (a font the
            // pass before used and this one does not) asks for no pass.
            if (pass.preload_fonts && !pass.reads.count(fonts_file())) {
                std::optional<uint64_t> fk;
                if (auto f = kept.outputs.find(fonts_file()); f != kept.outputs.end()) fk = content_key(f->second);
                pass.reads[fonts_file()] = fk;
            }
        } else {
            key = open->key();
        }
    } else if (open) {
        key = open->key();
    }
    if (!written_this_pass && !pass.reads.count(name)) {
        pass.reads[name] = key;
        // What the next pass reads under the name is what this one writes:
        // kept to compare with as it is written.
        if (auto o = kept.outputs.find(name);
            key && o != kept.outputs.end() && (name == aux() || content_key(o->second) == *key))
            pass.outputs_read.read.emplace(name, std::make_shared<const std::string>(o->second));
    }
    if (compile && (!open || open->kind == Open::Kind::Disk)) records::InputKey::record(records::InputKey::missing(), run.keys, name);
    bool served = open && (open->kind == Open::Kind::Ours || open->kind == Open::Kind::Large);
    // Each read of a source gets its record: which text the engine got,
    // and (as it is served) how far it read it.
    auto record = [&](std::string source, std::shared_ptr<const std::string> bytes, uint64_t version) {
        Reading r;
        r.name = std::move(source);
        r.spelled = name;
        r.bytes = std::move(bytes);
        r.key = version;
        r.main_at = main_read_to();
        open->reading = pass.readings.size();
        pass.readings.push_back(std::move(r));
    };
    if (open && open->kind == Open::Kind::Main) record(std::string(), text, text_version_);
    // A name the project could hold that the engine looked for in vain
    // (\IfFileExists, \InputIfFileExists) is a reading too: a file the
    // editor sends or saves under it later is read where the miss was.
    if (!open && !compile)
        if (auto spelled = swiftleaf::project_name(project, project_root, name)) {
            Reading r;
            r.name = std::move(*spelled);
            r.spelled = name;
            r.to_end = true;
            r.absent = true;
            r.main_at = main_read_to();
            pass.readings.push_back(std::move(r));
        }
    if (served && !written_this_pass && !kept.outputs.count(name)) {
        std::string spelled = project_key(name);
        if (spelled != name) spelled_.emplace(name, spelled);
        record(spelled, open->bytes, key.value_or(0));
        // A project .tex file is served a line at a time, as the main text
        // is, so that an edit in it resumes near its line. A build reads it
        // whole: it takes no snapshots.
        if (!compile && open->kind == Open::Kind::Ours && spelled.ends_with(".tex")) open->by_line = spelled;
        run.first_open.insert(std::move(spelled));
        if (compile) {
            // A .tex file too large to hold is not read for its structure.
            records::InputKey k = !name.ends_with(".tex")           ? records::InputKey::other(name, key)
                         : open->kind == Open::Kind::Large ? records::InputKey::unsupported()
                                                           : records::InputKey::included(*open->bytes, project);
            records::InputKey::record(k, run.keys, name);
        }
    }
    if (debugging()) {
        static const auto t0 = std::chrono::steady_clock::now();
        std::fprintf(stderr, "%9.1f open %s: %s\n", live::ms_since(t0), name.c_str(), label(open));
    }
    Message m;
    if (!open) {
        m.u32(emberset::PASS);
        return running.chan->send(m);
    }
    std::string answer = open->kind == Open::Kind::Disk ? "file:" + open->path.string() : name;
    open->name = name;
    running.opens[id] = std::move(*open);
    m.u32(emberset::OPEN).block(answer);
    return running.chan->send(m);
}

Expected<void> Live::serve_read(uint32_t id, uint64_t position, uint32_t size) {
    std::string_view data;
    auto it = running.opens.find(id);
    if (it != running.opens.end() && (it->second.kind == Open::Kind::Main || !it->second.by_line.empty())) {
        Open& open = it->second;
        bool main_text = open.kind == Open::Kind::Main;
        std::string_view t = main_text ? std::string_view(*text) : std::string_view(*open.bytes);
        std::size_t start = static_cast<std::size_t>(std::min<uint64_t>(position, t.size()));
        if (main_text && debugging()) {
            static const auto t0 = std::chrono::steady_clock::now();
            std::size_t line = 1;
            for (std::size_t i = 0; i < start; i++)
                if (t[i] == '\n') line++;
            std::fprintf(stderr, "%9.1f read line %zu\n", live::ms_since(t0), line);
        }
        std::size_t nl = t.find('\n', start);
        std::size_t end = nl == std::string::npos ? t.size() : nl + 1;
        // Where no line start ahead can be a snapshot point, several lines
        // go at once: each read is a round trip between two processes,
        // which cost a keystroke more than the lines themselves.
        switch (serving(open)) {
        case Serving::Line: break;
        case Serving::Block:
            for (std::size_t lines = 1; lines < kLinesAhead && end < t.size() && end - start < kBytesAhead; lines++) {
                nl = t.find('\n', end);
                end = nl == std::string::npos ? t.size() : nl + 1;
            }
            break;
        case Serving::Whole: end = t.size(); break;
        }
        end = std::min<std::size_t>(end, start + size);
        data = t.substr(start, end - start);
        // The line of the next read, counted as the lines go.
        if (start != open.served_to) open.served_line = 1 + line_feeds(t.substr(0, start));
        open.served_line += line_feeds(data);
        open.served_to = end;
    } else if (it != running.opens.end()) {
        data = it->second.read(position, size);
    }
    if (it != running.opens.end() && it->second.reading && *it->second.reading < pass.readings.size()) {
        Reading& r = pass.readings[*it->second.reading];
        uint64_t to = position + data.size();
        uint64_t length = it->second.kind == Open::Kind::Main ? text->size() : it->second.size();
        if (to > r.read_to) {
            pass.progress += to - r.read_to;
            r.read_to = to;
            if (it->second.kind == Open::Kind::Main) read_on_ = std::chrono::steady_clock::now();
        }
        if (to >= length) r.to_end = true;
    }
    if (it != running.opens.end() && it->second.kind != Open::Kind::Main) {
        const Open& open = it->second;
        // Only the files the session serves show how far the engine has
        // come; a name read again from its start is no step forward.
        if (!data.empty() && (open.kind == Open::Kind::Ours || open.kind == Open::Kind::Large)) {
            uint64_t& to = pass.read_to[open.name];
            if (position + data.size() > to) {
                to = position + data.size();
                read_on_ = std::chrono::steady_clock::now();
            }
        }
    }
    return running.chan->send_block(emberset::READ, data);
}

Expected<void> Live::append(uint32_t id, std::string_view data, records::FontStore& fonts) {
    auto it = running.opens.find(id);
    if (it == running.opens.end() || it->second.kind != Open::Kind::Written) return {};
    const std::string& name = it->second.name;
    // A document that writes in an endless loop must not take the server's
    // memory with it: past the limit the pass ends as failed, and says why.
    // What the readers keep of every page (a document that ships pages for
    // ever ships small ones) counts as much as the bytes themselves.
    std::size_t total = data.size() + pass.reader.held() + pass.sync.held();
    for (const auto& [n, bytes] : pass.written) total += bytes.size();
    if (total > write_limit) {
        if (live::tracing()) {
            std::size_t written = 0;
            for (const auto& [n, bytes] : pass.written) written += bytes.size();
            std::fprintf(stderr, "trace: pass stopped holding %zu bytes written and %zu kept of its pages, at most %zu\n",
                         written, pass.reader.held() + pass.sync.held(), write_limit);
        }
        std::string why = "the document wrote more than " + std::to_string(write_limit >> 20) +
                          " MiB in one pass, counting what the server keeps of its pages (the last write was to `" +
                          name + "`); the pass was stopped";
        kept.told.emplace_back(2, why);
        pass.lost_for_good = true;
        return Error::msg(why);
    }
    // Only a build reports the terminal output; a live session would keep
    // it for every pass of every keystroke.
    if (name == "<stdout>" && compile) kept.console.append(data);
    std::string& out = pass.written[name];
    out.append(data);
    launch_bibtex_ahead(name, out, data.size());
    if (auto r = pass.outputs_read.read.find(name);
        r != pass.outputs_read.read.end() && !pass.outputs_read.departed.count(name)) {
        const std::string& read = *r->second;
        std::size_t from = out.size() - data.size();
        if (out.size() > read.size() || read.compare(from, data.size(), data) != 0)
            pass.outputs_read.departed.insert(name);
    }
    if (name.ends_with(".xdv")) pass.reader.feed(bytes_of(out), fonts);
    else if (name.ends_with(".synctex")) pass.sync.feed(out, main);
    return {};
}

Expected<void> Live::step(records::FontStore& fonts) {
    auto tag = running.chan->request();
    if (!tag) return tag.error();
    Message m;
    switch (*tag) {
    case emberset::OPRD:
    case emberset::OPWR: {
        auto id = running.chan->u32();
        if (!id) return id.error();
        auto name = running.chan->cstr();
        if (!name) return name.error();
        if (auto w = running.chan->u32(); !w) return w.error();
        if (*tag == emberset::OPRD) return open_read(*id, *name);
        std::string& out = pass.written[*name];
        out.clear();
        pass.outputs_read.departed.erase(*name);
        // A pass writes about as much as the last one TeX finished: room
        // for that at once spares the output (the XDV, SyncTeX, the log)
        // the copies of a string growing a piece at a time, and the server
        // the faults of every larger block it moved to.
        if (auto last = kept.outputs.find(*name); last != kept.outputs.end()) out.reserve(last->second.size());
        running.opens[*id] = Open::written(*name);
        m.u32(emberset::OPEN).block(*name);
        return running.chan->send(m);
    }
    case emberset::READ: {
        auto id = running.chan->u32();
        if (!id) return id.error();
        auto position = running.chan->u64();
        if (!position) return position.error();
        auto size = running.chan->u32();
        if (!size) return size.error();
        if (wants_snapshot(*id, *position)) return snapshot(*id, *position);
        return serve_read(*id, *position, *size);
    }
    case emberset::SIZE: {
        auto id = running.chan->u32();
        if (!id) return id.error();
        uint64_t size = 0;
        if (auto it = running.opens.find(*id); it != running.opens.end())
            size = it->second.kind == Open::Kind::Main ? text->size() : it->second.size();
        m.u32(emberset::SIZE).u64(size);
        return running.chan->send(m);
    }
    case emberset::MTIM: {
        auto id = running.chan->u32();
        if (!id) return id.error();
        uint32_t t;
        if (auto it = running.opens.find(*id);
            it != running.opens.end() && (it->second.kind == Open::Kind::Ours || it->second.kind == Open::Kind::Large))
            t = it->second.mtime;
        else t = mtime(project / main);
        m.u32(emberset::MTIM).u32(t);
        return running.chan->send(m);
    }
    case emberset::CLOS: {
        auto id = running.chan->u32();
        if (!id) return id.error();
        m.u32(emberset::DONE);
        auto sent = running.chan->send(m);
        running.opens.erase(*id);
        return sent;
    }
    case emberset::APND:
    case emberset::WRIT: {
        auto id = running.chan->u32();
        if (!id) return id.error();
        auto data = running.chan->block();
        if (!data) return data.error();
        if (*tag == emberset::APND) {
            m.u32(emberset::DONE);
            if (auto sent = running.chan->send(m); !sent) return sent;
        }
        return append(*id, *data, fonts);
    }
    case emberset::ENDP: {
        auto ok = running.chan->u32();
        if (!ok) return ok.error();
        auto value = running.chan->u64();
        if (!value) return value.error();
        kept.failed = *ok == 0;
        kept.carried = *value;
        pass.pass_ended = true;
        if (live::tracing()) trace_pass_ended();
        // The engine waits for the answer, so its page map holds still.
        if (running.generation > 0 && !compile && running.rescans.end_due(running.resumed_progress))
            running.last_written = live::written_pages(running.pid, kPrefaultPages);
        // Only a pass TeX finished replaces `outputs`, as with a lost engine:
        // one that stopped on an error left .toc emptied by
        // \tableofcontents and .aux cut short, and the pass that follows
        // (the edit that mends the error, or a new engine) would show an
        // empty contents page and unresolved references.
        if (!kept.failed)
            for (const auto& [name, bytes] : pass.written) kept.outputs[name] = bytes;
        return {};
    }
    case emberset::TOLD: {
        auto r = running.chan->report();
        if (!r) return r.error();
        kept.told.push_back(std::move(*r));
        return {};
    }
    case emberset::GPIC: {
        auto name = running.chan->cstr();
        if (!name) return name.error();
        auto a = running.chan->u32();
        if (!a) return a.error();
        auto b = running.chan->u32();
        if (!b) return b.error();
        if (auto it = kept.pictures.find({*name, *a, *b}); it != kept.pictures.end())
            m.u32(emberset::GPIC).raw(it->second);
        else m.u32(emberset::PASS);
        return running.chan->send(m);
    }
    case emberset::SPIC: {
        auto name = running.chan->cstr();
        if (!name) return name.error();
        auto a = running.chan->u32();
        if (!a) return a.error();
        auto b = running.chan->u32();
        if (!b) return b.error();
        auto value = running.chan->take(16);
        if (!value) return value.error();
        m.u32(emberset::DONE);
        if (auto sent = running.chan->send(m); !sent) return sent;
        kept.pictures[{*name, *a, *b}] = std::move(*value);
        return {};
    }
    case emberset::SEEN: {
        if (auto a = running.chan->u32(); !a) return a.error();
        if (auto b = running.chan->u32(); !b) return b.error();
        return {};
    }
    default: return Error::io(orvanite::IoKind::Other, "engine sent " + emberset::tag_text(*tag));
    }
}

namespace {

// CPU clock ticks and minor faults of `pid` so far; zero when it is gone.
std::pair<uint64_t, uint64_t> process_usage(pid_t pid) {
    auto st = live::process_stat(pid);
    if (!st) return {0, 0};
    return {st->user_ticks + st->system_ticks, st->minor_faults};
}

} // namespace

void Live::trace_pass_begins() {
    if (!live::tracing()) return;
    pass.began = std::chrono::steady_clock::now();
    pass.taken_before = snapshots_taken_;
    std::tie(pass.cpu_ticks_before, pass.faults_before) = process_usage(running.pid);
}

void Live::trace_pass_ended() const {
    // The pass ran in the engine it began with and in the copies it forked
    // since: each snapshot of it is the process that ran up to its fork.
    uint64_t ticks = 0, faults = 0;
    for (pid_t pid : [&] {
             std::vector<pid_t> pids{running.pid};
             for (const auto& s : running.snapshots) pids.push_back(s.pid);
             return pids;
         }()) {
        auto [t, f] = process_usage(pid);
        ticks += t;
        faults += f;
    }
    double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pass.began).count();
    double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::fprintf(stderr, "trace: pass %zu ended after %.1f ms, engine CPU %.0f ms, %llu minor faults, %zu snapshots taken, %zu held\n",
                 run.passes + 1, wall, static_cast<double>(ticks - pass.cpu_ticks_before) * tick_ms,
                 static_cast<unsigned long long>(faults - pass.faults_before), snapshots_taken_ - pass.taken_before,
                 running.snapshots.size());
}

} // namespace swiftleaf
