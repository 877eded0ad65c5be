// Files that replace others in one step, and the temporaries they leave
// when a process is killed on the way.
//
// A `StagedFile` is written in full under a temporary name beside its
// target and renamed over it only when it is complete, so a reader sees
// either the old file or the new one. The temporary is created with
// mkstemp: its name cannot be predicted, and it is never opened through a
// link another user planted. The name carries a fixed tag that no name a
// person chooses holds, and the writer's process id
//
//   .main.pdf.part-q8Ovx3-4711-Ab3xYz     (target main.pdf, process 4711)
//
// so that a later run removes only what one of ours left, and can tell a
// leftover of a process that is gone from a file another run is still
// writing. A target whose name is nearly as long as its directory takes
// gives a temporary with the start of that name only: the temporary fits
// wherever the target fits. Work directories of a run take the same form
// (`temp_template("orvanite-compile-")`).
//
//   auto staged = StagedFile::create(outdir / "main.pdf");
//   if (!staged) return staged.error();
//   if (auto r = staged->write(bytes); !r) return r;
//   return staged->place();   // otherwise the temporary goes with `staged`
//
// A file in a folder below one the author named (a chapter's .aux under
// OUT/chap) is staged in an `OwnFolder`: every folder on the way is opened
// without following a link, so a link or a plain file that stands in the
// way never takes the write elsewhere.
//
//   auto folder = OwnFolder::open(outdir, "chap");      // made when missing
//   if (!folder) ... not kept: folder.error() says why
//   auto staged = StagedFile::create(*folder, "one.aux");
//
// A compile delivering its files into the output directory and folders of
// it goes through `OutputFolders`, which opens each folder once.
//
// What the system removes from an author's folder goes through the same
// folder: only a regular file that is one of ours, and only while its name
// still names the very file that was judged so.
//
//   folder->remove_own("main.state", [](int fd, const struct stat& st) { ... });
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvanite/error.hpp"

struct stat;

namespace orvanite {

// A folder below a root, held open. Each part of the way is opened as a
// folder of its own, never through a symbolic link, and made when it is
// missing; the root itself is the caller's (a folder the author named may
// well be a link). Files are then made and renamed relative to the held
// folder, so the folder cannot be swapped for a link between the check and
// the write (or the read: `ChapterReadBack` reads chapter files so).
class OwnFolder {
public:
    // `relative` is "/"-separated; empty for the root itself. An absolute
    // name, or a part that is empty, "." or "..", is refused, and so is a
    // part that is a link or not a folder (the error names it and says
    // which).
    // With `Make::Nothing` a missing folder is an error too (of kind
    // NotFound), for a reader.
    enum class Make { Missing, Nothing };
    static Expected<OwnFolder> open(const std::filesystem::path& root, std::string_view relative,
                                    Make make = Make::Missing);
    // The folder `path` names, made when missing: the longest start of it
    // that stands as a folder is the root (the author's, links and all),
    // and the folders below it are made and opened as `open` does. A part
    // "." is skipped; a part ".." among those to make is refused.
    static Expected<OwnFolder> make(const std::filesystem::path& path);

    // Removes the file `name` (a bare name) of the folder when it is a
    // regular file, `ours` (shown it opened for reading, and its status)
    // says this system wrote it, and the name still names that same file
    // right before it goes. A link is neither followed nor removed. True
    // when the file went; otherwise (nothing there, a failure) all stays.
    using Judge = std::function<bool(int fd, const struct ::stat& st)>;
    bool remove_own(std::string_view name, const Judge& ours) const;

    OwnFolder(OwnFolder&& other) noexcept;
    OwnFolder& operator=(OwnFolder&& other) noexcept;
    OwnFolder(const OwnFolder&) = delete;
    OwnFolder& operator=(const OwnFolder&) = delete;
    ~OwnFolder();

    int fd() const { return fd_; }
    // root / relative, for messages.
    const std::filesystem::path& path() const { return path_; }

private:
    OwnFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::filesystem::path path_;
};

class StagedFile {
public:
    // A new temporary beside `target`, named as above, with the permissions a
    // plain create would give it.
    static Expected<StagedFile> create(const std::filesystem::path& target);
    // The same with a temporary named by a mkstemp template of the caller's
    // (six "X" at its end), in the target's directory.
    static Expected<StagedFile> create(const std::filesystem::path& target, std::string_view name_template);
    // A new temporary in `folder` for its file `name` (a bare name): made,
    // renamed and removed relative to the folder, never through a link.
    static Expected<StagedFile> create(const OwnFolder& folder, std::string_view name);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    // Removes the temporary unless it was placed.
    ~StagedFile();

