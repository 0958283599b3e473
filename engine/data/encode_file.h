#pragma once
// Maker of torrents from one file or a folder tree, saved as plain bencode or
// inside the encrypted container.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CAtomDicti;
class CAtomList;
namespace kavo {
class clock;
}

// One file found by the folder scan.
struct MakerFileRecord {
    std::unique_ptr<CAtomList> path_elements;  // UTF-8 folder names, file name last
    std::wstring full_path;
    int64_t length = 0;
    uint32_t LTime = 0;  // halves of the last-write time in 100 ns steps since 1601
    uint32_t HTime = 0;
};

class CEncodeFile {
public:
    // `clock` gives the creation date written into torrents.
    explicit CEncodeFile(kavo::clock* clock = nullptr);
    virtual ~CEncodeFile();
    CEncodeFile(const CEncodeFile&) = delete;
    CEncodeFile& operator=(const CEncodeFile&) = delete;

    // A folder makes a multi-file torrent, an existing file a single-file
    // one; a path that is neither keeps the earlier choice.
    void SetPath(std::wstring_view path);
    void SetRealName(std::wstring_view v) { display_name_ = v; }
    void SetPublisher(std::wstring_view v) { publisher_ = v; }
    void SetPublisherUrl(std::wstring_view v) { publisher_url_ = v; }
    // Kept but never written: made torrents name this maker.
    void SetCreatedBy(std::wstring_view v) { created_by_ = v; }
    void SetComments(std::wstring_view v) { comment_ = v; }
    void SetMainAnnounceUrl(std::wstring_view v) { announce_ = v; }
    // Taken as given; a make refuses sizes that are not positive or too large.
    void SetPieceSize(int32_t bytes) { piece_size_ = bytes; }
    void SetCodePage(int32_t cp) { code_page_ = cp; }
    void SetFileHash(bool on) { file_hash_ = on; }
    void SetFileTime(bool on) { file_time_ = on; }
    // Appends one announce tier (URLs in the ANSI code page). A make uses the
    // tiers up, so they are added again before each make.
    void AddAnnounceList(const std::vector<std::wstring>& urls);
    void ClearAnnounceList();

    // Hashes the files and builds the torrent text. False (and GetError())
    // when a file cannot be read in full or the settings cannot make one.
    bool MakeTorrent();
    [[nodiscard]] bool SaveToTorrentFile(std::wstring_view path, const char* key = nullptr);

    double GetMakeProgress() const { return progress_.load(std::memory_order_relaxed); }
    int32_t GetPieceSize() const { return piece_size_; }
    int64_t GetFileSize() const { return total_size_; }
    bool IsSingleFile() const { return single_file_; }
    const std::wstring& GetRealName() const { return display_name_; }
    const std::wstring& GetHexInfoHash() const { return hex_info_hash_; }
    const std::array<uint8_t, 20>& GetInfoHash() const { return info_hash_; }
    // False (nothing copied) for a null buffer or one below 20 bytes.
    bool GetBinInfoHash(uint8_t* out, size_t size) const;
    const std::string& GetTorrentText() const { return torrent_; }
    const std::vector<MakerFileRecord>& Files() const { return files_; }
    const std::string& GetError() const { return error_; }

private:
    void CollectFiles();
    void ScanFolder(const std::wstring& relative);
    std::unique_ptr<CAtomDicti> MakeFileInfo();
    std::unique_ptr<CAtomDicti> MakeFolderInfo();
    std::wstring GetName();
    void AddCommonInfoKeys(CAtomDicti& info, std::string pieces);
    void SetProgress(int64_t done, int64_t total);

    kavo::clock* clock_;
    std::wstring source_;
    std::deque<std::wstring> pending_;
    std::vector<MakerFileRecord> files_;
    int64_t total_size_ = 0;
    bool single_file_ = true;
    std::wstring display_name_, announce_;
    int32_t code_page_ = 936;
    std::wstring comment_, created_by_, publisher_, publisher_url_;
    int32_t piece_size_ = 0x80000;
    bool file_hash_ = false, file_time_ = false;
    std::unique_ptr<CAtomList> tiers_;
    std::array<uint8_t, 20> info_hash_{};
    std::wstring hex_info_hash_;
    std::atomic<double> progress_{0.0};
    std::string torrent_;
    std::string error_;
};
