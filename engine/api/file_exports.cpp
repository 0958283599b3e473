// The torrent-file and torrent-maker exports: thin entries over the
// torrent reader and the maker of the data layer.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/api/brannock.h"
#include "engine/api/export_util.h"
#include "engine/data/decode_file.h"
#include "engine/data/encode_file.h"
#include "engine/data/torrent_container.h"

using namespace brannock;

namespace {

// One table for torrent readers and one for makers, each built on first use; a handle is the
// object's address as stored in its table.
handle_table<CDecodeFile>& files() {
    static handle_table<CDecodeFile> table;
    return table;
}
handle_table<CEncodeFile>& makers() {
    static handle_table<CEncodeFile> table;
    return table;
}

// These bind the right table, so each export only names the handle, its failure value and the work
// to do.
template <class R, class F>
R with_file(BT_FILE_HANDLE h, R fail, F&& body) noexcept {
    return with_handle(files(), h, fail, body);
}
template <class F>
void with_file_void(BT_FILE_HANDLE h, F&& body) noexcept {
    with_handle_void(files(), h, body);
}
template <class R, class F>
R with_maker(BT_MAKE_HANDLE h, R fail, F&& body) noexcept {
    return with_handle(makers(), h, fail, body);
}
template <class F>
void with_maker_void(BT_MAKE_HANDLE h, F&& body) noexcept {
    with_handle_void(makers(), h, body);
}

// On a failed parse or an exception the reader is never registered and is freed on return, so no
// handle is issued. A null key becomes empty text.
BT_FILE_HANDLE open_torrent(const std::wstring& path, int32_t code_page, const char* key) {
    return guarded<BT_FILE_HANDLE>(nullptr, [&]() -> BT_FILE_HANDLE {
        auto f = std::make_shared<CDecodeFile>();
        // A torrent that does not parse has nothing to tell: the caller
        // learns it here instead of from empty getters.
        if (!f->Open(path, code_page, arg_a(key))) return nullptr;
        return static_cast<BT_FILE_HANDLE>(files().Add(std::move(f)));
    });
}

// Looks in the reader table first, then in the maker table, so either close export frees either
// kind of handle; an unknown or already closed handle finds nothing. An export still holding its
// reference keeps the object alive until it returns.
void close_any(void* handle) {
    guarded_void([&] {
        if (!files().Remove(handle)) makers().Remove(handle);
    });
}

// The double-terminator list: each URL whole with its terminator, one more
// terminator after the last. URLs that would not leave room for the final
// terminator are left out, so the list is always well formed.
template <class Char>
int32_t write_url_list(const std::vector<std::wstring>& urls, Char* buffer, int32_t length) {
    // The whole buffer is zeroed first, so each URL's terminator and the final one are zeros
    // already in place; only the text is copied.
    if (!buffer || length <= 0) return 0;
    std::memset(buffer, 0, sizeof(Char) * static_cast<size_t>(length));
    size_t at = 0;
    int32_t written = 0;
    for (const std::wstring& url : urls) {
        // The A variant converts each URL to ANSI before the fit check, so the check counts
        // converted bytes.
        std::basic_string<Char> text;
        if constexpr (sizeof(Char) == 1)
            text = to_ansi(url);
        else
            text = url;
        // Room is needed for the URL, its terminator and the final terminator. With length 10:
        // "abc" needs 0+3+2=5, is written, at becomes 4; "defg" needs 4+4+2=10, is written, at
        // becomes 9, and buffer[9] is the final terminator. The first URL that does not fit ends
        // the list; shorter ones after it are not tried.
        if (at + text.size() + 2 > static_cast<size_t>(length)) break;
        std::copy(text.begin(), text.end(), buffer + at);
        at += text.size() + 1;
        ++written;
    }
    return written;
}

// Collects one tier's URLs into a fresh vector so the list writer can take either one tier or all
// of them.
std::vector<std::wstring> tier_urls(const CDecodeFile& f, int32_t tier) {
    std::vector<std::wstring> urls;
    f.GetAnnounces(tier, urls);
    return urls;
}

// Writes one record per node the reader has, with no bound given by the caller, so `items` must
// hold that many. With a 4-byte wchar_t a wide record is 512*4+2 = 2050 bytes, so the second host
// starts at an offset not divisible by 4. A narrow host is converted to ANSI and cut to 511 bytes,
// always terminated.
template <class Item>
int32_t fill_nodes(const CDecodeFile& f, Item* items) {
    if (!items) return 0;
    int32_t n = 0;
    for (const auto& [host, port] : f.GetNodes()) {
        // Wide records follow each other at offsets a wchar_t cannot sit at.
        if constexpr (std::is_same_v<Item, BT_NODE_ITEM_W>)
            copy_field_at(host, reinterpret_cast<uint8_t*>(&items[n]) + offsetof(Item, host), 512);
        else
            copy_field(std::wstring_view(host), items[n].host);
        // The cast keeps the low 16 bits: a port of 70000 is stored as 4464.
        items[n].port = static_cast<uint16_t>(port);
        ++n;
    }
    return n;
}

// The record is filled even when the reader fails the index, with the length it left (starting at
// 0) and the path it left; the answer says whether the entry was found. The path is cut to 511
// units and always terminated.
template <class Info>
bool file_info(const CDecodeFile& f, int32_t index, Info* info) {
    if (!info) return false;
    std::wstring path;
    int64_t length = 0;
    const bool ok = f.GetFileInfo(index, path, length);
    copy_field(std::wstring_view(path), info->path);
    info->length = length;
    return ok;
}

// Only pieces closed by ';' count, and empty ones are skipped: "a;;b;c" gives the tier {a, b}, and
// "c" is dropped. Text with no ';', or with only empty pieces, adds no tier.
void add_tier_from_text(CEncodeFile& m, const std::wstring& text) {
    std::vector<std::wstring> tier;
    size_t from = 0;
    // Each search starts just past the previous ';', so consecutive separators yield an empty
    // piece that the test below skips.
    for (size_t at = text.find(L';'); at != std::wstring::npos; at = text.find(L';', from)) {
        if (at > from) tier.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    if (!tier.empty()) m.AddAnnounceList(tier);
}

}  // namespace

extern "C" {

// The W path goes to the reader unchanged; open_torrent guards the parse itself.
BT_FILE_HANDLE BT_File_OpenW(const wchar_t* path, int32_t code_page, const char* key) {
    return open_torrent(arg_w(path), code_page, key);
}
BT_FILE_HANDLE BT_File_OpenA(const char* path, int32_t code_page, const char* key) {
    // The A path goes through arg_name_a, so bytes that are not ANSI text still name the file; the
    // conversion runs inside this guard because it happens before open_torrent's own guard.
    return guarded<BT_FILE_HANDLE>(nullptr, [&] { return open_torrent(arg_name_a(path), code_page, key); });
}
// Both entries share one routine, so closing a maker through BT_File_Close works the same as
// BT_Make_Close.
void BT_File_Close(void* handle) { close_any(handle); }
void BT_Make_Close(void* handle) { close_any(handle); }

bool BT_File_IsEncrpytTorrentW(const wchar_t* path) {
    // A null path answers false without asking the reader; the A twin converts its path with
    // arg_a, not the name conversion used by BT_File_OpenA.
    return guarded(false, [&] { return path && IsEncrpytTorrent(path); });
}
bool BT_File_IsEncrpytTorrentA(const char* path) {
    return guarded(false, [&] { return path && IsEncrpytTorrent(arg_a(path)); });
}

bool BT_File_IsFile(BT_FILE_HANDLE h) {
    return with_file(h, false, [](CDecodeFile& f) { return f.IsFile(); });
}

// Generates the W/A pair for one text getter. The A twin converts the wide text to ANSI before the
// bounded copy, so the length limits converted bytes. A dead handle leaves the buffer untouched,
// since the copy never runs.
#define BT_FILE_TEXT(Name, Getter)                                                      \
    void BT_File_##Name##W(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length) {         \
        with_file_void(h, [&](CDecodeFile& f) { copy_w(f.Getter(), buffer, length); }); \
    }                                                                                   \
    void BT_File_##Name##A(BT_FILE_HANDLE h, char* buffer, int32_t length) {            \
        with_file_void(h, [&](CDecodeFile& f) { copy_a(f.Getter(), buffer, length); }); \
    }
