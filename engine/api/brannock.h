#pragma once
// The exported interface of libbrannock.so: the engine context, tasks,
// torrent files, the torrent maker and the firewall rules.
//
// Rules every export follows:
// - A null handle, or one already closed, answers the failure value of the
//   export (false, 0, -1 where a count or time is unknown) and does nothing.
// - No exception leaves an export.
// - A text result goes into the caller's buffer with its length (characters
//   for W, bytes for A): at most that many are copied, the rest of the length
//   is zero-filled, and no terminator is added when the text fills it.
// - A twins take and give text in the ANSI code page (KAVO_ACP, UTF-8 by
//   default); W twins take wide text.
// - Output records are packed and little-endian.
#include <stdint.h>
#include <wchar.h>

#include "engine/data/file_item_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BRANNOCK_API __attribute__((visibility("default")))

typedef struct bt_task_object* BT_TASK_HANDLE;
typedef struct bt_file_object* BT_FILE_HANDLE;
typedef struct bt_make_object* BT_MAKE_HANDLE;

// Called when a peer asks for an info hash no task serves: the 20 raw
// bytes and the length 20.
typedef void (*BT_TASK_CB)(const uint8_t* info_hash, int32_t length);

// BT_Task_ReadData results.
enum {
    BT_READ_OK = 0,
    BT_READ_MISSING = 0x1002,   // the data is not downloaded yet; buffering armed
    BT_READ_VANISHED = 0x1004,  // a cached piece vanished during the copy
    BT_READ_FAILED = 0x1005,    // the disk failed the read, or no task
};

// Task status (BT_Task_GetStatus). A task whose start failed on its own
// thread (disk allocation, file check, download folder) answers
// BT_STATUS_START_FAILED for good: without it a host polling IsInit could
// only wait forever.
// BT_STATUS_STORE_FAILED: a data file cannot be written for a reason no
// retry mends (its name too long for the file system, no permission); the
// task asks for nothing more and says so in its log.
enum {
    BT_STATUS_STORE_FAILED = -2,
    BT_STATUS_START_FAILED = -1,
    BT_STATUS_CREATED = 0,
    BT_STATUS_ALLOCATING = 1,
    BT_STATUS_CHECKING = 2,
    BT_STATUS_DOWNLOADING = 3,
    BT_STATUS_COMPLETE = 6,
};

#pragma pack(push, 1)
struct BT_FILE_INFO_A {
    char path[512];
    int64_t length;
};
struct BT_FILE_INFO_W {
    wchar_t path[512];
    int64_t length;
};
struct BT_NODE_ITEM_A {
    char host[512];
    uint16_t port;
};
struct BT_NODE_ITEM_W {
    wchar_t host[512];
    uint16_t port;
};
// One peer connection. Bytes marked "not written" keep what the caller had.
struct BT_PEER_DATA {
    uint32_t ip;  // network byte order
    uint16_t port;
    uint8_t reserved1[5];
    uint8_t peer_id[20];
    uint8_t reserved2[64];
    int32_t up_rate;
    int32_t down_rate;
    int64_t downloaded;
    int64_t uploaded;
    uint8_t peer_interested;
    uint8_t am_interested;
    uint8_t am_choking;
    uint8_t peer_choking;
    float have_fraction;
    uint8_t reserved3;
    uint8_t connect_kind;
    uint8_t origin;  // 1 opened by this side, 2 accepted
};
struct BT_ANNOUNCE_DATA_A {
    char url[512];
    uint8_t connecting;
    int32_t attempts;
    int32_t failures;
    uint32_t since_last;
    uint32_t last_time;
    char message[512];
};
struct BT_ANNOUNCE_DATA_W {
    wchar_t url[512];
    uint8_t connecting;
    int32_t attempts;
    int32_t failures;
    uint32_t since_last;
    uint32_t last_time;
    wchar_t message[512];
};
#pragma pack(pop)

