/*
 * Random content split over two files, with a torrent of it in 32 KiB pieces, for the peer tests.
 */
#pragma once
// A small multi-file torrent and its bytes, shared by the peer tests.
#include <string>
#include <vector>

#include "support/storage_fixture.h"
#include "support/torrent_tools.h"

namespace peer_test {

struct content {
    static constexpr int32_t kPieceLength = 32768;
    std::string bytes;
    std::vector<storage_fixture::data_file> files;
    std::string torrent;

    explicit content(size_t size = 10 * 32768 - 1000, unsigned seed = 7) {
        bytes = torrent_tools::random_bytes(size, seed);
        // At the default 326680 bytes, a.bin ends inside piece 3 and the tenth, last piece is
        // short.
        const size_t first = std::min<size_t>(100000, size / 2);
        files = {{"a.bin", bytes.substr(0, first)}, {"b/c.bin", bytes.substr(first)}};
        torrent = storage_fixture::make_torrent(files, kPieceLength);
    }
    int32_t pieces() const { return static_cast<int32_t>((bytes.size() + kPieceLength - 1) / kPieceLength); }
};

}  // namespace peer_test
