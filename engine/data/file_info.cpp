/*
 * Checks one torrent path element and returns the first rule it breaks, or empty.
 */
#include "engine/data/file_info.h"

std::string torrent_path_element_error(std::wstring_view e) {
    if (e.empty()) return "empty element";
    if (e == L"." || e == L"..") return "relative folder element";
    for (wchar_t c : e) {
        if (c == L'/' || c == L'\\') return "separator inside an element";
        if (c < 0x20 || c == 0x7F) return "control character";
    }
    // Only an ASCII letter followed by a colon counts, so "C:x" is refused but "1:x" passes.
    if (e.size() >= 2 && e[1] == L':' && ((e[0] >= L'A' && e[0] <= L'Z') || (e[0] >= L'a' && e[0] <= L'z')))
        return "drive prefix";
    return {};
}
