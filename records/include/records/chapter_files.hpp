// The chapter .aux files an earlier compile kept in its output directory,
// read back as LaTeX reads them with an output directory: a chapter that
// \includeonly leaves out keeps its numbers and labels. Both one-shot
// compilers stand it after their own outputs, so nothing a compile wrote is
// ever shadowed by what an earlier one kept. Only names `chapter_aux`
// accepts are served, and only from folders that are the output
// directory's own: a link in the way (to a folder, or as the file itself)
// is not followed, and the file is simply not there.
//
//   records::ChapterReadBack kept(outdir, "main");
//   IoStack stack({&own_outputs, &kept, &project, &bundle});
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvanite/io.hpp"

namespace records {

class ChapterReadBack final : public orvanite::IoProvider {
public:
    // The most of a chapter .aux read back.
    static constexpr std::size_t kMax = 2 * 1024 * 1024;

    ChapterReadBack(std::filesystem::path outdir, std::string stem)
        : outdir_(std::move(outdir)), stem_(std::move(stem)) {}
    orvanite::OpenResult<orvanite::InputHandle> input_open_name(std::string_view name,
                                                                orvanite::StatusBackend& status) override;
    orvanite::OpenResult<orvanite::InputWithPath>
    input_open_name_with_abspath(std::string_view name, orvanite::StatusBackend& status) override;
    // The text of a kept chapter .aux, when there is one.
    std::optional<std::string> text(const std::string& name) const;

private:
    // A descriptor of the kept file `name`, or -1.
    int open_kept(std::string_view name) const;

    std::filesystem::path outdir_;
    std::string stem_;
};

} // namespace records
