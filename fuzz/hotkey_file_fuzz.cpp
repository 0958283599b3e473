// HotKey.dat bytes of any shape: loading must not fail; a file without a
// table is made afresh with the defaults; a well-formed file's entries
// survive Save and a second load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "ui_toolkit/hot_key.h"

namespace {

const std::string& work_dir() {
    // Kept to the very end: the exit handler that removes it still reads it.
    static const std::string& dir = *new std::string([] {
        // Memory-backed when there is such a folder: every save syncs.
        const char* base = std::getenv("TMPDIR");
        std::string root = ::access("/dev/shm", W_OK) == 0    ? "/dev/shm"
                           : base != nullptr && *base != '\0' ? base
                                                              : "/tmp";
        std::string pattern = root + "/kavo-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(work_dir(), ec);
        });
        return pattern;
    }());
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file = work_dir() + "/HotKey.dat";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::wstring path(file.begin(), file.end());
    std::string bytes(reinterpret_cast<const char*>(data), size);
    CXmlDocument plain;
    const bool well_formed = plain.LoadText(CXmlDocument::FromUtf8(bytes));

    CHotKey keys(0, path, CHotKey::at_path);
    if (keys.Entries().size() > size + CHotKey::Defaults().size()) std::abort();
    (void)keys.GetActionByKey(kHotKeyCtrl, 83);
    (void)keys.GetKeyText(L"paly_label");
    if (!well_formed) return 0;

    auto before = keys.Entries();
    keys.SetKey(L"stop_label", L" ctrl + x ", 88);
    for (auto& n : before) {
        if (n.id == L"stop_label") n = {n.id, n.label_text, L"CTRL + X", kHotKeyCtrl, 88};
    }
    if (!keys.Save()) std::abort();
    CHotKey again(0, path, CHotKey::at_path);
    if (again.Entries() != before) std::abort();
    return 0;
}
