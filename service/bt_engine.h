#pragma once
// What the torrent playback task and the task manager ask of the engine.
// One implementation calls libbrannock (make_brannock_engine); the tests
// give a fake, so the task's states and failure paths run without peers.
#include <cstdint>
#include <memory>
#include <string>

class bt_engine {
public:
    using file_handle = void*;
    using task_handle = void*;

    virtual ~bt_engine() = default;

    // Engine context.
    virtual bool ContextInit(const std::wstring& ini_path) = 0;
    virtual void ContextSetLogFile(const std::wstring& path) = 0;
    virtual bool ContextRun() = 0;
    virtual bool ContextInitNat(const std::string& server, int32_t server_port, int32_t local_port) = 0;
    virtual void ContextUnInit() = 0;
    virtual void ContextUnInitNat() = 0;

    // Torrent files: null when the file does not parse.
    virtual file_handle FileOpen(const std::wstring& path) = 0;
    virtual std::wstring FileTorrentName(file_handle f) = 0;
    virtual std::wstring FileHexInfoHash(file_handle f) = 0;
    virtual int64_t FileSize(file_handle f) = 0;
    // Path of the torrent's first file; empty when it has none.
    virtual std::wstring FileFirstPath(file_handle f) = 0;
    virtual void FileClose(file_handle f) = 0;

    // Tasks.
    virtual task_handle TaskOpen() = 0;
    virtual bool TaskInit(task_handle t, const std::wstring& torrent, const std::wstring& download_dir,
                          const std::wstring& ini, const std::wstring& log, const std::wstring& state) = 0;
    virtual void TaskAddResUrl(task_handle t, const std::wstring& url) = 0;
    virtual void TaskAddExtAnnounce(task_handle t, const std::wstring& url) = 0;
    virtual bool TaskExecute(task_handle t) = 0;
    virtual void TaskSetSeqPicker(task_handle t, bool on) = 0;
    virtual bool TaskRelease(task_handle t) = 0;
    virtual void TaskClose(task_handle t) = 0;
    virtual bool TaskIsInit(task_handle t) = 0;
    // How a task failed for good: its start failed on its own thread (it
    // will never be initialised), or a data file of a running task cannot
    // be stored (it asks for nothing more).
    enum class task_failure { none, start, store };
    virtual task_failure TaskFailure(task_handle t) = 0;
    // 0 when all `length` bytes were copied from the playback position
    // (`*count` says how many); non-zero when they are not all there yet.
    virtual int32_t TaskReadData(task_handle t, int64_t position, void* buffer, int32_t length, int32_t* count) = 0;
    virtual void TaskSetSeqFilePos(task_handle t, int64_t position) = 0;
    virtual int64_t TaskHaveSize(task_handle t) = 0;
    virtual int32_t TaskDownloadRate(task_handle t) = 0;  // bytes per second
    virtual bool TaskVideoBufferInfo(task_handle t, int32_t* size, int32_t* buffered) = 0;
    virtual void TaskCloseVideoBuffer(task_handle t) = 0;
};

// The engine of libbrannock; null when the service was built without it.
std::unique_ptr<bt_engine> make_brannock_engine();
