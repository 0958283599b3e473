#pragma once
// File names a user may have: in Chinese, Japanese, with an emoji, and with
// bytes that are not UTF-8 (a Latin-1 name, a GBK name), as the file system
// holds them and as a list shows them.
#include <string>

namespace kavo_test {

struct file_name_case {
    const char* what;
    std::string bytes;   // the name on disk
    std::wstring shown;  // what a list shows: U+FFFD for each byte that is not text
};

inline const file_name_case kFileNames[] = {
    {"chinese", "\xE7\x94\xB5\xE5\xBD\xB1.mp4", L"电影.mp4"},
    {"japanese", "\xE6\x98\xA0\xE7\x94\xBB\xE3\x81\xAE.mkv", L"映画の.mkv"},
    {"emoji", "\xF0\x9F\x8E\xAC film.mp4", L"\U0001F3AC film.mp4"},
    {"latin1_bytes", "caf\xE9.mp4", L"caf\uFFFD.mp4"},
    {"gbk_bytes", "\xD6\xD0\xCE\xC4.avi", L"\uFFFD\uFFFD\uFFFD\uFFFD.avi"},
};

}  // namespace kavo_test
