// Writes the output files under temporary names, then renames them all.
#include "publish.hpp"

#include "orvanite/staged_file.hpp"

namespace velotype {

namespace fs = std::filesystem;
using orvanite::Expected;

Expected<void> publish(const fs::path& outdir, const std::vector<OutputFile>& files) {
    // Temporaries of earlier runs that were killed while they wrote.
    orvanite::remove_staged_leftovers(outdir);
    std::vector<orvanite::StagedFile> staged;
    for (const auto& f : files) {
        auto s = orvanite::StagedFile::create(outdir / f.name);
        if (!s) return std::move(s).error();
        if (auto r = s->write(f.bytes); !r) return r;
        staged.push_back(std::move(*s));
    }
    for (auto& s : staged)
        if (auto r = s.place(); !r) return r;
    return {};
}

} // namespace velotype
