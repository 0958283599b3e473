// Torrent files and tracker replies arrive from anywhere: the reader must
// refuse or accept every input without fault, and what it accepts must hold
// together (piece table covers the data, paths stay inside the folder).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/data/decode_file.h"
#include "foundation/bencode.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    CDecodeFile t;
    // An accepted buffer must have no error text and a piece size in (0, kMaxPieceLength].
    if (t.OpenBuffer(text)) {
        check(t.GetError().empty());
        check(t.GetPieceSize() > 0 && t.GetPieceSize() <= kMaxPieceLength);
        const int64_t pl = t.GetPieceSize();
        // The piece count is the file size divided by the piece size, rounded up: size 10 with
        // pieces of 4 gives 2 + 1 = 3.
        check(t.GetPieceCount() == t.GetFileSize() / pl + (t.GetFileSize() % pl != 0));
        int64_t sum = 0;
        for (int i = 0; i < t.GetPieceCount(); ++i) {
            check(t.GetPieceHash(i) != nullptr);
            sum += t.GetPieceLength(i);
        }
        // The piece lengths must add up to the file size exactly, so only the last piece may be
        // short.
        check(sum == t.GetFileSize());
        check(t.GetHexInfoHash().size() == 40);
        std::vector<BT_FILE_ITEM_W> items(static_cast<size_t>(t.GetFilesCount()));
        check(t.GetFilesW(items) == t.GetFilesCount());
        for (const CFileInfo& f : t.Files()) {
            check(f.length >= 0);
            size_t start = 0;
            while (true) {
                // A single-file torrent's path is checked as one element. Otherwise it is split at
                // each '/', and substr clamps the npos length of the last element.
                const size_t end = t.IsFile() ? std::wstring::npos : f.path.find(L'/', start);
                check(torrent_path_element_error(std::wstring_view(f.path).substr(start, end - start)).empty());
                if (end == std::wstring::npos) break;
                start = end + 1;
            }
        }
        // The loop includes tier -1 and one tier past the count, so out-of-range tiers are probed
        // too.
        for (int tier = -1; tier <= t.GetAnnouncesGroupCount(); ++tier) {
            std::vector<std::wstring> urls;
            t.GetAnnounces(tier, urls);
            check(static_cast<int>(urls.size()) <= t.GetAnnounceSize(tier));
        }
    } else {
        check(!t.GetError().empty() && t.GetFilesCount() == 0 && t.GetPieceCount() == 0);
    }

    // check_peers also gets a null reply when the bytes do not decode, and it runs once for each
    // value of its last flag.
    const auto reply = bencode_decode(text);
    check_peers(reply.get(), nullptr, false);
    check_peers(reply.get(), nullptr, true);
    return 0;
}
