/*
 * Builds a bencoded torrent from one file or a folder tree, and saves it either plain or inside
 * the encrypted container. SetPath picks the layout, the setters fill in the fields, and
 * MakeTorrent then hashes the data. MakeFileInfo reads a single file piece by piece.
 * MakeFolderInfo first has CollectFiles and ScanFolder walk the tree breadth first into files_,
 * then hashes all the files' bytes as one stream whose pieces cross file ends. The SHA-1 of the
 * info dictionary becomes the info hash, the encoded root dictionary is kept in torrent_ for
 * SaveToTorrentFile, and every failure inside a make is thrown as make_error and turned into
 * GetError() text by MakeTorrent.
 */
#include "engine/data/encode_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "engine/data/decode_file.h"
#include "engine/data/torrent_container.h"
#include "foundation/bencode.h"
#include "foundation/file.h"
#include "foundation/sha1.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"

using kavo::platform::from_fs_name;
using kavo::platform::fs_name;

namespace {

// Carries the reason a make fails out of the scan and the hashing.
struct make_error {
    std::string why;
};

// Throws out of whatever scan or hashing step is running. Only MakeTorrent catches it, so anything
// that calls this must run inside a make.
[[noreturn]] void refuse(std::string why) { throw make_error{std::move(why)}; }

std::unique_ptr<CAtomString> utf8_atom(std::wstring_view text) {
    return std::make_unique<CAtomString>(wide_to_utf8(text));
}

// A file or folder name goes in as the bytes the file system holds: UTF-8
// for a name that is text, the name's own bytes where it is not, so a peer
// that has the file finds it under the same name.
std::unique_ptr<CAtomString> name_atom(std::wstring_view name) {
    return std::make_unique<CAtomString>(kavo::platform::name_encode(name));
}

std::unique_ptr<CAtomString> bytes_atom(const std::array<uint8_t, 20>& h) {
    return std::make_unique<CAtomString>(h.data(), h.size());
}

// Seconds and nanoseconds since 1970 as the 100 ns count since 1601 that
// torrents carry in "LTime"/"HTime".
uint64_t file_time(const struct timespec& t) {
    constexpr uint64_t kEpochGap = 11644473600ull;  // seconds from 1601 to 1970
    // At the epoch, tv_sec 0 gives 116444736000000000. Nanoseconds below 100 are dropped, so 250
    // ns adds 2.
    return (static_cast<uint64_t>(t.tv_sec) + kEpochGap) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100;
}

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// Closes the digest and resets it in the same step, so one state can hash the next piece or file
// without a separate init.
std::array<uint8_t, 20> finish(sha1_state& s) {
    std::array<uint8_t, 20> out{};
    sha1_final(&s, out.data());
    sha1_init(&s);
    return out;
}

}  // namespace

// Without a clock the wall clock is used, so clock_ is never null.
CEncodeFile::CEncodeFile(kavo::clock* clock)
    : clock_(clock ? clock : &kavo::wall_clock()), tiers_(std::make_unique<CAtomList>()) {}

CEncodeFile::~CEncodeFile() = default;

void CEncodeFile::SetPath(std::wstring_view path) {
    source_ = path;
    if (is_directory(path)) {
        source_ = normalize_dir(path);
        single_file_ = false;
    } else if (file_exists(path)) {
        single_file_ = true;
    }
}

void CEncodeFile::AddAnnounceList(const std::vector<std::wstring>& urls) {
    auto tier = std::make_unique<CAtomList>();
    for (const auto& url : urls) tier->Append(std::make_unique<CAtomString>(to_ansi(url)));
    tiers_->Append(std::move(tier));
}

void CEncodeFile::ClearAnnounceList() { tiers_->Clear(); }

// Copies exactly 20 bytes. Any buffer at least that large is accepted, and only its first 20 bytes
// are written.
bool CEncodeFile::GetBinInfoHash(uint8_t* out, size_t size) const {
    if (!out || size < info_hash_.size()) return false;
    std::copy(info_hash_.begin(), info_hash_.end(), out);
    return true;
}

