// Sound output through an ALSA PCM device: one period per chunk, a buffer of
// a few periods, written from the reader's feeder thread.
#include <alsa/asoundlib.h>

#include <mutex>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "output/sound_sink.h"

namespace kavo::sound {

namespace {

// These deleters let unique_ptr release the PCM handle and the parameter blocks on every early
// return.
struct pcm_closer {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};

struct hw_params_deleter {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};

struct sw_params_deleter {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};

// The formats are little-endian, and 24 bits uses the packed three-byte layout. Any other depth
// gives UNKNOWN, which set_format refuses, so open returns -3.
snd_pcm_format_t alsa_format(uint32_t bits) {
    switch (bits) {
        case 8:
            return SND_PCM_FORMAT_U8;
        case 16:
            return SND_PCM_FORMAT_S16_LE;
        case 24:
            return SND_PCM_FORMAT_S24_3LE;
        case 32:
            return SND_PCM_FORMAT_S32_LE;
        default:
            return SND_PCM_FORMAT_UNKNOWN;
    }
}

// The feeder checks for a stop at least this often.
constexpr int kWaitMilliseconds = 20;

class alsa_sink final : public sink {
public:
    explicit alsa_sink(snd_pcm_t* pcm) : pcm_(pcm) {}
    ~alsa_sink() override { close(); }