BT_FILE_TEXT(GetTorrentName, GetTorrentName)
BT_FILE_TEXT(GetCreatedBy, GetCreatedBy)
BT_FILE_TEXT(GetComments, GetComments)
BT_FILE_TEXT(GetPublisher, GetPublisher)
BT_FILE_TEXT(GetPublisher_Url, GetPublisherUrl)
BT_FILE_TEXT(GetMainAnnounce, GetMainAnnounce)
BT_FILE_TEXT(GetHexInfoHash, GetHexInfoHash)
#undef BT_FILE_TEXT

const uint8_t* BT_File_GetInfoHash(BT_FILE_HANDLE h) {
    // The bytes belong to the reader; after BT_File_Close the reader may be freed, so the pointer
    // must not be used past that.
    return with_file(h, static_cast<const uint8_t*>(nullptr), [](CDecodeFile& f) { return f.GetInfoHash(); });
}
int32_t BT_File_GetLanCodePage(BT_FILE_HANDLE h) {
    return with_file(h, 0, [](CDecodeFile& f) { return f.GetLanCodePage(); });
}
int64_t BT_File_GetCreateTime(BT_FILE_HANDLE h) {
    return with_file(h, int64_t{0}, [](CDecodeFile& f) { return f.GetCreateTime(); });
}
int32_t BT_File_GetPieceSize(BT_FILE_HANDLE h) {
    return with_file(h, 0, [](CDecodeFile& f) { return f.GetPieceSize(); });
}
int32_t BT_File_GetPieceCount(BT_FILE_HANDLE h) {
    return with_file(h, 0, [](CDecodeFile& f) { return f.GetPieceCount(); });
}
int64_t BT_File_GetFileSize(BT_FILE_HANDLE h) {
    return with_file(h, int64_t{0}, [](CDecodeFile& f) { return f.GetFileSize(); });
}
int32_t BT_File_GetFilesCount(BT_FILE_HANDLE h) {
    return with_file(h, 0, [](CDecodeFile& f) { return f.GetFilesCount(); });
}
bool BT_File_GetFileInfoW(BT_FILE_HANDLE h, int32_t index, BT_FILE_INFO_W* info) {
    return with_file(h, false, [&](CDecodeFile& f) { return file_info(f, index, info); });
}
bool BT_File_GetFileInfoA(BT_FILE_HANDLE h, int32_t index, BT_FILE_INFO_A* info) {
    return with_file(h, false, [&](CDecodeFile& f) { return file_info(f, index, info); });
}
int32_t BT_File_GetFilesW(BT_FILE_HANDLE h, BT_FILE_ITEM_W* items) {
    return with_file(h, 0, [&](CDecodeFile& f) {
        // The span is sized from the reader's own file count, so the caller's array must hold
        // BT_File_GetFilesCount records; a null array answers 0.
        return items ? f.GetFilesW({items, static_cast<size_t>(f.GetFilesCount())}) : 0;
    });
}
int32_t BT_File_GetFilesA(BT_FILE_HANDLE h, BT_FILE_ITEM_A* items) {
    return with_file(h, 0, [&](CDecodeFile& f) {
        return items ? f.GetFilesA({items, static_cast<size_t>(f.GetFilesCount())}) : 0;
    });
}
bool BT_File_GetFileSHA1(BT_FILE_HANDLE h, int32_t index, uint8_t* sha1_20) {
    // A null output answers false before the reader is asked.
    return with_file(h, false, [&](CDecodeFile& f) { return sha1_20 && f.GetFileSHA1(index, sha1_20); });
}
bool BT_File_GetFileLastWriteTime(BT_FILE_HANDLE h, int32_t index, uint32_t* low, uint32_t* high) {
    return with_file(h, false, [&](CDecodeFile& f) {
        uint32_t lo = 0, hi = 0;
        // The outputs are written only on success and only when non-null; on failure the caller's
        // values stay as they were.
        if (!f.GetFileLastWriteTime(index, lo, hi)) return false;
        if (low) *low = lo;
        if (high) *high = hi;
        return true;
    });
}
bool BT_File_HasFileTime(BT_FILE_HANDLE h) {
    return with_file(h, false, [](CDecodeFile& f) { return f.HasFileTime(); });
}
bool BT_File_HasFileHash(BT_FILE_HANDLE h) {
    return with_file(h, false, [](CDecodeFile& f) { return f.HasFileHash(); });
}
int32_t BT_File_GetAnnouncesGroupCount(BT_FILE_HANDLE h) {
    return with_file(h, 0, [](CDecodeFile& f) { return f.GetAnnouncesGroupCount(); });
}
int32_t BT_File_GetAnnounceSize(BT_FILE_HANDLE h, int32_t tier) {
    return with_file(h, 0, [&](CDecodeFile& f) { return f.GetAnnounceSize(tier); });
}
int32_t BT_File_GetAllAnnounceSize(BT_FILE_HANDLE h) {
    return with_file(h, 0, [](CDecodeFile& f) { return f.GetAllAnnounceSize(); });
}
int32_t BT_File_GetAnnouncesW(BT_FILE_HANDLE h, int32_t tier, wchar_t* buffer, int32_t length) {
    // A dead handle answers 0 and leaves the buffer as it was, since the zero-fill happens only
    // inside the list writer.
    return with_file(h, 0, [&](CDecodeFile& f) { return write_url_list(tier_urls(f, tier), buffer, length); });
}
int32_t BT_File_GetAnnouncesA(BT_FILE_HANDLE h, int32_t tier, char* buffer, int32_t length) {
    return with_file(h, 0, [&](CDecodeFile& f) { return write_url_list(tier_urls(f, tier), buffer, length); });
}
int32_t BT_File_GetAllAnnouncesW(BT_FILE_HANDLE h, wchar_t* buffer, int32_t length) {
    return with_file(h, 0, [&](CDecodeFile& f) { return write_url_list(f.GetAllAnnounces(), buffer, length); });
}
int32_t BT_File_GetAllAnnouncesA(BT_FILE_HANDLE h, char* buffer, int32_t length) {
    return with_file(h, 0, [&](CDecodeFile& f) { return write_url_list(f.GetAllAnnounces(), buffer, length); });
}
int32_t BT_File_GetNodesCount(BT_FILE_HANDLE h) {
    return with_file(h, 0, [](CDecodeFile& f) { return f.GetNodesCount(); });
}
int32_t BT_File_GetNodesListW(BT_FILE_HANDLE h, BT_NODE_ITEM_W* items) {
    return with_file(h, 0, [&](CDecodeFile& f) { return fill_nodes(f, items); });
}
int32_t BT_File_GetNodesListA(BT_FILE_HANDLE h, BT_NODE_ITEM_A* items) {
    return with_file(h, 0, [&](CDecodeFile& f) { return fill_nodes(f, items); });
}