// With nothing to hash (total 0) progress reads 100. Otherwise 1 byte of 3 stores 33.0, not 33.33.
void CEncodeFile::SetProgress(int64_t done, int64_t total) {
    // Whole percents: divided as integers, then stored as a double.
    progress_.store(total > 0 ? static_cast<double>(done * 100 / total) : 100.0,  // NOLINT(bugprone-integer-division)
                    std::memory_order_relaxed);
}

// Each make starts from an empty text, file list and error, so a failed make never shows those of
// an earlier one.
bool CEncodeFile::MakeTorrent() {
    torrent_.clear();
    files_.clear();
    pending_.clear();
    total_size_ = 0;
    error_.clear();
    try {
        // A piece size of zero would never advance through the data.
        if (piece_size_ <= 0 || piece_size_ > kMaxPieceLength)
            refuse("piece size must be between 1 and " + std::to_string(kMaxPieceLength) + " bytes");
        // The piece size is checked before either builder runs, since both size their read buffers
        // from it.
        std::unique_ptr<CAtomDicti> info = single_file_ ? MakeFileInfo() : MakeFolderInfo();
        const std::string encoded_info = bencode_encode(*info);
        // The info hash covers only the encoded info dictionary, so announce, comment and date can
        // change without changing it.
        info_hash_ = sha1_of({reinterpret_cast<const uint8_t*>(encoded_info.data()), encoded_info.size()});
        hex_info_hash_ = to_wide(hash_to_hex(info_hash_.data()));

        CAtomDicti root;
        root.Put("info", std::move(info));
        root.Put("announce", std::make_unique<CAtomString>(to_ansi(announce_)));
        root.Put("created by", std::make_unique<CAtomString>("HarnfoldAPI/2.0"));
        root.Put("creation date", std::make_unique<CAtomLong>(clock_->NowSec()));
        root.Put("codepage", std::make_unique<CAtomLong>(code_page_));
        root.Put("encoding", std::make_unique<CAtomString>("UTF-8"));
        if (!comment_.empty()) root.Put("comment", utf8_atom(comment_));
        // The tiers go into this torrent; the next make starts a new list.
        auto tiers = std::exchange(tiers_, std::make_unique<CAtomList>());
        // An empty tier list is left out rather than written as an empty list. A make refused
        // earlier throws before the exchange, so its tiers stay for the next try.
        if (!tiers->IsEmpty()) root.Put("announce-list", std::move(tiers));
        torrent_ = bencode_encode(root);
    } catch (const make_error& e) {
        torrent_.clear();
        error_ = e.why;
        return false;
    }
    return true;
}

// A single-file torrent is always named after its file, overriding SetRealName. A folder uses the
// name set by SetRealName, or else the last path element once trailing slashes are stripped. A
// name the reader would refuse throws make_error.
std::wstring CEncodeFile::GetName() {
    if (single_file_) {
        display_name_ = path_file_name(source_);
    } else if (display_name_.empty()) {
        std::wstring_view folder = source_;
        while (!folder.empty() && folder.back() == L'/') folder.remove_suffix(1);
        display_name_ = path_file_name(folder);
    }
    if (!torrent_path_element_error(display_name_).empty())
        refuse("the torrent name \"" + wide_to_utf8(display_name_) + "\" cannot name a file or folder");
    return display_name_;
}

// Adds the keys both layouts share. GetName can throw from here, so this too must only run inside
// a make.
void CEncodeFile::AddCommonInfoKeys(CAtomDicti& info, std::string pieces) {
    info.Put("piece length", std::make_unique<CAtomLong>(piece_size_));
    info.Put("pieces", std::make_unique<CAtomString>(std::move(pieces)));
    info.Put("name", name_atom(GetName()));
    if (!publisher_.empty()) info.Put("publisher", utf8_atom(publisher_));
    if (!publisher_url_.empty()) info.Put("publisher-url", std::make_unique<CAtomString>(to_ansi(publisher_url_)));
}