// ---- Engine context ----
// Starts the engine log and creates the context (once); the INI path is kept
// only when it names an existing file. The second argument is not used.
BRANNOCK_API bool BT_Context_InitW(const wchar_t* ini_path, int32_t unused);
BRANNOCK_API bool BT_Context_InitA(const char* ini_path, int32_t unused);
// The context log's path; must come before BT_Context_Run.
BRANNOCK_API void BT_Context_SetLogFileW(const wchar_t* path);
BRANNOCK_API void BT_Context_SetLogFileA(const char* path);
// Starts the context thread; false without a context or when it runs already.
BRANNOCK_API bool BT_Context_Run(void);
BRANNOCK_API void BT_Context_UnInit(void);
BRANNOCK_API void BT_Context_SetTaskCB(BT_TASK_CB callback);
// Starts the transport once; false when it cannot run (no transport, bind
// failed). A later call starts nothing and answers how the transport stands
// now: true once it holds a port, even when the first call found none.
BRANNOCK_API bool BT_Context_InitNat(const char* server, int32_t server_port, int32_t local_port);
BRANNOCK_API void BT_Context_UnInitNat(void);
// Copies the 43-byte NAT record; false before BT_Context_InitNat.
BRANNOCK_API bool BT_Context_GetNatInfo(void* nat_info43);
BRANNOCK_API void BT_Context_FirewallAddApp(const wchar_t* name, const wchar_t* image_path);
BRANNOCK_API void BT_Context_FirewallAddPort(const wchar_t* name, int32_t port, int32_t udp);

// ---- Tasks ----
BRANNOCK_API BT_TASK_HANDLE BT_Task_Open(void);
// False for a bad handle, or when the torrent file does not parse (the task
// could never start).
BRANNOCK_API bool BT_Task_InitW(BT_TASK_HANDLE h, const wchar_t* torrent, const wchar_t* download_dir, int32_t flag1,
                                const wchar_t* task_ini, const wchar_t* log_path, const wchar_t* state_path,
                                int32_t flag2, const wchar_t* key, int32_t code_page);
BRANNOCK_API bool BT_Task_InitA(BT_TASK_HANDLE h, const char* torrent, const char* download_dir, int32_t flag1,
                                const char* task_ini, const char* log_path, const char* state_path, int32_t flag2,
                                const char* key, int32_t code_page);
