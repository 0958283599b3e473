// The engine calls of the service over libbrannock. Built only when the
// engine library is part of the build (KAVO_HAVE_BRANNOCK); otherwise the
// service runs without an engine and torrent tasks fail at once.
#include "service/bt_engine.h"

#ifdef KAVO_HAVE_BRANNOCK
#include <vector>

#include "engine/api/brannock.h"

namespace {

// Texts the engine writes into a caller's buffer of 512 characters.
template <class Fn>
std::wstring text_of(Fn fn) {
    // One element more than the engine is told it may use: the last element keeps its L'\0', so
    // the wstring stops at a terminator even when the engine fills all 512 characters.
    std::vector<wchar_t> buf(513, L'\0');
    fn(buf.data(), 512);
    return std::wstring(buf.data());
}

// Each override forwards to one BT_ call and keeps no state of its own. Handles cross the
// bt_engine interface as void* and are cast back with file() and task().
class brannock_engine final : public bt_engine {
public:
    bool ContextInit(const std::wstring& ini) override { return BT_Context_InitW(ini.c_str(), 1); }
    void ContextSetLogFile(const std::wstring& path) override { BT_Context_SetLogFileW(path.c_str()); }
    bool ContextRun() override { return BT_Context_Run(); }
    bool ContextInitNat(const std::string& server, int32_t port, int32_t local_port) override {
        return BT_Context_InitNat(server.c_str(), port, local_port);
    }
    void ContextUnInit() override { BT_Context_UnInit(); }
    void ContextUnInitNat() override { BT_Context_UnInitNat(); }

    // bt_task reads a null handle as an unreadable seed file.
    file_handle FileOpen(const std::wstring& path) override { return BT_File_OpenW(path.c_str(), 0, nullptr); }
    std::wstring FileTorrentName(file_handle f) override {
        return text_of([&](wchar_t* b, int32_t n) { BT_File_GetTorrentNameW(file(f), b, n); });
    }
    std::wstring FileHexInfoHash(file_handle f) override {
        return text_of([&](wchar_t* b, int32_t n) { BT_File_GetHexInfoHashW(file(f), b, n); });
    }
    int64_t FileSize(file_handle f) override { return BT_File_GetFileSize(file(f)); }
    std::wstring FileFirstPath(file_handle f) override {
        BT_FILE_INFO_W info{};
        // Only file index 0 is asked for. A failed call gives the empty path that the interface
        // names as the no-file case.
        if (!BT_File_GetFileInfoW(file(f), 0, &info)) return {};
        // Forces a terminator into the path field, so building the returned wstring stops inside
        // the field even when the engine left it unterminated.
        info.path[511] = L'\0';
        return info.path;
    }
    void FileClose(file_handle f) override { BT_File_Close(f); }

    task_handle TaskOpen() override { return BT_Task_Open(); }
    bool TaskInit(task_handle t, const std::wstring& torrent, const std::wstring& dir, const std::wstring& ini,
                  const std::wstring& log, const std::wstring& state) override {
        return BT_Task_InitW(task(t), torrent.c_str(), dir.c_str(), 0, ini.c_str(), log.c_str(), state.c_str(), 0,
                             nullptr, 0);
    }
    void TaskAddResUrl(task_handle t, const std::wstring& url) override { BT_Task_AddResUrlW(task(t), url.c_str()); }
    void TaskAddExtAnnounce(task_handle t, const std::wstring& url) override {
        BT_Task_AddExtAnnounceW(task(t), url.c_str());
    }
    bool TaskExecute(task_handle t) override { return BT_Task_Execute(task(t)); }
    void TaskSetSeqPicker(task_handle t, bool on) override { BT_Task_SetSeqPicker(task(t), on, 0); }
    bool TaskRelease(task_handle t) override { return BT_Task_Release(task(t)); }
    void TaskClose(task_handle t) override { BT_Task_Close(task(t)); }
    bool TaskIsInit(task_handle t) override { return BT_Task_IsInit(task(t)); }
    // Only the two terminal statuses are mapped. Any other status, such as a task still starting
    // or downloading, becomes none, so bt_task::GetState keeps reporting the task as running.
    task_failure TaskFailure(task_handle t) override {
        switch (BT_Task_GetStatus(task(t))) {
            case BT_STATUS_START_FAILED:
                return task_failure::start;
            case BT_STATUS_STORE_FAILED:
                return task_failure::store;
            default:
                return task_failure::none;
        }
    }
    // The engine's result is returned unchanged, and bt_task answers -1 for any non-zero value.
    int32_t TaskReadData(task_handle t, int64_t pos, void* buf, int32_t len, int32_t* count) override {
        return BT_Task_ReadData(task(t), pos, buf, len, count);
    }
    void TaskSetSeqFilePos(task_handle t, int64_t pos) override { BT_Task_SetSeqFilePos(task(t), pos); }
    int64_t TaskHaveSize(task_handle t) override { return BT_Task_GetTotalHaveFileSize(task(t)); }
    int32_t TaskDownloadRate(task_handle t) override { return BT_Task_GetDownloadRate(task(t)); }
    bool TaskVideoBufferInfo(task_handle t, int32_t* size, int32_t* buffered) override {
        return BT_Task_GetVideoBufferInfo(task(t), size, buffered);
    }
    void TaskCloseVideoBuffer(task_handle t) override { BT_Task_CloseVideoBuffer(task(t)); }

private:
    static BT_FILE_HANDLE file(file_handle f) { return static_cast<BT_FILE_HANDLE>(f); }
    static BT_TASK_HANDLE task(task_handle t) { return static_cast<BT_TASK_HANDLE>(t); }
};

}  // namespace

std::unique_ptr<bt_engine> make_brannock_engine() { return std::make_unique<brannock_engine>(); }

#else

// Without the library the factory yields null. The task manager then holds no engine, and each
// torrent play ends in bt_task::Start with engine_not_running.
std::unique_ptr<bt_engine> make_brannock_engine() { return nullptr; }

#endif