std::unique_ptr<CAtomDicti> CEncodeFile::MakeFileInfo() {
    // Opening a pipe or a device would wait or read forever.
    struct stat st {};
    if (::stat(fs_name(source_).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        refuse(wide_to_utf8(source_) + " is not a regular file");
    // A negative size means the size could not be read. It counts as 0 in the total and is refused
    // once the open is checked.
    const int64_t size = get_file_size(source_);
    total_size_ = std::max<int64_t>(size, 0);
    unique_file f(open_file(source_, L"rb"));
    if (!f || size < 0) refuse("cannot open " + wide_to_utf8(source_));
    std::string pieces;
    // The buffer holds one piece, or the whole file when that is smaller. An empty file still gets
    // one byte and yields no piece hashes.
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(piece_size_, std::max<int64_t>(size, 1))));
    // With 1,200,000 bytes and 524288-byte pieces, reads of 524288, 524288 and 151424 bytes give
    // three hashes, 60 bytes of pieces.
    for (int64_t done = 0; done < size;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(piece_size_, size - done));
        if (std::fread(chunk.data(), 1, want, f.get()) != want) refuse("short read of " + wide_to_utf8(source_));
        const auto h = sha1_of({chunk.data(), want});
        pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
        done += static_cast<int64_t>(want);
        SetProgress(done, size);
    }
    auto info = std::make_unique<CAtomDicti>();
    info->Put("length", std::make_unique<CAtomLong>(size));
    AddCommonInfoKeys(*info, std::move(pieces));
    return info;
}

// The top folder's files come first in name order, then each subfolder's, in the order the
// subfolders were queued.
void CEncodeFile::CollectFiles() {
    ScanFolder(L"");
    while (!pending_.empty()) {
        const std::wstring relative = std::move(pending_.front());
        pending_.pop_front();
        ScanFolder(relative);
    }
}

