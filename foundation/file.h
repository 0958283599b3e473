#pragma once
// Files, paths and directories. Paths are wide text with '/' separators;
// the file system sees their UTF-8 form.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// An open C stream and the size it had when opened. Users read and write
// through `fp` directly.
class mini_file {
public:
    mini_file() = default;
    virtual ~mini_file() { Close(); }
    mini_file(const mini_file&) = delete;
    mini_file& operator=(const mini_file&) = delete;

    // 0 when opened (size measured), -1 otherwise (nothing left open).
    [[nodiscard]] int Open(std::wstring_view path, std::wstring_view mode);
    // Offset from the start; returns it, or -1.
    int64_t Seek(int64_t offset);
    void Close();

    FILE* stream() const { return fp; }
    int64_t Size() const { return size; }

    FILE* fp = nullptr;
    int64_t size = 0;
};

FILE* open_file(std::wstring_view path, std::wstring_view mode);
int64_t get_file_size(std::wstring_view path);                           // -1 when unreadable
[[nodiscard]] bool set_file_size(std::wstring_view path, int64_t size);  // existing file only
[[nodiscard]] bool make_sparse_file(std::wstring_view path, int64_t size);
[[nodiscard]] bool create_empty_file(std::wstring_view path);
int remove_file(std::wstring_view path);  // 0 or -1

// Full path of the process's executable; empty when unknown.
std::wstring get_module_path();
// Full path of the executable or shared library that contains `address`
// (a library finds its own folder with it); empty when unknown.
std::wstring get_library_path(const void* address);

std::wstring path_dir(std::wstring_view path);        // "/a/b/" of "/a/b/f.txt"
std::wstring path_file_name(std::wstring_view path);  // "f.txt"
std::wstring path_ext(std::wstring_view path);        // ".txt", or empty
bool file_exists(std::wstring_view path);             // false for directories
bool is_directory(std::wstring_view path);
[[nodiscard]] bool create_directories(std::wstring_view path);  // every missing level
std::wstring normalize_dir(std::wstring_view path);             // trimmed, ends in '/'
