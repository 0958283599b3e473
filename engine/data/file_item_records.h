#pragma once
// Records of the file-list exports, shared by the torrent reader and the
// exported interface. Packed, little-endian. Paths hold at most 511 units
// and a NUL. LTime is the low and HTime the high half of the file's
// last-write time (100 ns steps since 1601), so the eight bytes from LTime
// on read as that 64-bit time.
#include <stdint.h>
#include <wchar.h>

#pragma pack(push, 1)
struct BT_FILE_ITEM_A {
    char path[512];
    int64_t length;
    uint32_t LTime;
    uint32_t HTime;
    uint8_t sha1[20];
};
struct BT_FILE_ITEM_W {
    wchar_t path[512];
    int64_t length;
    uint32_t LTime;
    uint32_t HTime;
    uint8_t sha1[20];
};
#pragma pack(pop)
