#pragma once
// A task's data layer on a temporary folder: a torrent built in memory from
// given file contents, its configuration, statistics, cache, video buffer,
// storage and wrapper wired to a fake task root, and a file layer that can
// be told to fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/data/decode_file.h"
#include "engine/data/piece_cache.h"
#include "engine/data/statics_mgr.h"
#include "engine/data/storage.h"
#include "engine/data/storage_wrapper.h"
#include "engine/data/video_buffer.h"
#include "foundation/mini_log.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "support/fake_data_mgr.h"
#include "support/torrent_builder.h"
#include "support/torrent_tools.h"

namespace storage_fixture {

// A file layer that passes calls on to the real one until told otherwise.
class faulty_io : public storage_io {
public:
    // Writes of more than this many bytes transfer only this many; -1: no
    // limit. A write once the budget is used up fails with ENOSPC.
    int64_t write_budget = -1;
    bool fail_reads = false;
    bool short_reads = false;  // each read hands back one byte less, then ends
    bool fail_sync = false;
    std::function<void()> on_write;  // runs before each write
    std::function<void()> on_read;   // runs before each read
    int writes = 0;

    int Open(const std::string& name, int flags, mode_t mode) override {
        return system_storage_io().Open(name, flags, mode);
    }
    int OpenData(const std::string& folder, const std::string& relative, int64_t size) override {
        return system_storage_io().OpenData(folder, relative, size);
    }
    ssize_t PRead(int fd, void* buffer, size_t length, int64_t position) override {
        if (on_read) on_read();
        if (fail_reads) {
            errno = EIO;
            return -1;
        }
        if (short_reads) {
            if (length <= 1) return 0;
            return system_storage_io().PRead(fd, buffer, length - 1, position);
        }
        return system_storage_io().PRead(fd, buffer, length, position);
    }
    ssize_t PWrite(int fd, const void* data, size_t length, int64_t position) override {
        ++writes;
        if (on_write) on_write();
        if (write_budget == 0) {
            errno = ENOSPC;
            return -1;
        }
        if (write_budget > 0 && static_cast<int64_t>(length) > write_budget) length = static_cast<size_t>(write_budget);
        const ssize_t n = system_storage_io().PWrite(fd, data, length, position);
        if (n > 0 && write_budget > 0) write_budget -= n;
        return n;
    }
    int DataSync(int fd) override {
        if (fail_sync) {
            errno = EIO;
            return -1;
        }
        return system_storage_io().DataSync(fd);
    }
};

// The components of one task, built in the task root's order.
class task {
public:
    struct options {
        uint32_t cache_mib = 0;
        bool seq_picker = false;
        bool add_ext = false;
        std::wstring ext_name = L".bt!";
        bool create_zero_file = true;
        bool state_file = true;
        // Settings of the task's own instead of the ones above (the peer
        // side's tests hand in the engine's configuration).
        task_settings* settings = nullptr;
    };

    task(const kavo_test::sandbox& dir, const std::string& torrent_bytes, options o, storage_io& io) : dir_(dir) {
        log = std::make_unique<mini_log>(utf8_to_wide(dir / "log/task.log"), true);
        root.log = log.get();
        settings.cache_size = o.cache_mib << 20;
        settings.seq_picker = o.seq_picker;
        if (o.add_ext) settings.temp_extension = o.ext_name;
        root.settings = o.settings ? o.settings : &settings;
        EXPECT_TRUE(torrent.OpenBuffer(torrent_bytes)) << torrent.GetError();
        root.torrent = &torrent;
        root.download_dir = utf8_to_wide(dir / "data/");
        if (o.state_file) root.state_path = utf8_to_wide(dir / "state/task.dat");
        statics = std::make_unique<CStaticsMgr>(&root);
        root.statics = statics.get();
        cache = std::make_unique<CPieceCache>(&root);
        root.cache = cache.get();
        video = std::make_unique<CVideoBuffer>(&root, log.get());
        root.video = video.get();
        storage = std::make_unique<CStorage>(&root, io);
        root.storage = storage.get();
        alloc_ok = storage->AllocDiskSpace(torrent.Files(), root.download_dir, o.create_zero_file);
        wrapper = std::make_unique<CStorageWrapper>(&root);
        root.wrapper = wrapper.get();
    }
    ~task() {
        // The wrapper saves its state through the storage: it goes first.
        root.wrapper = nullptr;
        wrapper.reset();
        root.storage = nullptr;
        storage.reset();
    }
    bool check() { return check_ok = wrapper->CheckFiles(storage.get(), torrent); }

    // Requests every block of `piece` and delivers it from `bytes` (the
    // whole torrent's data); returns the last Piece_Came_In result.
    int32_t deliver(int32_t piece, const std::string& bytes) {
        std::vector<std::pair<int32_t, int32_t>> blocks;
        int32_t b, l;
        while (wrapper->NewRequest(piece_index{piece}, b, l)) blocks.emplace_back(b, l);
        int32_t code = -1;
        const int64_t base = int64_t{piece} * torrent.GetPieceSize();
        for (auto [begin, length] : blocks)
            code = wrapper->Piece_Came_In(piece_index{piece},
                                          reinterpret_cast<const uint8_t*>(bytes.data()) + base + begin, begin, length);
        return code;
    }
    std::string path_of(const std::string& rel) const { return dir_ / ("data/" + rel); }

    fake_settings settings;
    fake_data_mgr root;
    std::unique_ptr<mini_log> log;
    CDecodeFile torrent;
    std::unique_ptr<CStaticsMgr> statics;
    std::unique_ptr<CPieceCache> cache;
    std::unique_ptr<CVideoBuffer> video;
    std::unique_ptr<CStorage> storage;
    std::unique_ptr<CStorageWrapper> wrapper;
    bool alloc_ok = false;
    bool check_ok = false;

private:
    const kavo_test::sandbox& dir_;
};

}  // namespace storage_fixture
