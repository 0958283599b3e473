#include "output/sound_reader.h"

#include <algorithm>
#include <climits>
#include <system_error>

using namespace kavo::sound;

ds_sounder::ds_sounder(sink_factory devices) : devices_(std::move(devices)) {}

ds_sounder::~ds_sounder() { Stop(); }

int ds_sounder::Start(int channels, int bits, int rate) {
    // A device opened by an earlier start stays; this start changes nothing.
    if (sink_) return -100;
    channels_ = channels;
    bits_ = bits;
    rate_ = rate;
    sink_ = devices_ ? devices_() : nullptr;
    if (!sink_) return -1;

    if (channels > 0 && bits > 0 && rate > 0) format_ = pcm_format{uint32_t(channels), uint32_t(bits), uint32_t(rate)};
    bytes_per_second_ = format_.bytes_per_second();
    chunk_bytes_ = format_.chunk_bytes();
    if (!format_.playable()) return -3;
    if (const int opened = sink_->open(format_, kDeviceChunks); opened != 0) return opened;

    // The device begins with a buffer of silence, never with stale memory.
    const std::vector<uint8_t> silence(chunk_bytes_, silence_byte(format_.bits));
    for (uint32_t i = 0; i < kDeviceChunks; ++i) sink_->write(silence);

    writes_at_last_chunk_ = ring_.writes();
    running_ = true;
    try {
        feeder_ = std::thread([this] { FeederLoop(); });
    } catch (const std::system_error&) {
        running_ = false;
        sink_->close();
        return -1;
    }
    started_ = true;
    return 0;
}

void ds_sounder::Stop() {
    if (!started_) return;
    started_ = false;
    running_ = false;
    sink_->interrupt();
    if (feeder_.joinable()) feeder_.join();
    sink_->close();
}

void ds_sounder::FeederLoop() {
    std::vector<uint8_t> block(chunk_bytes_);
    while (running_) {
        const room r = sink_->wait_room();
        if (r == room::stopped) break;
        if (r != room::ready) continue;
        FillChunk(block);
        sink_->write(block);
    }
}

void ds_sounder::FillChunk(std::span<uint8_t> block) {
    mini_lock lock(ring_.mutex());
    const size_t queued = ring_.size();
    const uint64_t writes = ring_.writes();
    size_t taken = 0;
    if (queued >= block.size()) {
        ring_.read(block);
        taken = block.size();
    } else if (queued > 0 && writes == writes_at_last_chunk_) {
        // Nothing arrived for a whole chunk: the stream has ended, so its
        // short tail plays now, padded with silence, instead of waiting for
        // data that will never come.
        taken = ring_.read_some(block);
    }
    writes_at_last_chunk_ = writes;
    std::fill(block.begin() + std::ptrdiff_t(taken), block.end(), silence_byte(format_.bits));
}

void ds_sounder::SetChannels(int mode) { mode_ = channel_mode_from(mode); }

void ds_sounder::Clear() {
    std::lock_guard push_lock(push_mutex_);
    partial_frame_.clear();
    ring_.clear();
}

int ds_sounder::QueuedMilliseconds() const {
    if (channels_ == 0 || bits_ == 0 || rate_ == 0) return 0;
    const uint64_t per_second = bytes_per_second_;
    if (per_second == 0) return 0;
    // 64-bit: a 32-bit product would wrap once about 4 MB are queued.
    const uint64_t ms = uint64_t(ring_.size()) * 1000 / per_second;
    return int(std::min<uint64_t>(ms, INT_MAX));
}

int ds_sounder::Push(std::span<const uint8_t> data) {
    if (data.empty()) return 0;
    std::lock_guard push_lock(push_mutex_);
    // Once playing, pushed bytes are read in the device's own format.
    const pcm_format layout =
        started_
            ? format_
            : processing_layout(pcm_format{uint32_t(std::max(channels_.load(), 0)), uint32_t(std::max(bits_.load(), 0)),
                                           uint32_t(std::max(rate_.load(), 0))});
    const size_t block = layout.block_align();

    // Work on a copy: the caller's buffer stays as it was.
    scratch_.assign(partial_frame_.begin(), partial_frame_.end());
    scratch_.insert(scratch_.end(), data.begin(), data.end());
    const size_t whole = scratch_.size() / block * block;
    const std::span<uint8_t> frames(scratch_.data(), whole);
    apply_volume(frames, layout, volume_);
    apply_channel_mode(frames, layout, mode_);
    partial_frame_.assign(scratch_.begin() + std::ptrdiff_t(whole), scratch_.end());
    if (whole == 0) return 0;
    return ring_.write(frames) == 0 ? 0 : -1;
}

uint32_t ds_sounder::SetVolume(uint32_t volume) {
    if (volume <= 100) volume_ = volume;
    return volume_;
}
