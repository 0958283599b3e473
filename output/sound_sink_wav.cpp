// The sink used when no sound device is wanted or found: it keeps the pace
// of a real device (one chunk per chunk duration) and can record what it
// plays as a WAV file.
#include <cstdio>
#include <limits>

#include "output/sound_sink.h"

namespace kavo::sound {

namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

void put_u16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
    put_u16(p, v);
    put_u16(p + 2, v >> 16);
}

// A canonical 44-byte PCM WAV header; the sizes are patched when the file
// is finished.
class wav_file {
public:
    bool open(const std::string& path, const pcm_format& format) {
        file_.reset(std::fopen(path.c_str(), "wb"));
        if (!file_) return false;
        format_ = format;
        data_bytes_ = 0;
        return write_header() && std::fflush(file_.get()) == 0;
    }

    void append(std::span<const uint8_t> bytes) {
        if (file_ && std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size())
            data_bytes_ += bytes.size();
    }

    void finish() {
        if (!file_) return;
        if (std::fseek(file_.get(), 0, SEEK_SET) == 0) write_header();
        file_.reset();
    }

private:
    bool write_header() {
        // The size fields are 32-bit; a longer recording keeps its bytes but
        // reports the largest size the header can hold.
        constexpr uint64_t kMaxData = std::numeric_limits<uint32_t>::max() - 36;
        const uint32_t data = uint32_t(data_bytes_ < kMaxData ? data_bytes_ : kMaxData);
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        put_u32(h + 4, 36 + data);
        put_u32(h + 16, 16);
        put_u16(h + 20, 1);  // integer PCM
        put_u16(h + 22, format_.channels);
        put_u32(h + 24, format_.rate);
        put_u32(h + 28, uint32_t(format_.bytes_per_second()));
        put_u16(h + 32, format_.block_align());
        put_u16(h + 34, format_.bits);
        h[36] = 'd';
        h[37] = 'a';
        h[38] = 't';
        h[39] = 'a';
        put_u32(h + 40, data);
        return std::fwrite(h, 1, sizeof h, file_.get()) == sizeof h;
    }

    std::unique_ptr<FILE, file_closer> file_;
    pcm_format format_;
    uint64_t data_bytes_ = 0;
};

class timed_sink final : public sink {
public:
    timed_sink(kavo::clock& clock, std::string wav_path) : sleeper_(clock), wav_path_(std::move(wav_path)) {}

    ~timed_sink() override { close(); }

    int open(const pcm_format& format, uint32_t chunks) override {
        if (!format.playable() || chunks == 0) return -3;
        if (!wav_path_.empty() && !wav_.open(wav_path_, format)) return -3;
        chunk_bytes_ = format.chunk_bytes();
        bytes_per_second_ = format.bytes_per_second();
        chunks_ = chunks;
        written_ = 0;
        start_ = now();
        return 0;
    }

    room wait_room() override {
        if (written_ < chunks_) return room::ready;
        // Room appears when the chunk written `chunks_` chunks ago has played.
        const nanos deadline = start_ + time_of_chunks(written_ - chunks_ + 1);
        if (now() >= deadline) return room::ready;
        return sleeper_.SleepUntil(deadline.count()) ? room::ready : room::stopped;
    }

    bool write(std::span<const uint8_t> chunk) override {
        wav_.append(chunk);
        ++written_;
        return true;
    }

    void interrupt() override { sleeper_.Interrupt(); }

    void close() override { wav_.finish(); }

private:
    nanos now() { return nanos(sleeper_.source().NowNs()); }

    // Start of chunk n measured from the start of playback, rounded up so
    // that a chunk never counts as played early.
    nanos time_of_chunks(uint64_t n) const {
        const unsigned __int128 bytes = (unsigned __int128)n * chunk_bytes_ * 1'000'000'000u;
        return nanos(int64_t((bytes + bytes_per_second_ - 1) / bytes_per_second_));
    }

    kavo::clock_sleeper sleeper_;
    std::string wav_path_;
    wav_file wav_;
    uint64_t chunk_bytes_ = 0;
    uint64_t bytes_per_second_ = 1;
    uint64_t chunks_ = 0;
    uint64_t written_ = 0;
    nanos start_{};
};

}  // namespace

std::unique_ptr<sink> make_timed_sink(kavo::clock& clock, std::string wav_path) {
    return std::make_unique<timed_sink>(clock, std::move(wav_path));
}

}  // namespace kavo::sound
