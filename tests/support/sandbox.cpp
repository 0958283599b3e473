/*
 * The constructor makes a uniquely named folder and, when it owns the registry, saves and replaces
 * KAVO_REGISTRY_ROOT. The destructor restores that variable before removing the folder.
 * `write_file` and `read_file` are plain whole-file helpers.
 */
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kavo_test {

sandbox::sandbox(std::string_view tag, registry reg) : owns_registry_(reg == registry::own) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kavo-" + std::string(tag) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        // Every later step would touch somewhere it should not: stop here.
        ADD_FAILURE() << "cannot make a sandbox folder from " << pattern;
        std::abort();
    }
    path_ = pattern;
    if (!owns_registry_) return;
    // When the variable was unset this stays empty, and the destructor then unsets it rather than
    // leaving the sandbox path behind.
    if (const char* old = std::getenv("KAVO_REGISTRY_ROOT")) previous_registry_root_ = old;
    ::setenv("KAVO_REGISTRY_ROOT", registry_root().c_str(), 1);
}

sandbox::~sandbox() {
    if (owns_registry_) {
        if (previous_registry_root_)
            ::setenv("KAVO_REGISTRY_ROOT", previous_registry_root_->c_str(), 1);
        else
            ::unsetenv("KAVO_REGISTRY_ROOT");
    }
    std::error_code ec;
    // The error_code form never throws, so a failed removal cannot escape the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::wstring sandbox::wide(std::string_view name) const {
    // The bytes are widened one by one, so "a.txt" becomes L"<folder>/a.txt".
    const std::string p = name.empty() ? dir() : (path_ / name).string();
    return std::wstring(p.begin(), p.end());
}

bool write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    // An error here is ignored; the open below then fails and the result is false.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // When the file cannot be opened, nothing is inserted and the result is empty.
    s << in.rdbuf();
    return s.str();
}

}  // namespace kavo_test
