// Writes the output files under temporary names, then renames them all.
#include "publish.hpp"

#include "orvanite/staged_file.hpp"

namespace velotype {

namespace fs = std::filesystem;
using orvanite::Expected;

Expected<std::vector<std::string>> publish(const fs::path& outdir, const std::vector<OutputFile>& files) {
    // Temporaries of earlier runs that were killed while they wrote.
    orvanite::remove_staged_leftovers(outdir);
    std::vector<std::string> not_kept;
    orvanite::OutputFolders folders(outdir);
    std::vector<orvanite::StagedFile> staged;
    for (const auto& f : files) {
        auto delivery = folders.stage(f.name);
        if (!delivery) return std::move(delivery).error();
        if (!delivery->file) {
            not_kept.push_back(std::move(delivery->not_kept));
            continue;
        }
        if (auto r = delivery->file->write(f.bytes); !r) return std::move(r).error();
        staged.push_back(std::move(*delivery->file));
    }
    for (auto& s : staged)
        if (auto r = s.place(); !r) return std::move(r).error();
    return not_kept;
}

} // namespace velotype
