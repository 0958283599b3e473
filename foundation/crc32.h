#pragma once
// Task id of a torrent: reflected CRC-32 (polynomial 0xEDB88320) over the
// 20 bytes of the info hash, register starting at 0 and no final
// inversion. Peers must agree on it, so it is not the usual CRC-32.
#include <cstdint>

uint32_t crc32_of_hash(const uint8_t* hash20);
