#pragma once
// The torrent of one data file, made by the engine's own maker as a host
// would make it, for the benchmarks that run engine tasks.
#include <string>

#include "engine/api/brannock.h"

namespace kavo::bench {

// Writes `torrent` for the file `data` with pieces of `piece` bytes. Its
// tracker is one nobody runs on this machine (no look-up leaves it): peers
// are given by address. False when the maker refused.
inline bool make_engine_torrent(const std::string& data, int32_t piece, const std::string& torrent) {
    const auto wide = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
    BT_MAKE_HANDLE m = BT_Make_Open();
    BT_Make_SetPathW(m, wide(data).c_str());
    BT_Make_SetPieceSize(m, piece);
    BT_Make_SetMainAnnounceUrlW(m, L"http://127.0.0.1:9/announce");
    const bool ok = BT_Make_MakeTorrent(m) && BT_Make_SaveToTorrentFileW(m, wide(torrent).c_str(), nullptr);
    BT_Make_Close(m);
    return ok;
}

}  // namespace kavo::bench