    Expected<void> write(std::string_view bytes);
    // Appends the whole of the file `from` without holding it in memory.
    Expected<void> copy_from(const std::filesystem::path& from);
    // Closes the temporary (a delayed write error shows there) and renames
    // it over the target.
    Expected<void> place();

    const std::filesystem::path& target() const { return target_; }
    // The temporary's descriptor, for a caller that writes through a sink
    // of its own on a duplicate (closed before `place`).
    int fd() const { return fd_; }

private:
    StagedFile(int fd, std::filesystem::path temp, std::filesystem::path target, int dir = -1)
        : fd_(fd), dir_(dir), temp_(std::move(temp)), target_(std::move(target)) {}
    void discard();

    int fd_ = -1;
    // The folder `temp_` and the target's last name are relative to, when
    // the file was made in an `OwnFolder` (its own descriptor of it); -1
    // when both are paths.
    int dir_ = -1;
    std::filesystem::path temp_, target_;
};

// The output directory a compile delivers its files into, and the folders
// of it that some of them go to (a chapter's .aux under OUT/chap), each
// opened once as an `OwnFolder` however many files go there. The output
// directory itself must do; a folder in it that cannot be used costs only
// the files meant for it.
class OutputFolders {
public:
    explicit OutputFolders(std::filesystem::path root) : root_(std::move(root)) {}

    // The folder `name` ("/"-separated, relative to the root) belongs in,
    // held here. When it cannot be used, there is none, and `not_kept` says
    // "`ROOT/NAME` is not kept: " and why.
    struct Place {
        const OwnFolder* folder = nullptr;
        std::string not_kept;
    };
    Expected<Place> place_of(const std::string& name);
    // A staged file for `name` in that folder; none, as above, when the
    // folder cannot be used.
    struct Delivery {
        std::optional<StagedFile> file;
        std::string not_kept;
    };
    Expected<Delivery> stage(const std::string& name);

private:
    struct Folder {
        std::optional<OwnFolder> open;
        std::string why;
    };
    std::filesystem::path root_;
    std::map<std::string, Folder> folders_;
};

// `OwnFolder::remove_own` of the file `path`, in the folder that holds it.
bool remove_own_file(const std::filesystem::path& path, const OwnFolder::Judge& ours);

// Replaces `target` with `bytes` through a `StagedFile`.
Expected<void> write_atomically(const std::filesystem::path& target, std::string_view bytes);
// Replaces `target` with a copy of the file `from`, read piece by piece.
Expected<void> copy_atomically(const std::filesystem::path& from, const std::filesystem::path& target);

// A mkstemp or mkdtemp template: `prefix`, the tag of our temporaries, this
// process's id, "-" and the six "X" the call replaces.
std::string temp_template(std::string_view prefix);

// How long a leftover must have stayed unchanged before it is removed: a
// process of another pid namespace (a container sharing the directory)
// looks gone from here while it still writes.
inline constexpr std::chrono::minutes leftover_quiet_time{10};

// Removes from `dir` what killed runs of this user left there: entries
// named `prefix` (see `temp_template`) or, with `staged` prefixes, the
// temporaries of `StagedFile` for any target, that belong to this user,
// whose process no longer exists and that have not changed for
// `leftover_quiet_time`. A directory goes with everything in it (links in
// it are removed, not followed). Nothing else is touched; failures are
// ignored, as the next run tries again.
void remove_leftovers(const std::filesystem::path& dir, std::string_view prefix);
void remove_staged_leftovers(const std::filesystem::path& dir);

// Whether `name` is a name `temp_template(prefix)` gave, tag included, and
// the process id in it (exposed for tests).
std::optional<long> leftover_pid(std::string_view name, std::string_view prefix);
// Whether `name` is a `StagedFile` temporary's name, and its process id.
std::optional<long> staged_leftover_pid(std::string_view name);

} // namespace orvanite
