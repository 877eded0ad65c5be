// The bundle's OpenType and TrueType fonts made findable by family, full
// and PostScript name: a folder of links to them, one per digest, and
// fontconfig's cache of that folder, made when the digest is new so that
// no compile scans the fonts. Engine runs of this process, and those of
// velotype-compile and swiftleaf's children, name the folder to the font
// lookup; the fonts themselves are still read from the bundle by name.
#include "cache.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "orvanite/app_dirs.hpp"
#include "orvanite/host_env.hpp"
#include "orvanite/staged_file.hpp"
#include "orvanite/xetex_layout.h"

namespace orvanite {

namespace fs = std::filesystem;

namespace {

// Whether a bundle file is an OpenType or TrueType font, by its name.
bool is_font_file_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string suffix;
    for (char c : name.substr(dot + 1)) suffix += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return suffix == "otf" || suffix == "ttf" || suffix == "ttc";
}

} // namespace

void OrvaniteCache::prepare_fonts() const {
    const fs::path& dir = bundle_.fonts_dir;
    std::error_code ec;
    // A read-only cache without the folder leaves the lookups to the
    // system's fonts; a font named by file is found as ever.
    if (!fs::is_directory(dir / "files", ec) && app_dirs::may_write_into(dir.parent_path())) {
        // The index names every support file; it was just checked or made.
        auto index = app_dirs::read_cache_file(bundle_.index_file(), std::size_t{1} << 30);
        if (!index) return;
        const fs::path parent = dir.parent_path();
        remove_leftovers(parent, "fonts-");
        std::string made = (parent / temp_template("fonts-")).string();
        if (!::mkdtemp(made.data())) return;
        const fs::path work = made;
        const fs::path source = fs::absolute(source_, ec);
        // Writable by the user alone whatever the umask, as the whole cache.
        const mode_t mask = file_creation_mask();
        (void)::chmod(work.c_str(), 0755 & ~mask);
        for (const char* sub : {"files", "cache"}) (void)::mkdir((work / sub).c_str(), 0755 & ~mask);
        for (std::string_view rest = *index; !rest.empty();) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            const std::string_view name = line.substr(0, line.find(' '));
            if (is_font_file_name(name)) fs::create_symlink(source / name, work / "files" / name, ec);
        }
        // Another run may have made the folder meanwhile; its copy serves.
        fs::rename(work, dir, ec);
        if (ec) {
            fs::remove_all(work, ec);
        } else {
            (void)ovxl_make_data_font_cache(dir.c_str());
            for (const auto& e : fs::directory_iterator(dir / "cache", ec))
                (void)::chmod(e.path().c_str(), 0644 & ~mask);
        }
    }
    ovxl_set_data_fonts(dir.c_str());
}

} // namespace orvanite