// Lists one folder under source_, queues its subfolders on pending_, and appends its regular files
// to files_ while adding their sizes to total_size_.
void CEncodeFile::ScanFolder(const std::wstring& relative) {
    const std::wstring folder = source_ + relative;
    std::unique_ptr<DIR, dir_closer> dir(opendir(fs_name(folder).c_str()));
    if (!dir) refuse("cannot list " + wide_to_utf8(folder));
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir.get()))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);  // dot names stay private
    std::sort(names.begin(), names.end());                       // the same torrent whatever the directory order

    for (const std::string& name : names) {
        struct stat st {};
        // An entry that vanished or cannot be read between listing and stat is skipped.
        if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // A link to a file is taken as the file; a link to a folder is
            // never followed, so a loop of links cannot make the scan endless.
            if (fstatat(dirfd(dir.get()), name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        }
        // The name is checked before the type tests below, so a bad name refuses the make even for
        // an entry that would be skipped, such as a pipe.
        const std::wstring wide_name = from_fs_name(name);
        // The reader refuses a torrent with such a name, so a make that took
        // it would only look successful.
        if (const std::string why = torrent_path_element_error(wide_name); !why.empty())
            refuse(wide_to_utf8(relative + wide_name).append(": cannot be a torrent path (").append(why).append(")"));
        if (S_ISDIR(st.st_mode)) {
            pending_.push_back(relative + wide_name + L'/');
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;  // a pipe or a device would never end
        MakerFileRecord rec;
        rec.path_elements = std::make_unique<CAtomList>();
        // relative is empty or ends in '/', so each find stops at a separator. "a/b/" yields "a"
        // then "b", and empty pieces between doubled slashes are skipped.
        size_t start = 0;
        while (start < relative.size()) {
            const size_t end = relative.find(L'/', start);
            if (end > start)
                rec.path_elements->Append(name_atom(std::wstring_view(relative).substr(start, end - start)));
            start = end + 1;
        }
        rec.path_elements->Append(name_atom(wide_name));
        rec.full_path = folder + wide_name;
        // For a followed link, st describes the target, so the size and time recorded are the
        // target's.
        rec.length = st.st_size;
        // The low 32 bits go into LTime and the high 32 bits into HTime.
        const uint64_t t = file_time(st.st_mtim);
        rec.LTime = static_cast<uint32_t>(t);
        rec.HTime = static_cast<uint32_t>(t >> 32);
        total_size_ += rec.length;
        files_.push_back(std::move(rec));
    }
}

// piece_digest carries across file ends, so one piece may span several files, while file_digest
// restarts for each file.
std::unique_ptr<CAtomDicti> CEncodeFile::MakeFolderInfo() {
    CollectFiles();
    std::string pieces;
    auto file_list = std::make_unique<CAtomList>();
    std::vector<uint8_t> chunk(static_cast<size_t>(piece_size_));
    sha1_state piece_digest, file_digest;
    sha1_init(&piece_digest);
    int64_t in_piece = 0, done = 0;
    for (MakerFileRecord& rec : files_) {
        unique_file f(open_file(rec.full_path, L"rb"));
        if (!f) refuse("cannot open " + wide_to_utf8(rec.full_path));
        sha1_init(&file_digest);
        for (int64_t left = rec.length; left > 0;) {
            // A read never crosses a piece end, so a piece is complete exactly when in_piece
            // reaches piece_size_. With 4-byte pieces and files of 3 and 6 bytes, the reads are 3,
            // then 1, 4 and 1, giving two full pieces and a trailing partial one.
            const size_t want = static_cast<size_t>(std::min<int64_t>(piece_size_ - in_piece, left));
            // A file that shrank since the scan is refused rather than hashed short, because its
            // scanned length goes into the torrent.
            if (std::fread(chunk.data(), 1, want, f.get()) != want)
                refuse(wide_to_utf8(rec.full_path) + " ended before its listed length");
            sha1_update(&piece_digest, chunk.data(), want);
            if (file_hash_) sha1_update(&file_digest, chunk.data(), want);
            left -= static_cast<int64_t>(want);
            in_piece += static_cast<int64_t>(want);
            done += static_cast<int64_t>(want);
            if (in_piece == piece_size_) {
                const auto h = finish(piece_digest);
                pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
                in_piece = 0;
            }
            SetProgress(done, total_size_);
        }
        auto entry = std::make_unique<CAtomDicti>();
        entry->Put("length", std::make_unique<CAtomLong>(rec.length));
        // The path list is moved out of the record, so after a make the entries in files_ no
        // longer hold their path elements.
        entry->Put("path", std::move(rec.path_elements));
        if (file_time_) {
            // Each half is written as a signed 32-bit number.
            entry->Put("LTime", std::make_unique<CAtomLong>(static_cast<int32_t>(rec.LTime)));
            entry->Put("HTime", std::make_unique<CAtomLong>(static_cast<int32_t>(rec.HTime)));
        }
        if (file_hash_) entry->Put("filehash", bytes_atom(finish(file_digest)));
        file_list->Append(std::move(entry));
    }
    // The trailing partial piece is hashed here. When the total is a multiple of the piece size,
    // in_piece is 0 and no extra hash is added.
    if (in_piece > 0) {
        const auto h = finish(piece_digest);
        pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    auto info = std::make_unique<CAtomDicti>();
    info->Put("files", std::move(file_list));
    AddCommonInfoKeys(*info, std::move(pieces));
    return info;
}

// Writes whatever torrent_ holds. A key first wraps it through EncryptTorrent.
bool CEncodeFile::SaveToTorrentFile(std::wstring_view path, const char* key) {
    const auto* text = reinterpret_cast<const uint8_t*>(torrent_.data());
    std::optional<std::vector<uint8_t>> container;
    std::span<const uint8_t> bytes(text, torrent_.size());
    if (key) {
        // Built before the file is touched, so a refused key leaves it alone.
        container = EncryptTorrent(key, bytes);
        if (!container) return false;
        bytes = *container;
    }
    // "wb+" truncates an existing file.
    unique_file f(open_file(path, L"wb+"));
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
    // The close result counts too, since buffered bytes may only fail to reach the file when it is
    // closed.
    return std::fclose(f.release()) == 0 && written;
}
