#pragma once
// The sound reader: the caller pushes PCM in pieces of any size, a feeder
// thread hands it to the device one 40 ms chunk at a time, and the caller
// paces itself by the time still queued.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "output/sound_format.h"
#include "output/sound_ring.h"
#include "output/sound_sink.h"

class ds_sounder {
public:
    explicit ds_sounder(kavo::sound::sink_factory devices);
    virtual ~ds_sounder();
    ds_sounder(const ds_sounder&) = delete;
    ds_sounder& operator=(const ds_sounder&) = delete;

    // 0, or -1 no device, -3 format refused, -6 device set-up failed,
    // -100 a device was opened by an earlier start.
    int Start(int channels, int bits, int rate);
    void SetChannels(int mode);
    void Clear();
    // Milliseconds of sound queued in the ring.
    int QueuedMilliseconds() const;
    // Copies, applies volume and channel mode, queues. 0, or -1 when the
    // ring cannot hold the data.
    int Push(std::span<const uint8_t> data);
    // Returns the volume in force; values above 100 are ignored.
    uint32_t SetVolume(uint32_t volume);

    bool started() const { return started_; }
    uint32_t chunk_bytes() const { return chunk_bytes_; }
    const sound_ring_buffer& ring() const { return ring_; }

private:
    void Stop();
    void FeederLoop();
    void FillChunk(std::span<uint8_t> block);

    kavo::sound::sink_factory devices_;
    std::unique_ptr<kavo::sound::sink> sink_;
    std::atomic<bool> started_{false};
    kavo::sound::pcm_format format_;  // filled once a device exists
    std::atomic<uint64_t> bytes_per_second_{0};
    uint32_t chunk_bytes_ = 0;
    std::atomic<bool> running_{false};
    std::thread feeder_;
    sound_ring_buffer ring_;
    std::atomic<uint32_t> volume_{100};
    // As given to Start; the time is 0 until all three are set.
    std::atomic<int> channels_{0}, bits_{0}, rate_{0};
    std::atomic<kavo::sound::channel_mode> mode_{kavo::sound::channel_mode::off};

    // Push side: the bytes of a frame split across pushes wait here, so the
    // ring only ever holds whole frames.
    std::mutex push_mutex_;
    std::vector<uint8_t> scratch_;
    std::vector<uint8_t> partial_frame_;

    // Feeder side: ring writes seen at the previous chunk, to tell a stream
    // that ended from one that is still arriving.
    uint64_t writes_at_last_chunk_ = 0;
};
