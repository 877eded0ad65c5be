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
        // A chapter's .aux goes under its folder, as LaTeX writes it.
        if (fs::path(f.name).has_parent_path()) {
            std::error_code ec;
            fs::create_directories(outdir / fs::path(f.name).parent_path(), ec);
            if (ec) return orvanite::Error::from_errno(ec.value()).context("cannot create the folder of `" + f.name + "`");
        }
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
