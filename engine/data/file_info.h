#pragma once
// One file of a torrent, and the rules a path from a torrent must obey before
// it may name anything on disk.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class CFileInfo {
public:
    CFileInfo() = default;
    CFileInfo(const CFileInfo&) = default;
    CFileInfo& operator=(const CFileInfo&) = default;
    virtual ~CFileInfo() = default;

    // Relative to the torrent's top folder ('/' between elements) for a
    // multi-file torrent; the file name for a single-file one.
    std::wstring path;
    int64_t length = 0;
    std::array<uint8_t, 20> hash{};  // zero unless the torrent has file hashes
    // Halves of the file's last-write time, as stored in "HTime"/"LTime";
    // zero unless the torrent has file times.
    uint32_t htime = 0;
    uint32_t ltime = 0;
};

// Why one element of a torrent path may not be used on disk, or empty when
// it may: empty, "." and "..", a drive prefix ("C:"), separators or control
// characters inside the element. Joined, such elements always stay inside
// the download folder.
std::string torrent_path_element_error(std::wstring_view element);
