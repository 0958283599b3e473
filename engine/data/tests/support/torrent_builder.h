#pragma once
// Torrents built in memory from given file contents, without a test
// framework, so fuzz targets can build them too.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/sha1.h"

namespace storage_fixture {

struct data_file {
    std::string path;  // relative, '/' between elements
    std::string bytes;
};

inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A multi-file torrent (or a single-file one for one file named without a
// folder) whose piece hashes match the given contents.
inline std::string make_torrent(const std::vector<data_file>& files, int32_t piece_length, bool single = false) {
    std::string all;
    for (const auto& f : files) all += f.bytes;
    std::string pieces;
    for (size_t at = 0; at < all.size(); at += static_cast<size_t>(piece_length)) {
        const size_t n = std::min(all.size() - at, static_cast<size_t>(piece_length));
        const auto h = sha1_of({reinterpret_cast<const uint8_t*>(all.data()) + at, n});
        pieces.append(reinterpret_cast<const char*>(h.data()), 20);
    }
    std::string info = "d";
    if (single) {
        info += "6:lengthi" + std::to_string(files.at(0).bytes.size()) + "e4:name" + bstr(files[0].path);
    } else {
        info += "5:filesl";
        for (const auto& f : files) {
            info += "d6:lengthi" + std::to_string(f.bytes.size()) + "e4:pathl";
            size_t start = 0;
            while (true) {
                const size_t slash = f.path.find('/', start);
                info += bstr(f.path.substr(start, slash - start));
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            info += "ee";
        }
        info += "e4:name" + bstr("set");
    }
    info += "12:piece lengthi" + std::to_string(piece_length) + "e6:pieces" + bstr(pieces) + "e";
    return "d8:announce" + bstr("http://tracker.invalid/announce") + "4:info" + info + "e";
}

}  // namespace storage_fixture
