#pragma once
// A private copy of an install for one test or benchmark run. Programs and
// libraries (the bulk: an ASan install is over 150 MB) become hard links
// where the file system allows, else copies; every other file is copied,
// so a run that rewrites its settings or skins never touches the install.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace install_copy {

// Whether a file of the install is one that is only ever read and run.
inline bool shareable(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::perms p = fs::status(file, ec).permissions();
    const std::string name = file.filename().string();
    return !ec && ((p & fs::perms::owner_exec) != fs::perms::none || name.find(".so") != std::string::npos);
}

// Copies `from` (a file or a folder, recursively) to `to`. False when a
// file could neither be linked nor copied.
inline bool link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(from, ec)) {
        fs::create_directories(to, ec);
        if (ec) return false;
        for (const auto& e : fs::directory_iterator(from, ec))
            if (!link_or_copy(e.path(), to / e.path().filename())) return false;
        return !ec;
    }
    if (!fs::is_regular_file(from, ec)) return true;  // sockets, links to nothing: not part of it
    if (shareable(from) && ::link(from.c_str(), to.c_str()) == 0) return true;
    return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// The entries of the install folder `from` that `wanted` accepts (by file
// name), each as link_or_copy makes it inside `to`.
inline bool link_or_copy_install(const std::filesystem::path& from, const std::filesystem::path& to,
                                 const std::function<bool(const std::string&)>& wanted) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(to, ec);
    for (const auto& e : fs::directory_iterator(from, ec)) {
        const std::string name = e.path().filename().string();
        if (wanted(name) && !link_or_copy(e.path(), to / name)) return false;
    }
    return !ec;
}

}  // namespace install_copy
