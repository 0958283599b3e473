#include "engine/data/piece_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/data/decode_file.h"
#include "engine/data/piece_cache.h"
#include "engine/data/storage.h"
#include "foundation/file.h"
#include "foundation/mini_log.h"
#include "foundation/sha1.h"
#include "platform/fs/fs.h"

using kavo::platform::fs_name;
using kavo::platform::unique_fd;

namespace {

constexpr char kMagic[8] = {'V', 'O', 'S', 'S', 'B', 'E', 'R', 'G'};

template <class T>
T load_le(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // the file is little-endian, as is this machine
    return v;
}

template <class T>
void store_le(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

bool fail(std::string* why, const char* text) {
    if (why) *why = text;
    return false;
}

bool write_whole(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> parse_piece_state(std::span<const uint8_t> image, const piece_state_header& expect,
                                                      std::string* why) {
    const auto check = [&]() -> bool {
        if (expect.piece_count < 0) return fail(why, "negative piece count");
        if (image.size() != kPieceStateHeaderSize + static_cast<size_t>(expect.piece_count))
            return fail(why, "size does not match the piece count");
        const uint8_t* p = image.data();
        if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return fail(why, "bad magic");
        if (load_le<int64_t>(p + 8) != expect.total_length) return fail(why, "total length differs");
        if (load_le<int32_t>(p + 36) != expect.piece_length) return fail(why, "piece length differs");
        if (load_le<int32_t>(p + 40) != expect.piece_count) return fail(why, "piece count differs");
        const auto pieces = image.subspan(kPieceStateHeaderSize);
        const auto digest = sha1_of(pieces);
        if (std::memcmp(digest.data(), p + 16, 20) != 0) return fail(why, "digest does not match");
        for (uint8_t b : pieces)
            if (b > 1) return fail(why, "piece byte out of range");
        return true;
    };
    if (!check()) return std::nullopt;
    return std::vector<uint8_t>(image.begin() + kPieceStateHeaderSize, image.end());
}

std::vector<uint8_t> build_piece_state(const piece_state_header& header, std::span<const uint8_t> pieces) {
    std::vector<uint8_t> image(kPieceStateHeaderSize + pieces.size());
    std::memcpy(image.data(), kMagic, sizeof kMagic);
    store_le<int64_t>(image.data() + 8, header.total_length);
    const auto digest = sha1_of(pieces);
    std::memcpy(image.data() + 16, digest.data(), 20);
    store_le<int32_t>(image.data() + 36, header.piece_length);
    store_le<int32_t>(image.data() + 40, header.piece_count);
    if (!pieces.empty()) std::memcpy(image.data() + kPieceStateHeaderSize, pieces.data(), pieces.size());
    return image;
}

void CPieceStateFile::Log(const wchar_t* text) {
    if (m_pLog) m_pLog->Write(L"%ls", text);
}

void CPieceStateFile::Load(const CDecodeFile& torrent, std::wstring_view path, mini_log* log,
                           std::wstring_view folder) {
    m_pLog = log;
    m_bInUse = m_bTrusted = false;
    m_strPath = path;
    m_vPieces.clear();
    if (path.empty()) {
        Log(L"not use state file<<");
        return;
    }
    m_header = {torrent.GetFileSize(), torrent.GetPieceSize(), torrent.GetPieceCount()};
    if (m_header.piece_count <= 0) return;
    m_vPieces.assign(static_cast<size_t>(m_header.piece_count), 0);
    m_bInUse = true;

    // The state describes data under its final names; while the first file
    // is still missing there, the data is checked by hash instead.
    if (torrent.Files().empty() || !file_exists(std::wstring(folder) + torrent.Files().front().path)) return;
    std::string bytes;
    const int64_t size = get_file_size(m_strPath);
    if (size != static_cast<int64_t>(kPieceStateHeaderSize) + m_header.piece_count) return;
    if (!kavo::platform::read_file(fs_name(m_strPath), bytes)) return;
    auto pieces = parse_piece_state({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, m_header);
    if (!pieces) return;
    Log(L"use state file<");
    m_vPieces = std::move(*pieces);
    m_bTrusted = true;
}

void CPieceStateFile::Discard() {
    if (m_bInUse) remove_file(m_strPath);
}

bool CPieceStateFile::Save(CPieceCache* cache, const std::vector<bool>& have, CStorage* storage) {
    if (!m_bInUse) return false;
    if (have.size() != m_vPieces.size()) {
        remove_file(m_strPath);  // it no longer describes the data
        return false;
    }
    // Order matters: the have bits first, then the pieces held in memory
    // (a piece flushed in between was written before it left memory), then
    // the sync that puts all of it on the device.
    std::vector<uint8_t> pieces(have.size());
    for (size_t i = 0; i < have.size(); ++i) pieces[i] = have[i] ? 1 : 0;
    if (cache) {
        std::vector<int32_t> in_memory;
        cache->GetMemoryOnlyPieces(in_memory);
        for (int32_t p : in_memory)
            if (p >= 0 && static_cast<size_t>(p) < pieces.size()) pieces[static_cast<size_t>(p)] = 0;
    }
    if (storage && !storage->SyncWrittenFiles()) return false;  // the older file stays true

    const std::vector<uint8_t> image = build_piece_state(m_header, pieces);
    const std::string target = fs_name(m_strPath);
    const std::string temp = target + ".part";
    (void)create_directories(path_dir(m_strPath));  // a failure shows as the open below failing
    // The temporary name is made afresh: whatever stands there (a link
    // another user planted in a shared folder) is removed, never written
    // through.
    ::unlink(temp.c_str());
    unique_fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    const bool written = fd && write_whole(fd.get(), image.data(), image.size()) && ::fsync(fd.get()) == 0;
    fd.reset();
    if (!written || ::rename(temp.c_str(), target.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself must survive a crash too.
    unique_fd dir(::open(fs_name(path_dir(m_strPath)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    m_vPieces = std::move(pieces);
    return true;
}
