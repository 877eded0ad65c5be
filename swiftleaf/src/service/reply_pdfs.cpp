// Which compile-reply PDFs are superseded, and their removal by identity.
#include "swiftleaf/service/reply_pdfs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace swiftleaf::serve {

WrittenPdf written_pdf(const std::string& name, const struct stat& st) {
    return WrittenPdf{name, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::optional<WrittenPdf> written_pdf(const std::string& name) {
    struct stat st;
    if (name.empty() || ::lstat(name.c_str(), &st) != 0) return std::nullopt;
    return written_pdf(name, st);
}

void remove_written(const WrittenPdf& pdf) {
    // The name is looked at right before it goes: a file put there since
    // (the author's, or a link) has another identity, or another size if
    // the same file was written over, and stays.
    if (written_pdf(pdf.name) == pdf) ::unlink(pdf.name.c_str());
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
