#pragma once
// The resume file of a task: one byte per piece (1 = verified and on disk)
// behind a 44-byte header, protected by a SHA-1 of those bytes. Lets a task
// start without hashing its data again.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class CDecodeFile;
class CPieceCache;
class CStorage;
class mini_log;

struct piece_state_header {
    int64_t total_length = 0;
    int32_t piece_length = 0;
    int32_t piece_count = 0;
};

inline constexpr size_t kPieceStateHeaderSize = 44;

// The per-piece bytes of a file image, or nothing when the image is not a
// state file of exactly this torrent: wrong size, magic, lengths or count,
// a digest that does not match, or a byte other than 0 and 1. `why` (when
// given) names the first fault.
std::optional<std::vector<uint8_t>> parse_piece_state(std::span<const uint8_t> image, const piece_state_header& expect,
                                                      std::string* why = nullptr);
// The file image for these per-piece bytes.
std::vector<uint8_t> build_piece_state(const piece_state_header& header, std::span<const uint8_t> pieces);

class CPieceStateFile {
public:
    CPieceStateFile() = default;
    CPieceStateFile(const CPieceStateFile&) = delete;
    CPieceStateFile& operator=(const CPieceStateFile&) = delete;

    // Reads the file at `path` for `torrent`, whose data lies under
    // `folder`. Always succeeds; Trusted() tells whether the file was used.
    void Load(const CDecodeFile& torrent, std::wstring_view path, mini_log* log, std::wstring_view folder);

    // Records what is had now. Data written so far is synced first (through
    // `storage`, when given); pieces the cache holds only in memory are left
    // out. The file is written under a temporary name and renamed over the
    // old one, so a crash leaves either the old or the new state. False when
    // nothing was written.
    [[nodiscard]] bool Save(CPieceCache* cache, const std::vector<bool>& have, CStorage* storage);
    // Removes the file, so the next start checks the data by hash.
    void Discard();

    // A path was given and the torrent has pieces: the file is kept.
    bool InUse() const { return m_bInUse; }
    // The file was read and accepted: its bytes decide the start-up check.
    bool Trusted() const { return m_bTrusted; }
    bool PieceHad(int32_t piece) const {
        return piece >= 0 && static_cast<size_t>(piece) < m_vPieces.size() &&
               m_vPieces[static_cast<size_t>(piece)] == 1;
    }
    const std::wstring& Path() const { return m_strPath; }

private:
    void Log(const wchar_t* text);

    piece_state_header m_header;
    std::vector<uint8_t> m_vPieces;
    std::wstring m_strPath;
    bool m_bInUse = false;
    bool m_bTrusted = false;
    mini_log* m_pLog = nullptr;
};
