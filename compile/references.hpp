// The state file: the auxiliary record of the last successful compile with
// the digest of the bundle it was made with, as one JSON object. A later
// compile that finds it valid and matching runs a single TeX pass.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "orvanite/error.hpp"
#include "orvanite/io.hpp"
#include "records/auxiliary.hpp"

namespace velotype {

struct References {
    static constexpr std::size_t kMaxSize = 2 * 1024 * 1024;

    // The saved record, or none when the file is unreadable, too large,
    // malformed, from another bundle or not valid for `input`.
    static std::optional<records::Auxiliary>
    load(const std::filesystem::path& state, const std::filesystem::path& input, const orvanite::DigestData& bundle);
    // Writes the record (through a temporary file and a rename), or removes
    // the state file when the record is not reusable.
    static orvanite::Expected<void> save(const std::filesystem::path& state, const orvanite::DigestData& bundle,
                                         const records::Auxiliary& record);

    // Removes the state file: only a regular file, not a link, that reads
    // as a record (of any bundle); anything else at the path stays.
    static void remove(const std::filesystem::path& state);

    // The JSON text of a record, and its parse (errors name the field).
    static orvanite::Expected<std::string> to_json(const orvanite::DigestData& bundle,
                                                   const records::Auxiliary& record);
    static orvanite::Expected<std::pair<std::string, records::Auxiliary>> from_json(std::string_view text);
};

} // namespace velotype
