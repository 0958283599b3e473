// kavo_maketorrent: makes a torrent of one file with the engine's maker
// (the BT_Make_* exports) and prints its info hash (40 lower-case hex
// digits) on standard output.
//
//   kavo_maketorrent FILE OUT.torrent [--announce URL]... [--piece-size BYTES]
//
// The first --announce is the main tracker, every one is also put in the
// announce list. Exit status 0 on success, 1 when the torrent could not be
// made or saved, 2 for a wrong command line.
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/api/brannock.h"
#include "platform/fs/fs.h"

namespace {

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "kavo_maketorrent: %s\nusage: kavo_maketorrent FILE OUT.torrent [--announce URL]... "
                 "[--piece-size BYTES]\n",
                 why.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> plain, announces;
    long piece = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") return usage("makes a torrent of FILE"), 0;
        if (a == "--announce" || a == "--piece-size") {
            if (i + 1 >= argc) return usage(a + " needs a value");
            const std::string v = argv[++i];
            if (a == "--announce") {
                announces.push_back(v);
            } else {
                char* end = nullptr;
                piece = std::strtol(v.c_str(), &end, 10);
                // Powers of two from 16 KiB to 16 MiB, as peers expect.
                if (*end || piece < 16384 || piece > (16 << 20) || (piece & (piece - 1)) != 0)
                    return usage("--piece-size must be a power of two from 16384 to 16777216, not " + v);
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage("unknown option " + a);
        } else {
            plain.push_back(a);
        }
    }
    if (plain.size() != 2) return usage("FILE and OUT.torrent are needed");
    struct stat st {};
    if (::stat(plain[0].c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return std::fprintf(stderr, "kavo_maketorrent: %s is not a non-empty file\n", plain[0].c_str()), 1;

    BT_MAKE_HANDLE m = BT_Make_Open();
    // The paths go in as the file system's bytes, whatever language they
    // are in and whether or not they are UTF-8.
    BT_Make_SetPathW(m, kavo::platform::from_fs_name(plain[0]).c_str());
    if (piece > 0) BT_Make_SetPieceSize(m, static_cast<int32_t>(piece));
    if (!announces.empty()) {
        BT_Make_SetMainAnnounceUrlA(m, announces.front().c_str());
        std::vector<const char*> urls;
        urls.reserve(announces.size());
        for (const auto& u : announces) urls.push_back(u.c_str());
        BT_Make_AddAnnounceListA(m, urls.data(), static_cast<int32_t>(urls.size()));
    }
    bool ok = BT_Make_MakeTorrent(m) &&
              BT_Make_SaveToTorrentFileW(m, kavo::platform::from_fs_name(plain[1]).c_str(), nullptr);
    char hash[41] = {};
    if (ok) BT_Make_GetHexInfoHashA(m, hash, 40);
    BT_Make_Close(m);
    std::string h(hash, 40);
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!ok || h.find('\0') != std::string::npos) {
        std::fprintf(stderr, "kavo_maketorrent: cannot make a torrent of %s into %s\n", plain[0].c_str(),
                     plain[1].c_str());
        return 1;
    }
    std::printf("%s\n", h.c_str());
    return 0;
}
