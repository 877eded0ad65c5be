// Writes the output files under temporary names, then renames them all.
#include "publish.hpp"

#include <map>
#include <optional>

#include "orvanite/staged_file.hpp"

namespace velotype {

namespace fs = std::filesystem;
using orvanite::Expected;

Expected<std::vector<std::string>> publish(const fs::path& outdir, const std::vector<OutputFile>& files) {
    // Temporaries of earlier runs that were killed while they wrote.
    orvanite::remove_staged_leftovers(outdir);
    std::vector<std::string> not_kept;
    // Each folder once: held open, or why it cannot be used.
    struct Folder {
        std::optional<orvanite::OwnFolder> open;
        std::string why;
    };
    std::map<std::string, Folder> folders;
    std::vector<orvanite::StagedFile> staged;
    for (const auto& f : files) {
        const std::string folder_name = fs::path(f.name).parent_path().generic_string();
        auto [at, fresh] = folders.try_emplace(folder_name);
        if (fresh) {
            auto folder = orvanite::OwnFolder::open(outdir, folder_name);
            if (folder) at->second.open.emplace(std::move(*folder));
            // The output directory itself must do; a folder in it that
            // cannot be used costs only the files meant for it.
            else if (folder_name.empty()) return std::move(folder).error();
            else at->second.why = folder.error().full_message();
        }
        if (!at->second.open) {
            // (Appended piece by piece: gcc takes a literal joined to a
            // temporary string for an overlapping copy.)
            std::string warning = "`";
            warning += (outdir / f.name).string();
            warning += "` is not kept: ";
            warning += at->second.why;
            not_kept.push_back(std::move(warning));
            continue;
        }
        auto s = orvanite::StagedFile::create(*at->second.open, fs::path(f.name).filename().string());
        if (!s) return std::move(s).error();
        if (auto r = s->write(f.bytes); !r) return std::move(r).error();
        staged.push_back(std::move(*s));
    }
    for (auto& s : staged)
        if (auto r = s.place(); !r) return std::move(r).error();
    return not_kept;
}

} // namespace velotype
