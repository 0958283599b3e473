#pragma once
// Reader of torrent files (bencoded metainfo) and the validator of decoded
// tracker replies.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/data/file_info.h"
#include "engine/data/file_item_records.h"

class CAtom;
class CAtomList;
class task_settings;
class mini_log;

// Larger torrent files are refused unread. This still holds the hashes of
// over three million pieces: more than 3 TiB in pieces of 1 MiB.
inline constexpr int64_t kMaxTorrentFileSize = 64ll << 20;
// Pieces above this cannot be cached or checked sensibly; such torrents are
// refused.
inline constexpr int64_t kMaxPieceLength = 128ll << 20;

class CDecodeFile {
public:
    // `settings` are the task's; without them files keep their own names
    // (file handles of the torrent-file interface).
    explicit CDecodeFile(task_settings* settings = nullptr);
    virtual ~CDecodeFile();
    CDecodeFile(const CDecodeFile&) = delete;
    CDecodeFile& operator=(const CDecodeFile&) = delete;

    // Reads and validates the torrent at `path`. On any failure the object
    // is left empty and GetError() says why. The key has no effect.
    [[nodiscard]] bool Open(std::wstring_view path, int32_t code_page = 936, std::wstring_view key = {});
    // The same for a torrent already in memory.
    [[nodiscard]] bool OpenBuffer(std::string_view bytes, int32_t code_page = 936);
    // Why the last Open failed; empty after a success.
    const std::string& GetError() const { return error_; }

    bool IsFile() const { return single_file_; }
    const std::wstring& GetTorrentName() const { return name_; }
    const std::wstring& GetCreatedBy() const { return created_by_; }
    const std::wstring& GetComments() const { return comment_; }
    const std::wstring& GetPublisher() const { return publisher_; }
    const std::wstring& GetPublisherUrl() const { return publisher_url_; }
    const std::wstring& GetMainAnnounce() const { return announce_; }
    const std::wstring& GetEncoding() const { return encoding_; }

    int GetFilesCount() const { return static_cast<int>(files_.size()); }
    const std::vector<CFileInfo>& Files() const { return files_; }
    const uint8_t* GetInfoHash() const { return info_hash_.data(); }
    const std::wstring& GetHexInfoHash() const { return hex_info_hash_; }
    // CRC-32 of the info hash; the transport knows the task by it.
    uint32_t GetTaskId() const { return task_id_; }

    int32_t GetLanCodePage() const { return code_page_; }
    int64_t GetCreateTime() const { return creation_date_; }
    int32_t GetPieceSize() const { return piece_length_; }
    int32_t GetPieceCount() const { return piece_count_; }
    int64_t GetFileSize() const { return total_length_; }
    // The 20-byte hash of piece `index`, or null outside [0, piece count).
    const uint8_t* GetPieceHash(int32_t index) const;
    // Bytes of piece `index` (the last one may be short); 0 outside.
    int32_t GetPieceLength(int32_t index) const;

    int GetAnnouncesGroupCount() const { return static_cast<int>(tiers_.size()); }
    // Elements of the tier's list, every kind counted; 0 for a bad tier.
    int GetAnnounceSize(int tier) const;
    int GetAllAnnounceSize() const { return static_cast<int>(all_announces_.size()); }
    // Replaces `out` with the string URLs of the tier (nothing for a bad tier).
    void GetAnnounces(int tier, std::vector<std::wstring>& out) const;
    const std::vector<std::wstring>& GetAllAnnounces() const { return all_announces_; }

    int GetNodesCount() const { return static_cast<int>(nodes_.size()); }
    const std::map<std::wstring, int32_t>& GetNodes() const { return nodes_; }

    bool HasFileHash() const { return has_file_hash_; }
    bool HasFileTime() const { return has_file_time_; }
    bool GetFileSHA1(int index, uint8_t out[20]) const;
    // Empties `path` and sets `length` to -1 first; false for a bad index.
    bool GetFileInfo(int index, std::wstring& path, int64_t& length) const;
    // The low ("LTime") and high ("HTime") halves of the file's last-write
    // time; false without file times or for a bad index.
    bool GetFileLastWriteTime(int index, uint32_t& low, uint32_t& high) const;
    // One record per file, at most items.size(); returns how many were filled.
    int GetFilesA(std::span<BT_FILE_ITEM_A> items) const;
    int GetFilesW(std::span<BT_FILE_ITEM_W> items) const;

private:
    void Clear();
    void Parse(std::string_view bytes);  // throws metainfo_error
    void ParseRoot();
    void ParseInfo();
    bool UseHashName() const;

    task_settings* settings_;
    std::unique_ptr<CAtom> root_;
    std::string error_;
    std::wstring announce_, publisher_, publisher_url_, comment_;
    int64_t creation_date_ = 0;
    std::wstring created_by_;
    int32_t code_page_ = 936;
    std::wstring encoding_;
    int32_t piece_length_ = 0;
    int32_t piece_count_ = 0;
    std::wstring name_;
    std::array<uint8_t, 20> info_hash_{};
    std::wstring hex_info_hash_;
    bool single_file_ = false;
    int64_t total_length_ = 0;
    std::string pieces_;  // piece i's hash is bytes [20 i, 20 i + 20)
    std::vector<CFileInfo> files_;
    std::vector<const CAtomList*> tiers_;  // lists inside the tree
    std::vector<std::wstring> all_announces_;
    std::map<std::wstring, int32_t> nodes_;
    bool has_file_hash_ = false;
    std::string file_hash_key_;
    bool has_file_time_ = false;
    uint32_t task_id_ = 0;
};

// Checks a decoded tracker reply before its peers are used; writes one line
// to `log` (when given) and answers false at the first fault.
bool check_peers(const CAtom* reply, mini_log* log, bool compact);