    int open(const pcm_format& format, uint32_t chunks) override {
        // After close() the handle is gone, so a later open fails here as a refused format.
        if (!pcm_ || !format.playable() || chunks == 0) return -3;
        chunk_frames_ = format.chunk_frames();
        block_ = format.block_align();

        snd_pcm_hw_params_t* raw_hw = nullptr;
        if (snd_pcm_hw_params_malloc(&raw_hw) < 0) return -3;
        std::unique_ptr<snd_pcm_hw_params_t, hw_params_deleter> hw(raw_hw);
        // Both sizes are requests: the _near calls replace them with what the device grants, e.g.
        // 1920-frame chunks times 4 ask for 7680 frames but may come back as another size.
        snd_pcm_uframes_t period = chunk_frames_;
        snd_pcm_uframes_t buffer = snd_pcm_uframes_t(chunk_frames_) * chunks;
        int dir = 0;
        if (snd_pcm_hw_params_any(pcm_.get(), hw.get()) < 0 ||
            snd_pcm_hw_params_set_access(pcm_.get(), hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
            snd_pcm_hw_params_set_format(pcm_.get(), hw.get(), alsa_format(format.bits)) < 0 ||
            snd_pcm_hw_params_set_channels(pcm_.get(), hw.get(), format.channels) < 0 ||
            snd_pcm_hw_params_set_rate_resample(pcm_.get(), hw.get(), 1) < 0 ||
            snd_pcm_hw_params_set_rate(pcm_.get(), hw.get(), format.rate, 0) < 0 ||
            snd_pcm_hw_params_set_period_size_near(pcm_.get(), hw.get(), &period, &dir) < 0 ||
            snd_pcm_hw_params_set_buffer_size_near(pcm_.get(), hw.get(), &buffer) < 0 ||
            snd_pcm_hw_params(pcm_.get(), hw.get()) < 0)
            return -3;

        snd_pcm_sw_params_t* raw_sw = nullptr;
        if (snd_pcm_sw_params_malloc(&raw_sw) < 0) return -6;
        std::unique_ptr<snd_pcm_sw_params_t, sw_params_deleter> sw(raw_sw);
        // Play once the silent prefill is in; wake the feeder per chunk.
        const snd_pcm_uframes_t prefill = snd_pcm_uframes_t(chunk_frames_) * chunks;
        // The start threshold is capped at the granted buffer, since a threshold larger than the
        // buffer could never be reached. avail_min makes snd_pcm_wait wake only once a whole chunk
        // fits.
        if (snd_pcm_sw_params_current(pcm_.get(), sw.get()) < 0 ||
            snd_pcm_sw_params_set_start_threshold(pcm_.get(), sw.get(), std::min(prefill, buffer)) < 0 ||
            snd_pcm_sw_params_set_avail_min(pcm_.get(), sw.get(), chunk_frames_) < 0 ||
            snd_pcm_sw_params(pcm_.get(), sw.get()) < 0)
            return -6;
        return 0;
    }

    room wait_room() override {
        // Checked first so the feeder leaves at once after interrupt().
        if (stop_.load()) return room::stopped;
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
        // A negative count is a stream error such as an underrun. When recovery fails, the sink
        // still waits up to 20 ms so the feeder loop does not spin.
        if (avail < 0) {
            if (snd_pcm_recover(pcm_.get(), int(avail), 1) < 0) {
                snd_pcm_wait(pcm_.get(), kWaitMilliseconds);
                return room::timeout;
            }
            avail = snd_pcm_avail_update(pcm_.get());
        }
        // Ready only for a whole chunk, so the feeder's next one-chunk write need not block.
        if (avail >= snd_pcm_sframes_t(chunk_frames_)) return room::ready;
        const int woke = snd_pcm_wait(pcm_.get(), kWaitMilliseconds);
        // Checked again after the wait, so an interrupt() is seen within about 20 ms.
        if (stop_.load()) return room::stopped;
        if (woke < 0) snd_pcm_recover(pcm_.get(), woke, 1);
        return room::timeout;  // the next call looks at the space again
    }

    bool write(std::span<const uint8_t> chunk) override {
        if (!pcm_ || block_ == 0) return false;
        const uint8_t* at = chunk.data();
        // Bytes past the last whole frame are not written.
        snd_pcm_uframes_t left = chunk.size() / block_;
        // The loop also ends on interrupt(), returning true with frames left unwritten.
        while (left > 0 && !stop_.load()) {
            const snd_pcm_sframes_t done = snd_pcm_writei(pcm_.get(), at, left);
            // A full device can report EAGAIN; waiting before the retry avoids a busy loop.
            if (done == -EAGAIN) {
                snd_pcm_wait(pcm_.get(), kWaitMilliseconds);
                continue;
            }
            if (done < 0) {
                if (snd_pcm_recover(pcm_.get(), int(done), 1) < 0) return false;
                continue;
            }
            // writei may take fewer frames than asked; the rest go on the next pass.
            at += size_t(done) * block_;
            left -= snd_pcm_uframes_t(done);
        }
        return true;
    }

    void interrupt() override { stop_.store(true); }

    void close() override {
        if (pcm_) {
            // drop discards queued frames rather than playing them out. The reset then closes the
            // handle, so later calls, including the destructor's, do nothing.
            snd_pcm_drop(pcm_.get());
            pcm_.reset();
        }
    }

private:
    std::unique_ptr<snd_pcm_t, pcm_closer> pcm_;
    std::atomic<bool> stop_{false};
    uint32_t chunk_frames_ = 0;
    uint32_t block_ = 0;
};

}  // namespace

namespace {

// ALSA prints its own errors to stderr (eight lines for a missing default
// device); the caller reports a failed open in its own words instead.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

std::unique_ptr<sink> make_alsa_sink(const std::string& device, std::string* why) {
    static std::once_flag quiet;
    // The silent handler is installed once and stays for every later ALSA call in the process.
    std::call_once(quiet, [] { snd_lib_error_set_handler(quiet_alsa_errors); });
    snd_pcm_t* pcm = nullptr;
    // Non-blocking open: a busy device must fail here, not hang the caller.
    if (const int r = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); r < 0) {
        if (why != nullptr) *why = snd_strerror(r);
        return nullptr;
    }
    // Only the open is non-blocking; switching back makes writei and snd_pcm_wait block as the
    // sink expects. The handle is closed here because no sink owns it yet.
    if (snd_pcm_nonblock(pcm, 0) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<alsa_sink>(pcm);
}

}  // namespace kavo::sound