// ---- maker ----

BT_MAKE_HANDLE BT_Make_Open(void) {
    // The new maker is registered right away; its address is the handle that every BT_Make_ export
    // and either close entry looks up.
    return guarded<BT_MAKE_HANDLE>(
        nullptr, [] { return static_cast<BT_MAKE_HANDLE>(makers().Add(std::make_shared<CEncodeFile>())); });
}

// The third argument chooses the A conversion: paths and names use arg_name_a so bytes that are
// not text survive, and descriptive text uses arg_a. SetFile and SetPath both end in the maker's
// SetPath.
#define BT_MAKE_TEXT(Name, Setter, ArgA)                                    \
    void BT_Make_##Name##W(BT_MAKE_HANDLE h, const wchar_t* text) {         \
        with_maker_void(h, [&](CEncodeFile& m) { m.Setter(arg_w(text)); }); \
    }                                                                       \
    void BT_Make_##Name##A(BT_MAKE_HANDLE h, const char* text) {            \
        with_maker_void(h, [&](CEncodeFile& m) { m.Setter(ArgA(text)); });  \
    }
BT_MAKE_TEXT(SetFile, SetPath, arg_name_a)
BT_MAKE_TEXT(SetPath, SetPath, arg_name_a)
BT_MAKE_TEXT(SetRealName, SetRealName, arg_name_a)
BT_MAKE_TEXT(SetComments, SetComments, arg_a)
BT_MAKE_TEXT(SetPublisher, SetPublisher, arg_a)
BT_MAKE_TEXT(SetPublisher_Url, SetPublisherUrl, arg_a)
BT_MAKE_TEXT(SetCreatedBy, SetCreatedBy, arg_a)
BT_MAKE_TEXT(SetMainAnnounceUrl, SetMainAnnounceUrl, arg_a)
#undef BT_MAKE_TEXT

