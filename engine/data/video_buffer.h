#pragma once
// Start-up buffering of the player: once a read finds data missing, counts
// the bytes that arrive at or after the wanted position, up to 1 MiB, so the
// player can show how far buffering has come.
#include <atomic>
#include <cstdint>

class CDecodeFile;
class mini_log;

class CVideoBuffer {
public:
    static constexpr int32_t kBufferSize = 0x100000;

    // What the buffer needs of the task: the torrent (piece length and
    // count) and whether anything is left to download.
    class Mediator {
    public:
        virtual ~Mediator() = default;
        virtual CDecodeFile* Torrent() = 0;
        virtual int64_t AmountLeft() = 0;
    };

    CVideoBuffer(Mediator* owner, mini_log* log);
    virtual ~CVideoBuffer() = default;
    CVideoBuffer(const CVideoBuffer&) = delete;
    CVideoBuffer& operator=(const CVideoBuffer&) = delete;

    // Buffering flag; sizes are 0 once the download is complete. Null
    // outputs are skipped.
    bool GetInfo(int32_t* size, int32_t* buffered);

    // Starts counting towards `target`.
    void Arm(int64_t target);
    // A new playback position: arms unless its piece is had or lies among
    // the last five pieces (those come soon enough anyway). True when armed.
    bool ArmForSeek(int64_t position, bool piece_had);
    // Player gave up waiting: flag off, count 0.
    void Close();
    // A block of the torrent arrived at `position`.
    void BlockCameIn(int64_t position, int64_t length);

    bool IsBuffering() const { return m_bBuffering.load(); }
    int64_t Target() const { return m_lTarget.load(); }
    int32_t Buffered() const { return m_nBuffered.load(); }

private:
    // The player's thread and the data threads touch these without a lock.
    std::atomic<int32_t> m_nBuffered{0};
    int32_t m_nPieceLength = 0;
    int32_t m_nPieceCount = 0;
    std::atomic<bool> m_bBuffering{false};
    std::atomic<int64_t> m_lTarget{-1};
    Mediator* m_pOwner;
};