BRANNOCK_API bool BT_Task_Execute(BT_TASK_HANDLE h);
BRANNOCK_API bool BT_Task_IsInit(BT_TASK_HANDLE h);
BRANNOCK_API bool BT_Task_Release(BT_TASK_HANDLE h);
BRANNOCK_API void BT_Task_Close(BT_TASK_HANDLE h);
// Cooperative: the task thread stops at the top of its loop, holding no
// lock. Each returns the previous pause count (-1 for a bad handle).
BRANNOCK_API int32_t BT_Task_Pause(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_Resume(BT_TASK_HANDLE h);
BRANNOCK_API bool BT_Task_IsPause(void* h);
BRANNOCK_API int32_t BT_Task_GetThreadID(BT_TASK_HANDLE h);

BRANNOCK_API void BT_Task_SetSeqPicker(BT_TASK_HANDLE h, bool on, int32_t unused);
BRANNOCK_API void BT_Task_SetSeqFilePos(BT_TASK_HANDLE h, int64_t position);
BRANNOCK_API int32_t BT_Task_ReadData(BT_TASK_HANDLE h, int64_t position, void* buffer, int32_t length, int32_t* count);
BRANNOCK_API bool BT_Task_GetVideoBufferInfo(BT_TASK_HANDLE h, int32_t* size, int32_t* buffered);
BRANNOCK_API void BT_Task_CloseVideoBuffer(BT_TASK_HANDLE h);

BRANNOCK_API void BT_Task_AddSourceW(BT_TASK_HANDLE h, const wchar_t* ip, int32_t port, const uint8_t* peer_id);
BRANNOCK_API void BT_Task_AddSourceA(BT_TASK_HANDLE h, const char* ip, int32_t port, const uint8_t* peer_id);
BRANNOCK_API void BT_Task_AddHttpSeedW(BT_TASK_HANDLE h, const wchar_t* url);
BRANNOCK_API void BT_Task_AddHttpSeedA(BT_TASK_HANDLE h, const char* url);
BRANNOCK_API void BT_Task_AddResUrlW(BT_TASK_HANDLE h, const wchar_t* url);
BRANNOCK_API void BT_Task_AddResUrlA(BT_TASK_HANDLE h, const char* url);
BRANNOCK_API void BT_Task_AddExtAnnounceW(BT_TASK_HANDLE h, const wchar_t* url);
BRANNOCK_API void BT_Task_AddExtAnnounceA(BT_TASK_HANDLE h, const char* url);
BRANNOCK_API void BT_Task_HttpStop(BT_TASK_HANDLE h);
BRANNOCK_API void BT_Task_HttpStart(BT_TASK_HANDLE h);
BRANNOCK_API bool BT_Task_GetHttpState(BT_TASK_HANDLE h);

BRANNOCK_API int64_t BT_Task_GetTotalFileSize(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetTotalHaveFileSize(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetUploadRate(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetDownloadRate(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetHttpDownloadRate(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetTimeLeft(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetTimeRuned(BT_TASK_HANDLE h);
BRANNOCK_API float BT_Task_GetCheckingPercent(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetStatus(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetTotalPeerCount(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetSeedCount(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetHttpPeerCount(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetPeerData(BT_TASK_HANDLE h, struct BT_PEER_DATA* peers, int32_t max_count);
BRANNOCK_API int32_t BT_Task_GetPieceState(BT_TASK_HANDLE h, uint8_t* states, int32_t n);
BRANNOCK_API void BT_Task_GetAnnounceDataA(BT_TASK_HANDLE h, struct BT_ANNOUNCE_DATA_A* records, int32_t* count,
                                           int32_t max_count);
BRANNOCK_API void BT_Task_GetAnnounceDataW(BT_TASK_HANDLE h, struct BT_ANNOUNCE_DATA_W* records, int32_t* count,
                                           int32_t max_count);

BRANNOCK_API void BT_Task_SetFixMaxDownloadRate(BT_TASK_HANDLE h, int32_t rate);
BRANNOCK_API void BT_Task_SetMaxDownloadRate(BT_TASK_HANDLE h, int32_t rate);
BRANNOCK_API int32_t BT_Task_GetFixMaxDownloadRate(BT_TASK_HANDLE h);
BRANNOCK_API void BT_Task_SetFixMaxUploadRate(BT_TASK_HANDLE h, int32_t rate);
BRANNOCK_API int32_t BT_Task_GetFixMaxUploadRate(BT_TASK_HANDLE h);
BRANNOCK_API void BT_Task_SetCacheSize(BT_TASK_HANDLE h, int32_t bytes);
BRANNOCK_API int32_t BT_Task_GetCacheSize(BT_TASK_HANDLE h);
BRANNOCK_API int32_t BT_Task_GetUseCacheSize(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetBadDataSize(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetTotalWebDownSize(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetLastUploadTime(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetLastDownloadTime(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetWriteDiskCount(BT_TASK_HANDLE h);
BRANNOCK_API int64_t BT_Task_GetReadDiskCount(BT_TASK_HANDLE h);
BRANNOCK_API void BT_Task_SetUpnpPort(BT_TASK_HANDLE h, int32_t port);
BRANNOCK_API int32_t BT_Task_GetUpnpPort(BT_TASK_HANDLE h);

BRANNOCK_API void BT_Task_GetHexInfoHashA(BT_TASK_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API void BT_Task_GetHexInfoHashW(BT_TASK_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_Task_GetCommentsA(BT_TASK_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API void BT_Task_GetCommentsW(BT_TASK_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API int32_t BT_Task_GetPieceSize(BT_TASK_HANDLE h);
BRANNOCK_API void BT_Task_PrintLog(BT_TASK_HANDLE h);

// ---- Torrent files ----
// Null when the torrent cannot be read or does not parse (nothing to ask).
BRANNOCK_API BT_FILE_HANDLE BT_File_OpenW(const wchar_t* path, int32_t code_page, const char* key);
BRANNOCK_API BT_FILE_HANDLE BT_File_OpenA(const char* path, int32_t code_page, const char* key);
// Frees a torrent-file handle or a maker handle (one entry for both).
BRANNOCK_API void BT_File_Close(void* handle);
BRANNOCK_API bool BT_File_IsEncrpytTorrentW(const wchar_t* path);
BRANNOCK_API bool BT_File_IsEncrpytTorrentA(const char* path);
BRANNOCK_API bool BT_File_IsFile(BT_FILE_HANDLE h);
BRANNOCK_API void BT_File_GetTorrentNameW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_File_GetTorrentNameA(BT_FILE_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API void BT_File_GetCreatedByW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_File_GetCreatedByA(BT_FILE_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API void BT_File_GetCommentsW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_File_GetCommentsA(BT_FILE_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API void BT_File_GetPublisherW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_File_GetPublisherA(BT_FILE_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API void BT_File_GetPublisher_UrlW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_File_GetPublisher_UrlA(BT_FILE_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API void BT_File_GetMainAnnounceW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_File_GetMainAnnounceA(BT_FILE_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API void BT_File_GetHexInfoHashW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_File_GetHexInfoHashA(BT_FILE_HANDLE h, char* buffer, int32_t length);
// 20 raw bytes owned by the handle; null for a bad handle.
BRANNOCK_API const uint8_t* BT_File_GetInfoHash(BT_FILE_HANDLE h);
BRANNOCK_API int32_t BT_File_GetLanCodePage(BT_FILE_HANDLE h);
BRANNOCK_API int64_t BT_File_GetCreateTime(BT_FILE_HANDLE h);
BRANNOCK_API int32_t BT_File_GetPieceSize(BT_FILE_HANDLE h);
BRANNOCK_API int32_t BT_File_GetPieceCount(BT_FILE_HANDLE h);
BRANNOCK_API int64_t BT_File_GetFileSize(BT_FILE_HANDLE h);
BRANNOCK_API int32_t BT_File_GetFilesCount(BT_FILE_HANDLE h);
BRANNOCK_API bool BT_File_GetFileInfoW(BT_FILE_HANDLE h, int32_t index, struct BT_FILE_INFO_W* info);
BRANNOCK_API bool BT_File_GetFileInfoA(BT_FILE_HANDLE h, int32_t index, struct BT_FILE_INFO_A* info);
// `items` holds BT_File_GetFilesCount records.
BRANNOCK_API int32_t BT_File_GetFilesW(BT_FILE_HANDLE h, struct BT_FILE_ITEM_W* items);
BRANNOCK_API int32_t BT_File_GetFilesA(BT_FILE_HANDLE h, struct BT_FILE_ITEM_A* items);
BRANNOCK_API bool BT_File_GetFileSHA1(BT_FILE_HANDLE h, int32_t index, uint8_t* sha1_20);
// The file's last-write time: its low half (LTime) and high half (HTime).
BRANNOCK_API bool BT_File_GetFileLastWriteTime(BT_FILE_HANDLE h, int32_t index, uint32_t* low, uint32_t* high);
BRANNOCK_API bool BT_File_HasFileTime(BT_FILE_HANDLE h);
BRANNOCK_API bool BT_File_HasFileHash(BT_FILE_HANDLE h);
BRANNOCK_API int32_t BT_File_GetAnnouncesGroupCount(BT_FILE_HANDLE h);
BRANNOCK_API int32_t BT_File_GetAnnounceSize(BT_FILE_HANDLE h, int32_t tier);
BRANNOCK_API int32_t BT_File_GetAllAnnounceSize(BT_FILE_HANDLE h);
// The URLs one after another, each with its terminator, and one more
// terminator after the last. URLs that do not fit whole (with room left for
// the final terminator) are left out; returns how many were written.
BRANNOCK_API int32_t BT_File_GetAnnouncesW(BT_FILE_HANDLE h, int32_t tier, wchar_t* buffer, int32_t length);
BRANNOCK_API int32_t BT_File_GetAnnouncesA(BT_FILE_HANDLE h, int32_t tier, char* buffer, int32_t length);
BRANNOCK_API int32_t BT_File_GetAllAnnouncesW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API int32_t BT_File_GetAllAnnouncesA(BT_FILE_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API int32_t BT_File_GetNodesCount(BT_FILE_HANDLE h);
BRANNOCK_API int32_t BT_File_GetNodesListW(BT_FILE_HANDLE h, struct BT_NODE_ITEM_W* items);
BRANNOCK_API int32_t BT_File_GetNodesListA(BT_FILE_HANDLE h, struct BT_NODE_ITEM_A* items);

// ---- Torrent maker ----
BRANNOCK_API BT_MAKE_HANDLE BT_Make_Open(void);
BRANNOCK_API void BT_Make_Close(void* handle);
BRANNOCK_API void BT_Make_SetFileW(BT_MAKE_HANDLE h, const wchar_t* path);
BRANNOCK_API void BT_Make_SetFileA(BT_MAKE_HANDLE h, const char* path);
BRANNOCK_API void BT_Make_SetPathW(BT_MAKE_HANDLE h, const wchar_t* path);
BRANNOCK_API void BT_Make_SetPathA(BT_MAKE_HANDLE h, const char* path);
BRANNOCK_API void BT_Make_SetRealNameW(BT_MAKE_HANDLE h, const wchar_t* text);
BRANNOCK_API void BT_Make_SetRealNameA(BT_MAKE_HANDLE h, const char* text);
BRANNOCK_API void BT_Make_SetCommentsW(BT_MAKE_HANDLE h, const wchar_t* text);
BRANNOCK_API void BT_Make_SetCommentsA(BT_MAKE_HANDLE h, const char* text);
BRANNOCK_API void BT_Make_SetPublisherW(BT_MAKE_HANDLE h, const wchar_t* text);
BRANNOCK_API void BT_Make_SetPublisherA(BT_MAKE_HANDLE h, const char* text);
BRANNOCK_API void BT_Make_SetPublisher_UrlW(BT_MAKE_HANDLE h, const wchar_t* text);
BRANNOCK_API void BT_Make_SetPublisher_UrlA(BT_MAKE_HANDLE h, const char* text);
BRANNOCK_API void BT_Make_SetCreatedByW(BT_MAKE_HANDLE h, const wchar_t* text);
BRANNOCK_API void BT_Make_SetCreatedByA(BT_MAKE_HANDLE h, const char* text);
BRANNOCK_API void BT_Make_SetMainAnnounceUrlW(BT_MAKE_HANDLE h, const wchar_t* url);
BRANNOCK_API void BT_Make_SetMainAnnounceUrlA(BT_MAKE_HANDLE h, const char* url);
BRANNOCK_API void BT_Make_AddAnnounceListW(BT_MAKE_HANDLE h, const wchar_t* const* urls, int32_t count);
BRANNOCK_API void BT_Make_AddAnnounceListA(BT_MAKE_HANDLE h, const char* const* urls, int32_t count);
// One tier of the non-empty pieces that end in ';' (text after the last
// ';' is not used).
BRANNOCK_API void BT_Make_AddAnnounceList2W(BT_MAKE_HANDLE h, const wchar_t* text);
BRANNOCK_API void BT_Make_AddAnnounceList2A(BT_MAKE_HANDLE h, const char* text);
BRANNOCK_API void BT_Make_ClearAnnounceList(BT_MAKE_HANDLE h);
BRANNOCK_API void BT_Make_SetPieceSize(BT_MAKE_HANDLE h, int32_t bytes);
BRANNOCK_API int32_t BT_Make_GetPieceSize(BT_MAKE_HANDLE h);
BRANNOCK_API void BT_Make_SetFileHash(BT_MAKE_HANDLE h, bool on);
BRANNOCK_API void BT_Make_SetFileTime(BT_MAKE_HANDLE h, bool on);
BRANNOCK_API void BT_Make_SetCodePage(BT_MAKE_HANDLE h, int32_t code_page);
BRANNOCK_API bool BT_Make_MakeTorrent(BT_MAKE_HANDLE h);
BRANNOCK_API double BT_Make_GetMakeProgress(BT_MAKE_HANDLE h);
BRANNOCK_API bool BT_Make_StopMake(void* h);
BRANNOCK_API bool BT_Make_SaveToTorrentFileW(BT_MAKE_HANDLE h, const wchar_t* path, const char* key);
BRANNOCK_API bool BT_Make_SaveToTorrentFileA(BT_MAKE_HANDLE h, const char* path, const char* key);
BRANNOCK_API void BT_Make_GetHexInfoHashW(BT_MAKE_HANDLE h, wchar_t* buffer, int32_t length);
BRANNOCK_API void BT_Make_GetHexInfoHashA(BT_MAKE_HANDLE h, char* buffer, int32_t length);
BRANNOCK_API bool BT_Make_GetBinInfoHash(BT_MAKE_HANDLE h, uint8_t* buffer, int32_t size);
BRANNOCK_API int64_t BT_Make_GetFileSize(BT_MAKE_HANDLE h);

#ifdef __cplusplus
}
#endif
