// Which compile-reply PDFs are superseded.
#include "swiftleaf/reply_pdfs.hpp"

#include <algorithm>

namespace swiftleaf::serve {

std::vector<std::string> ReplyPdfs::named(const std::string& name, std::size_t pages) {
    std::vector<std::string> replaced;
    std::erase_if(kept_, [&](const auto& k) {
        if (k.first == name) return true;
        if (k.second > pages) return false;
        replaced.push_back(k.first);
        return true;
    });
    kept_.emplace_back(name, pages);
    return replaced;
}

std::vector<std::string> ReplyPdfs::take_all() {
    std::vector<std::string> all;
    for (auto& k : kept_) all.push_back(std::move(k.first));
    kept_.clear();
    return all;
}

} // namespace swiftleaf::serve
