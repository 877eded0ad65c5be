// The PDFs the compile replies of `swiftleaf serve` named. An editor reads
// each reply's PDF when the reply comes and keeps showing the pages it
// holds until a newer PDF holds them: a PDF is removed once a newer reply
// names one with at least as many pages (every page it held is in that
// one), and the rest when the server ends. Owned by the server's main
// thread.
//
// A PDF is known by the file the server wrote, not only by its name: the
// name sits in the author's folder, where the author's own file may have
// taken its place since (replaced, renamed into place). Only the file the
// server wrote is removed, and only while the name still names it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace swiftleaf::serve {

// Which file a name named when the server wrote it: device and inode (of
// the entry itself, a link being a file of its own), size and the time it
// was last written (a freed inode is soon given to a new file, which may
// have the same size; renaming the server's file into place keeps its time),
// and the folder it was written in (the author may have put another folder,
// or a link to one, at the folder's name since).
struct WrittenPdf {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_sec = 0;
    long mtime_nsec = 0;
    dev_t folder_dev = 0;
    ino_t folder_ino = 0;
    bool operator==(const WrittenPdf&) const = default;
};

// The identity of the file `st` describes, under `name`, in the folder
// `folder` describes.
WrittenPdf written_pdf(const std::string& name, const struct stat& folder, const struct stat& st);
// The file `name` names now (not following a link), when there is one.
std::optional<WrittenPdf> written_pdf(const std::string& name);
// Removes `pdf.name` when it still names the file written, in the folder
// it was written in; anything else there (or nothing) is left as it is.
void remove_written(const WrittenPdf& pdf);

class ReplyPdfs {
public:
    // A reply named the PDF `pdf` of `pages` pages: the PDFs it replaces,
    // which no reply needs any more. A name written again is the new PDF.
    std::vector<WrittenPdf> named(const WrittenPdf& pdf, std::size_t pages);
    // Every PDF still kept, forgotten here (for the end, or when another
    // document's replies begin).
    std::vector<WrittenPdf> take_all();

private:
    // Oldest first; each holds more pages than every newer one.
    std::vector<std::pair<WrittenPdf, std::size_t>> kept_;
};

} // namespace swiftleaf::serve
