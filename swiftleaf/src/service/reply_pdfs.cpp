// Which compile-reply PDFs are superseded, and their removal by identity,
// through the folder they were written in.
#include "swiftleaf/service/reply_pdfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "orvanite/staged_file.hpp"

namespace swiftleaf::serve {

namespace fs = std::filesystem;

WrittenPdf written_pdf(const std::string& name, const struct stat& folder, const struct stat& st) {
    return WrittenPdf{name,           st.st_dev,        st.st_ino,       st.st_size,
                      st.st_mtim.tv_sec, st.st_mtim.tv_nsec, folder.st_dev, folder.st_ino};
}

namespace {

// The folder `name` lies in, held, and what it is.
std::optional<std::pair<orvanite::OwnFolder, struct stat>> folder_of(const std::string& name) {
    if (name.empty()) return std::nullopt;
    auto folder = orvanite::OwnFolder::open(fs::path(name).parent_path(), "", orvanite::OwnFolder::Make::Nothing);
    struct stat st;
    if (!folder || ::fstat(folder->fd(), &st) != 0) return std::nullopt;
    return std::make_pair(std::move(*folder), st);
}

} // namespace

std::optional<WrittenPdf> written_pdf(const std::string& name) {
    auto folder = folder_of(name);
    struct stat st;
    if (!folder || ::fstatat(folder->first.fd(), fs::path(name).filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return written_pdf(name, folder->second, st);
}

void remove_written(const WrittenPdf& pdf) {
    // Looked at through the folder the server wrote in, right before the
    // file goes: a file put there since (the author's, or a link) has
    // another identity, or another size if the same file was written over,
    // and stays.
    auto folder = folder_of(pdf.name);
    if (!folder || folder->second.st_dev != pdf.folder_dev || folder->second.st_ino != pdf.folder_ino) return;
    (void)folder->first.remove_own(fs::path(pdf.name).filename().string(), [&](int, const struct stat& st) {
        return written_pdf(pdf.name, folder->second, st) == pdf;
    });
}

std::vector<WrittenPdf> ReplyPdfs::named(const WrittenPdf& pdf, std::size_t pages) {
    std::vector<WrittenPdf> replaced;
    std::erase_if(kept_, [&](const auto& k) {
        if (k.first.name == pdf.name) return true;
        if (k.second > pages) return false;
        replaced.push_back(k.first);
        return true;
    });
    kept_.emplace_back(pdf, pages);
    return replaced;
}

std::vector<WrittenPdf> ReplyPdfs::take_all() {
    std::vector<WrittenPdf> all;
    for (auto& k : kept_) all.push_back(std::move(k.first));
    kept_.clear();
    return all;
}

} // namespace swiftleaf::serve
