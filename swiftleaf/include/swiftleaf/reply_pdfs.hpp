// The PDFs the compile replies of `swiftleaf serve` named. An editor reads
// each reply's PDF when the reply comes and keeps showing the pages it
// holds until a newer PDF holds them: a PDF is removed once a newer reply
// names one with at least as many pages (every page it held is in that
// one), and the rest when the server ends. Owned by the server's main
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace swiftleaf::serve {

class ReplyPdfs {
public:
    // A reply named the PDF `name` of `pages` pages: the PDFs it replaces,
    // which no reply needs any more. A name written again is the new PDF.
    std::vector<std::string> named(const std::string& name, std::size_t pages);
    // Every PDF still kept, forgotten here (for the end, or when another
    // document's replies begin).
    std::vector<std::string> take_all();

private:
    // Oldest first; each holds more pages than every newer one.
    std::vector<std::pair<std::string, std::size_t>> kept_;
};

} // namespace swiftleaf::serve
