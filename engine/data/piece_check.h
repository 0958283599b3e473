#pragma once
// Checks a torrent's data on disk against its piece hashes: the full check a
// task runs when it has no trustworthy resume state.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class CDecodeFile;

// One flag per piece: 1 when all of the piece's bytes are on disk under
// `folder` (folder text followed by each file's torrent path) and hash right;
// 0 for a piece that fails or touches a missing or short file. `threads` 0
// picks one per processor, at most 8.
std::vector<uint8_t> check_pieces(const CDecodeFile& torrent, std::wstring_view folder, unsigned threads = 0);

// The same over files named by the caller: `names` holds the file-system
// name of each file of non-zero length, in torrent order (a task's storage
// may keep unfinished files under another name). `progress`, when given,
// is called on the calling thread with the number of pieces checked so
// far, at least once at the end; answering false stops the check early
// (pieces not reached count as failed).
std::vector<uint8_t> check_pieces(const CDecodeFile& torrent, const std::vector<std::string>& names, unsigned threads,
                                  const std::function<bool(int32_t checked)>& progress);
