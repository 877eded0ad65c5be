// A small driver of emberset processes, shared by the tests and the
// benchmarks: starting the program with its channel on descriptor 3,
// serving files by name (over the channel or as local paths), collecting
// outputs by name, and taking snapshots when asked to. It knows nothing of
// a test framework: protocol faults end `serve` with a kind of their own
// and a text the caller can print.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emberset/wire.hpp"
#include "test_support/temp_dir.hpp"

namespace emberset_driver {

namespace fs = std::filesystem;
using emberset::DriverChan;
using emberset::Message;

inline std::string program() { return std::string(ORVANITE_BINARY_DIR) + "/emberset/emberset"; }
inline std::string orvanite() { return std::string(ORVANITE_BINARY_DIR) + "/orvanite/orvanite"; }

using test_support::slurp;

struct Child {
    pid_t pid = -1;
    DriverChan chan{-1};
};

// Starts emberset with one end of a socket pair as descriptor 3. A child
// that could not be started has pid -1 and a closed channel.
inline Child start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const fs::path& stderr_file = "/dev/null") {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(sv[1], 3);
        int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) ::dup2(err, 2);
        ::unsetenv("EMBERSET_FORMAT");
        for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        std::string prog = program();
        argv.push_back(prog.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(prog.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(sv[1]);
    if (pid < 0) {
        ::close(sv[0]);
        return {};
    }
    Child c;
    c.pid = pid;
    c.chan = DriverChan(sv[0]);
    return c;
}

inline int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Serves one engine until it ends a pass or exits: files by name (text
// served over the channel, or a local path), outputs collected by name.
struct Driver {
    std::map<std::string, std::string> texts; // served over the channel
    std::map<std::string, std::string> local; // answered with "file:PATH"
    // Asked for names found in neither map: a local path, or none.
    std::function<std::optional<std::string>(const std::string& name)> locate;
    std::map<std::string, std::string> outputs;
    std::vector<std::string> told;
    std::map<uint32_t, std::string> names; // id -> name
    // Called on every READ; true asks the engine to fork instead.
    std::function<bool(const std::string& name, uint64_t position)> want_fork;
    // Called after every write; true makes `serve` return, and a later call
    // of `serve` goes on where this one stopped.
    std::function<bool(const std::string& output)> stop_after;
    std::string main = "doc.tex";
    bool line_at_a_time = false; // READ answers of `main` end at line ends
    // Inputs named like an output written so far are read from that output,
    // as a live session serves the .aux file LaTeX reads back at the end.
    bool serve_outputs = false;
    std::map<uint32_t, std::string> read_back;      // id -> output contents being read
    std::map<std::string, std::string> before_fork; // outputs as they were at the fork
    std::string fault;                              // what a Fault end met

    struct End {
        enum class Kind { Pass, Exit, Fork, Stopped, Fault } kind;
        bool ok = false;
        uint64_t carried = 0;
        int child_fd = -1; // the paused copy's channel
        pid_t child_pid = 0;
        uint32_t generation = 0;
    };

    End serve(DriverChan& chan) {
        for (;;) {
            auto t = chan.request();
            if (!t) return {End::Kind::Exit};
            uint32_t tag = *t;
            if (tag == emberset::OPRD || tag == emberset::OPWR) {
                uint32_t id = *chan.u32();
                std::string name = *chan.name();
                (void)chan.u32();
                read_back.erase(id);
                Message m;
                std::optional<std::string> path;
                if (tag == emberset::OPWR) {
                    names[id] = name;
                    outputs[name].clear();
                    m.u32(emberset::OPEN).block("");
                } else if (auto out = outputs.find(name); serve_outputs && out != outputs.end()) {
                    names[id] = name;
                    read_back[id] = out->second;
                    m.u32(emberset::OPEN).block("");
                } else if (texts.count(name)) {
                    names[id] = name;
                    m.u32(emberset::OPEN).block("");
                } else if (local.count(name)) {
                    m.u32(emberset::OPEN).block("file:" + local[name]);
                } else if (locate && (path = locate(name))) {
                    m.u32(emberset::OPEN).block("file:" + *path);
                } else {
                    m.u32(emberset::PASS);
                }
                (void)chan.send(m);
            } else if (tag == emberset::READ) {
                uint32_t id = *chan.u32();
                uint64_t pos = *chan.u64();
                uint32_t size = *chan.u32();
                const std::string& name = names[id];
                if (want_fork && want_fork(name, pos)) {
                    before_fork = outputs;
                    Message m;
                    m.u32(emberset::FORK);
                    (void)chan.send(m);
                    auto chld = chan.u32();
                    if (!chld || *chld != emberset::CHLD) {
                        fault = "expected CHLD";
                        return {End::Kind::Fault};
                    }
                    (void)chan.u32();
                    End e{End::Kind::Fork};
                    e.child_pid = static_cast<pid_t>(*chan.u32());
                    e.generation = *chan.u32();
                    e.child_fd = chan.take_fd();
                    Message r;
                    r.u32(emberset::RCVD);
                    (void)chan.send(r);
                    return e;
                }
                auto back = read_back.find(id);
                const std::string& text = back != read_back.end() ? back->second : texts[name];
                std::string_view part;
                if (pos < text.size()) part = std::string_view(text).substr(pos, size);
                if (line_at_a_time && name == main)
                    if (auto nl = part.find('\n'); nl != std::string_view::npos) part = part.substr(0, nl + 1);
                Message m;
                m.u32(emberset::READ).block(part);
                (void)chan.send(m);
            } else if (tag == emberset::SIZE || tag == emberset::MTIM) {
                uint32_t id = *chan.u32();
                Message m;
                auto back = read_back.find(id);
                std::size_t size = back != read_back.end() ? back->second.size() : texts[names[id]].size();
                if (tag == emberset::SIZE) m.u32(tag).u64(size);
                else m.u32(tag).u32(1000000000u);
                (void)chan.send(m);
            } else if (tag == emberset::CLOS) {
                (void)chan.u32();
                Message m;
                m.u32(emberset::DONE);
                (void)chan.send(m);
            } else if (tag == emberset::APND || tag == emberset::WRIT) {
                uint32_t id = *chan.u32();
                const std::string& name = names[id];
                outputs[name] += *chan.block();
                if (tag == emberset::APND) {
                    Message m;
                    m.u32(emberset::DONE);
                    (void)chan.send(m);
                }
                if (stop_after && stop_after(name)) return {End::Kind::Stopped};
            } else if (tag == emberset::TOLD) {
                (void)chan.u32();
                told.push_back(*chan.block());
            } else if (tag == emberset::ENDP) {
                End e{End::Kind::Pass};
                e.ok = *chan.u32() == 1;
                e.carried = *chan.u64();
                return e;
            } else {
                fault = "engine sent " + emberset::tag_text(tag);
                return {End::Kind::Fault};
            }
        }
    }
};

// Resumes the paused snapshot on `snapshot`: asks it for a copy of itself
// ("FORK", "CHLD", "RCVD") and says "DONE" to the copy, which repeats its
// read on the returned channel; the snapshot itself stays paused. An
// invalid channel when the handover failed.
inline DriverChan resume(DriverChan& snapshot, pid_t* copy_pid = nullptr) {
    Message fork;
    fork.u32(emberset::FORK);
    if (!snapshot.send(fork)) return DriverChan(-1);
    auto chld = snapshot.u32();
    if (!chld || *chld != emberset::CHLD) return DriverChan(-1);
    (void)snapshot.u32();
    auto pid = snapshot.u32();
    (void)snapshot.u32();
    DriverChan copy(snapshot.take_fd());
    if (copy_pid && pid) *copy_pid = static_cast<pid_t>(*pid);
    Message rcvd;
    rcvd.u32(emberset::RCVD);
    (void)snapshot.send(rcvd);
    Message done;
    done.u32(emberset::DONE);
    (void)copy.send(done);
    return copy;
}

// A format dumped by our engine from a few macros, standing in for the
// prepared LaTeX format; empty when it could not be made.
inline fs::path make_format(const fs::path& dir) {
    std::ofstream(dir / "mini.tex") << "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
                                       "\\def\\greet#1{\\message{hello #1}}\\dump\n";
    std::string cmd =
        "cd '" + dir.string() + "' && '" + orvanite() + "' -X tex --ini --outdir . mini.tex >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return dir / "mini.fmt";
}

// A format with a TFM font and paragraphs that ship a page each, so that
// every line of the main text changes typeset output; empty when it could
// not be made.
inline fs::path typesetting_format(const fs::path& dir, const std::string& texdata) {
    std::ofstream(dir / "typo.tex") << "\\catcode`\\{=1 \\catcode`\\}=2 \\catcode`\\#=6\n"
                                       "\\font\\tenrm=cmr10 \\tenrm \\hsize=200pt \\vsize=300pt \\baselineskip=12pt\n"
                                       "\\def\\page#1{\\shipout\\vbox{\\noindent #1\\par}}\\dump\n";
    std::string cmd = "cd '" + dir.string() + "' && '" + orvanite() + "' -X tex --ini --bundle '" + texdata +
                      "' --outdir . typo.tex >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return dir / "typo.fmt";
}

} // namespace emberset_driver
