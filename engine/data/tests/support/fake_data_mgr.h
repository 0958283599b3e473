/*
 * fake_settings hands the task components settings held in plain fields, and fake_data_mgr answers
 * every task_root query from its own public fields. Each component pointer stays null until a test
 * or fixture sets it. The two length queries prefer a test's override and otherwise read the live
 * wrapper's counters.
 */
#pragma once
// A task root for tests: components are plain pointers the test sets, the
// clock is hand-driven and the task-level actions are counted.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/storage_wrapper.h"
#include "engine/data/task_root.h"
#include "engine/data/task_settings.h"
#include "platform/time/clock.h"

// Task settings a test sets directly.
class fake_settings : public task_settings {
public:
    // The fixture stores mebibytes shifted left by 20, so this holds bytes; 0 leaves the piece
    // cache without memory.
    uint32_t cache_size = 0;
    std::atomic<bool> seq_picker{false};
    bool use_hash_name = false;
    // Left empty unless the fixture's add_ext option copies its extension name in.
    std::wstring temp_extension;

    uint32_t CacheSize() override { return cache_size; }
    bool GetSeqPicker() override { return seq_picker.load(); }
    bool UseHashName() override { return use_hash_name; }
    std::wstring TempExtension() override { return temp_extension; }
};

class fake_data_mgr : public task_root {
public:
    mini_log* log = nullptr;
    task_settings* settings = nullptr;
    CDecodeFile* torrent = nullptr;
    CStaticsMgr* statics = nullptr;
    CStorage* storage = nullptr;
    CStorageWrapper* wrapper = nullptr;
    CPieceCache* cache = nullptr;
    CVideoBuffer* video = nullptr;
    CPiecePicker* picker = nullptr;
    CRateMeasure* time_left = nullptr;
    CMeasure* up = nullptr;
    CMeasure* down = nullptr;
    CMeasure* web = nullptr;
    // The wrapper's counters unless a test sets its own.
    std::optional<int64_t> total_length;
    std::optional<int64_t> amount_left;
    // Unlike the two counters above, this never falls back to the wrapper: it stays 0 unless a
    // test sets it.
    int64_t needed_left_with_partial = 0;
    std::wstring download_dir;
    std::wstring state_path;
    kavo::manual_clock clock;
    // Completion should be announced once, so tests expect exactly 1 after the last piece, or
    // after checking an empty or complete torrent.
    int finished_calls = 0;
    // Checking files settles the wanted set once, so a startup check leaves this at 1.
    int end_game_releases = 0;
    std::vector<stat_peer*> connections;

    mini_log* TaskLog() override { return log; }
    task_settings* Settings() override { return settings; }
    CDecodeFile* Torrent() override { return torrent; }
    CStaticsMgr* Statics() override { return statics; }
    CStorage* Storage() override { return storage; }
    CStorageWrapper* StorageWrapper() override { return wrapper; }
    CPieceCache* PieceCache() override { return cache; }
    CVideoBuffer* VideoBuffer() override { return video; }
    CPiecePicker* Picker() override { return picker; }
    CRateMeasure* TimeLeft() override { return time_left; }
    CMeasure* UploadMeter() override { return up; }
    CMeasure* DownloadMeter() override { return down; }
    CMeasure* WebSeedMeter() override { return web; }
    int64_t TotalLength() override {
        if (total_length) return *total_length;
        // With no wrapper, as before the fixture attaches one or after its destructor clears it,
        // the length reads as 0.
        return wrapper ? wrapper->m_lTotalLength : 0;
    }
    int64_t AmountLeft() override {
        if (amount_left) return *amount_left;
        // The counter is atomic, so it is read through load().
        return wrapper ? wrapper->m_lAmountLeft.load() : 0;
    }
    int64_t NeededLeftWithPartial() override { return needed_left_with_partial; }
    const std::wstring& DownloadDir() const override { return download_dir; }
    const std::wstring& StateFilePath() const override { return state_path; }
    kavo::clock& Clock() override { return clock; }
    void OnFinished() override { ++finished_calls; }
    void CancelEndGameAndRequestMore() override { ++end_game_releases; }
    void ForEachConnection(const std::function<void(stat_peer&)>& visit) override {
        for (stat_peer* c : connections) visit(*c);
    }
};
