#pragma once
// Checks a torrent's data on disk against its piece hashes: the full check a
// task runs when it has no trustworthy resume state.
#include <cstdint>
#include <string_view>
#include <vector>

class CDecodeFile;

// One flag per piece: 1 when all of the piece's bytes are on disk under
// `folder` (folder text followed by each file's torrent path) and hash right;
// 0 for a piece that fails or touches a missing or short file. `threads` 0
// picks one per processor, at most 8.
std::vector<uint8_t> check_pieces(const CDecodeFile& torrent, std::wstring_view folder, unsigned threads = 0);
