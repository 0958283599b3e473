/*
 * Each call the task's components and peers make through their Mediator and peer interfaces is
 * forwarded to the component that handles it, fetched through the root's hooks on every call
 * rather than held. When a hook returns null the call does nothing and returns a neutral value
 * (false, 0, -1, an empty result or kCameBadIndex), so calls made before the components are built
 * or after teardown stay harmless. The root keeps no state of its own here.
 */
#include "engine/data/task_root.h"

#include "engine/data/decode_file.h"
#include "engine/data/measure.h"
#include "engine/data/piece_cache.h"
#include "engine/data/piece_picker.h"
#include "engine/data/rate_measure.h"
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
    return wrapper && wrapper->HasPiece(piece);
}

void task_root::ReadMissed(int64_t position) {
    CVideoBuffer* video = VideoBuffer();
    // Arms the video buffer at the missed position only when it is not already buffering, so a
    // second miss while buffering does not arm it again.
    if (video && !video->IsBuffering()) video->Arm(position);
}

bool task_root::WriteToDisk(const uint8_t* data, int64_t position, int64_t length) {
    CStorage* storage = Storage();
    return storage && storage->Write(data, position, length);
}

namespace {
// Updates the meter with zero bytes before reading, so the rate read is the one after an update
// with no new data; the float rate is truncated to int32_t, and 0 stands for no meter.
int32_t refreshed_rate(CMeasure* meter) {
    if (!meter) return 0;
    meter->UpdateRate(0);
    return truncate_to_i32(meter->GetRate());
}
}  // namespace

int32_t task_root::UploadRate() { return refreshed_rate(UploadMeter()); }
int32_t task_root::DownloadRate() { return refreshed_rate(DownloadMeter()); }
int32_t task_root::WebSeedRate() { return refreshed_rate(WebSeedMeter()); }

int32_t task_root::SecondsLeft() {
    CRateMeasure* t = TimeLeft();
    // -1 when there is no time-left estimator, so callers can tell it apart from zero seconds
    // left.
    return t ? t->GetTimeLeft() : -1;
}

void task_root::SetStatus(int32_t status) {
    if (CStaticsMgr* s = Statics()) s->SetStatus(status);
}

void task_root::InitPieceStates(int32_t count) {
    if (CStaticsMgr* s = Statics()) s->InitPieceStates(count);
}

void task_root::SetPieceState(int32_t piece, uint8_t state) {
    if (CStaticsMgr* s = Statics()) s->SetPieceState(piece, state);
}

void task_root::SetCheckProgress(float progress) {
    if (CStaticsMgr* s = Statics()) s->SetCheckProgress(progress);
}

void task_root::VideoBlockCameIn(int64_t position, int64_t length) {
    if (CVideoBuffer* v = VideoBuffer()) v->BlockCameIn(position, length);
}

void task_root::AddAmountLeft(int64_t n) {
    if (CRateMeasure* t = TimeLeft()) t->AddAmountLeft(n);
}

void task_root::PickerDebugInfo() {
    if (CPiecePicker* p = Picker()) p->DebugInfo();
}

std::vector<bool> task_root::HaveBits() {
    CStorageWrapper* w = StorageWrapper();
    return w ? w->HaveBits() : std::vector<bool>{};
}

bool task_root::WantsBlocks(piece_index piece) {
    CStorageWrapper* w = StorageWrapper();
    // Do_I_have_requests takes a plain int32_t, so the index leaves its strong type here.
    return w && w->Do_I_have_requests(piece.value());
}

bool task_root::NewRequest(piece_index piece, int32_t& begin, int32_t& length) {
    CStorageWrapper* w = StorageWrapper();
    return w && w->NewRequest(piece, begin, length);
}

void task_root::RequestLost(piece_index piece, int32_t begin, int32_t length) {
    // The wrapper takes begin before the piece, unlike this interface; the arguments are reordered
    // for it.
    if (CStorageWrapper* w = StorageWrapper()) w->RequestLost(begin, piece, length);
}

bool task_root::AllRequested() {
    CStorageWrapper* w = StorageWrapper();
    // True only with a wrapper; a block count at or below zero counts as all requested.
    return w && w->BlocksNotRequested() <= 0;
}

int32_t task_root::BlockCameIn(piece_index piece, const uint8_t* data, int32_t begin, int32_t length) {
    CStorageWrapper* w = StorageWrapper();
    // Without a wrapper the block is reported as kCameBadIndex, as if its index were out of range.
    return w ? w->Piece_Came_In(piece, data, begin, length) : CStorageWrapper::kCameBadIndex;
}

void task_root::Downloaded(int32_t n) {
    // The same byte count goes to the download meter and the time-left estimator, each only if
    // present.
    if (CMeasure* m = DownloadMeter()) m->UpdateRate(n);
    if (CRateMeasure* t = TimeLeft()) t->DataCameIn(n);
}

bool task_root::ReadBlock(piece_index piece, int32_t begin, uint8_t* out, int32_t length) {
    CStorageWrapper* w = StorageWrapper();
    return w && w->GetPiece(piece, begin, out, length);
}

bool task_root::FailedBytes(piece_index piece, int32_t begin, int32_t length, uint8_t* out) {
    CStorageWrapper* w = StorageWrapper();
    return w && w->FailedBytes(piece.value(), begin, length, out);
}

void task_root::BuildPickOrder(std::vector<piece_index>& out) {
    if (CPiecePicker* p = Picker()) p->BuildPickOrder(out);
}

void task_root::GotHave(piece_index piece) {
    if (CPiecePicker* p = Picker()) p->GotHave(piece);
}

void task_root::LostHave(piece_index piece) {
    if (CPiecePicker* p = Picker()) p->LostHave(piece);
}

void task_root::PieceStarted(piece_index piece) {
    // A started piece leaves the picker through its Remove call.
    if (CPiecePicker* p = Picker()) p->Remove(piece);
}

void task_root::PiecePassed(piece_index piece) {
    if (CPiecePicker* p = Picker()) p->Complete(piece);
}

bool task_root::MapRange(int64_t position, int64_t length, std::vector<file_range>& out) {
    CStorage* storage = Storage();
    if (storage) return storage->MapRange(position, length, out);
    // Cleared so a caller never reads stale ranges left from an earlier call when there is no
    // storage.
    out.clear();
    return false;
}

std::wstring task_root::FirstFilePath() {
    const CDecodeFile* t = Torrent();
    // Empty when there is no torrent or it lists no files.
    return t && !t->Files().empty() ? t->Files().front().path : std::wstring{};
}

// Any direction other than down maps to the upload meter.
CMeasure* task_root::Meter(transfer way) { return way == transfer::down ? DownloadMeter() : UploadMeter(); }

bool task_root::Count(transfer way, int64_t n) {
    CMeasure* m = Meter(way);
    if (m) m->UpdateRate(n);
    // Tells the caller whether a meter took the bytes.
    return m != nullptr;
}

std::optional<float> task_root::Rate(transfer way) {
    const CMeasure* m = Meter(way);
    // nullopt tells "no meter" apart from a rate of zero.
    return m ? std::optional<float>(m->GetRate()) : std::nullopt;
}

int32_t task_root::TimeUntilRate(transfer way, float target) {
    CMeasure* m = Meter(way);
    // Without a meter this gives 0, the same as a zero wait.
    return m ? m->TimeUntilRate(target) : 0;
}

int64_t task_root::Total(transfer way) {
    const CMeasure* m = Meter(way);
    return m ? m->GetTotal() : 0;
}
