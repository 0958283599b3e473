#include "engine/data/task_root.h"

#include "engine/data/piece_cache.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/video_buffer.h"

void task_root::Allocating() {
    if (CStaticsMgr* s = Statics()) s->SetStatus(kStatusAllocating);
}

void task_root::Allocated(int64_t total) {
    if (CStaticsMgr* s = Statics()) s->SetTotalSize(total);
}

bool task_root::CacheInMemory() {
    CPieceCache* cache = PieceCache();
    return cache && cache->HasMemory();
}

bool task_root::ReadCachedPiece(uint8_t* buffer, piece_index piece, int32_t begin, int32_t length) {
    CPieceCache* cache = PieceCache();
    return cache && cache->ReadBlock(buffer, piece, begin, length, true);
}

bool task_root::HasPiece(piece_index piece) {
    CStorageWrapper* wrapper = StorageWrapper();
    return wrapper && wrapper->HasPiece(piece.value());
}

void task_root::ReadMissed(int64_t position) {
    CVideoBuffer* video = VideoBuffer();
    if (video && !video->IsBuffering()) video->Arm(position);
}

bool task_root::WriteToDisk(const uint8_t* data, int64_t position, int64_t length) {
    CStorage* storage = Storage();
    return storage && storage->Write(data, position, length);
}