void BT_Make_AddAnnounceListW(BT_MAKE_HANDLE h, const wchar_t* const* urls, int32_t count) {
    with_maker_void(h, [&](CEncodeFile& m) {
        // A null list or a count below 1 adds no tier; a null entry becomes an empty URL. The
        // array must hold `count` pointers.
        if (!urls || count <= 0) return;
        std::vector<std::wstring> tier;
        tier.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) tier.push_back(arg_w(urls[i]));
        m.AddAnnounceList(tier);
    });
}
void BT_Make_AddAnnounceListA(BT_MAKE_HANDLE h, const char* const* urls, int32_t count) {
    with_maker_void(h, [&](CEncodeFile& m) {
        if (!urls || count <= 0) return;
        std::vector<std::wstring> tier;
        tier.reserve(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i) tier.push_back(arg_a(urls[i]));
        m.AddAnnounceList(tier);
    });
}
void BT_Make_AddAnnounceList2W(BT_MAKE_HANDLE h, const wchar_t* text) {
    with_maker_void(h, [&](CEncodeFile& m) { add_tier_from_text(m, arg_w(text)); });
}
void BT_Make_AddAnnounceList2A(BT_MAKE_HANDLE h, const char* text) {
    with_maker_void(h, [&](CEncodeFile& m) { add_tier_from_text(m, arg_a(text)); });
}
void BT_Make_ClearAnnounceList(BT_MAKE_HANDLE h) {
    with_maker_void(h, [](CEncodeFile& m) { m.ClearAnnounceList(); });
}
void BT_Make_SetPieceSize(BT_MAKE_HANDLE h, int32_t bytes) {
    // The byte count reaches the maker unchecked; any range rule is the maker's.
    with_maker_void(h, [&](CEncodeFile& m) { m.SetPieceSize(bytes); });
}
int32_t BT_Make_GetPieceSize(BT_MAKE_HANDLE h) {
    return with_maker(h, 0, [](CEncodeFile& m) { return m.GetPieceSize(); });
}
void BT_Make_SetFileHash(BT_MAKE_HANDLE h, bool on) {
    with_maker_void(h, [&](CEncodeFile& m) { m.SetFileHash(on); });
}
void BT_Make_SetFileTime(BT_MAKE_HANDLE h, bool on) {
    with_maker_void(h, [&](CEncodeFile& m) { m.SetFileTime(on); });
}
void BT_Make_SetCodePage(BT_MAKE_HANDLE h, int32_t code_page) {
    with_maker_void(h, [&](CEncodeFile& m) { m.SetCodePage(code_page); });
}
bool BT_Make_MakeTorrent(BT_MAKE_HANDLE h) {
    return with_maker(h, false, [](CEncodeFile& m) { return m.MakeTorrent(); });
}
double BT_Make_GetMakeProgress(BT_MAKE_HANDLE h) {
    return with_maker(h, 0.0, [](CEncodeFile& m) { return m.GetMakeProgress(); });
}
bool BT_Make_StopMake(void*) { return false; }
bool BT_Task_IsPause(void*) { return false; }
bool BT_Make_SaveToTorrentFileW(BT_MAKE_HANDLE h, const wchar_t* path, const char* key) {
    // A null path answers false before the maker is asked; the key goes through raw, and the A
    // twin converts its path with the name conversion.
    return with_maker(h, false, [&](CEncodeFile& m) { return path && m.SaveToTorrentFile(path, key); });
}
bool BT_Make_SaveToTorrentFileA(BT_MAKE_HANDLE h, const char* path, const char* key) {
    return with_maker(h, false, [&](CEncodeFile& m) { return path && m.SaveToTorrentFile(arg_name_a(path), key); });
}
void BT_Make_GetHexInfoHashW(BT_MAKE_HANDLE h, wchar_t* buffer, int32_t length) {
    with_maker_void(h, [&](CEncodeFile& m) { copy_w(m.GetHexInfoHash(), buffer, length); });
}
void BT_Make_GetHexInfoHashA(BT_MAKE_HANDLE h, char* buffer, int32_t length) {
    with_maker_void(h, [&](CEncodeFile& m) { copy_a(m.GetHexInfoHash(), buffer, length); });
}
bool BT_Make_GetBinInfoHash(BT_MAKE_HANDLE h, uint8_t* buffer, int32_t size) {
    // A size below 20 answers false without asking the maker, so the buffer must hold at least the
    // 20 raw bytes; the size is passed on as the maker's bound.
    return with_maker(
        h, false, [&](CEncodeFile& m) { return size >= 20 && m.GetBinInfoHash(buffer, static_cast<size_t>(size)); });
}
int64_t BT_Make_GetFileSize(BT_MAKE_HANDLE h) {
    // A dead handle answers 0, the same value as a maker with nothing to measure.
    return with_maker(h, int64_t{0}, [](CEncodeFile& m) { return m.GetFileSize(); });
}

}  // extern "C"
