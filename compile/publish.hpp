// Putting a finished compile's files into the output directory. Every file
// is first written in full under a temporary name beside its target; only
// when all of them are written are they renamed into place. A compile that
// cannot write its PDF (a full disk, a file size limit) therefore leaves the
// directory as it was: no partial PDF in place of the previous one, and no
// .aux or .toc of a compile whose PDF is missing. A file in a folder of the
// output directory (a chapter's .aux, `chap/one.aux`) goes there only
// through a folder that is the output directory's own: where a link or a
// plain file stands in the way, that file is not kept, and the compile
// says so.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvanite/error.hpp"

namespace velotype {

struct OutputFile {
    std::string name; // relative to the output directory
    std::string_view bytes;
};

// The warnings for the files in folders that were not kept.
orvanite::Expected<std::vector<std::string>> publish(const std::filesystem::path& outdir,
                                                     const std::vector<OutputFile>& files);

} // namespace velotype
