#include "decoder/session.h"

#include "decoder/play_clock.h"
#include "decoder/window_size.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "output/scellig_picture.h"
#include "output/sound_api.h"
#include "platform/fs/fs.h"
#include "platform/time/clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

namespace kavo::orrisk {
namespace {

using namespace std::chrono_literals;

struct fmt_closer {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct avio_closer {
    void operator()(AVIOContext* c) const {
        av_freep(&c->buffer);  // FFmpeg may have swapped the buffer we gave it
        avio_context_free(&c);
    }
};
struct codec_closer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct packet_closer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct frame_closer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct sws_closer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct swr_closer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct picture_closer {
    void operator()(void* h) const { DeleteScellig(h); }
};
struct sound_closer {
    void operator()(void* h) const { DeleteSoundReader(h); }
};

using fmt_ptr = std::unique_ptr<AVFormatContext, fmt_closer>;
using avio_ptr = std::unique_ptr<AVIOContext, avio_closer>;
using codec_ptr = std::unique_ptr<AVCodecContext, codec_closer>;
using packet_ptr = std::unique_ptr<AVPacket, packet_closer>;
using frame_ptr = std::unique_ptr<AVFrame, frame_closer>;
using sws_ptr = std::unique_ptr<SwsContext, sws_closer>;
using swr_ptr = std::unique_ptr<SwrContext, swr_closer>;
using picture_ptr = std::unique_ptr<void, picture_closer>;
using sound_ptr = std::unique_ptr<void, sound_closer>;

// The decoder's own log, "log/orrisk.log" beside the library: why streams
// failed or ended early, in FFmpeg's words where it had them.
template <class... Args>
void decoder_log(const wchar_t* format, Args... args) {
    static mini_log log(kavo::platform::from_fs_name(kavo::platform::install_dir()) + L"log/orrisk.log", true);
    log.Write(format, args...);
}

int64_t steady_ms() { return kavo::steady_clock().NowMs(); }

// Sound pushed now is heard after the reader's device buffer has played.
constexpr int64_t sound_device_delay_ms = 140;
// The clock follows the sound only when they drift this far apart; smaller
// corrections would make the picture jerk at the reader's chunk steps.
constexpr int64_t sound_drift_ms = 80;
// How much sound to keep queued ahead; short, so that pause is prompt.
constexpr int sound_ahead_ms = 300;
constexpr size_t max_queued_video_packets = 600;

// `threads`: FFmpeg's frame and slice threads on every core (pictures
// only), else the decoder on the calling thread.
codec_ptr open_decoder(const AVStream* st, bool threads = false) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (codec == nullptr) return nullptr;
    codec_ptr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0) return nullptr;
    ctx->pkt_timebase = st->time_base;
    if (threads) {
        ctx->thread_count = 0;
        ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

}  // namespace

class stream_worker {
public:
    explicit stream_worker(session& s)
        : s_(s),
          input_(s.cb_, s.stop_, std::chrono::milliseconds(20), s.req_.address.find(L"://") != std::wstring::npos),
          clock_(steady_ms),
          packet_(av_packet_alloc()),
          frame_(av_frame_alloc()),
          pending_(av_frame_alloc()),
          passed_(av_frame_alloc()) {
        input_.report_waiting(&s_.waiting_data_);
    }

    void run() {
        if (!open()) {
            if (s_.stop_.raised()) return;
            fail("cannot play it: " + (input_.failure().empty() ? open_error_ : input_.failure()));
            return;
        }
        s_.state_ = orrisk_playing;
        loop();
    }

private:
    static std::string av_text(int error) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(error, text, sizeof text);
        return text;
    }

    void set_reason(const std::string& reason) {
        std::lock_guard hold(s_.reason_lock_);
        s_.reason_ = reason;
    }

    void fail(const std::string& reason) {
        set_reason(reason);
        decoder_log(L"stream failed: %ls", to_wide(reason).c_str());
        s_.state_ = orrisk_failed;
    }

    // FFmpeg's view of the callbacks.
    static int read_fn(void* opaque, uint8_t* buf, int size) {
        auto* self = static_cast<stream_worker*>(opaque);
        const int r = self->input_.read(buf, size);
        if (r > 0) return r;
        if (r == callback_input::end_of_data) return AVERROR_EOF;
        if (r == callback_input::stopped) return AVERROR_EXIT;
        return AVERROR(EIO);
    }
    static int64_t seek_fn(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<stream_worker*>(opaque);
        if (whence & AVSEEK_SIZE) {
            const int64_t total = self->input_.size();
            return total > 0 ? total : -1;
        }
        return self->input_.seek(offset, whence & ~AVSEEK_FORCE);
    }
    static int interrupt_fn(void* opaque) { return static_cast<stream_worker*>(opaque)->s_.stop_.raised() ? 1 : 0; }

    bool open() {
        s_.touched_ = true;
        s_.cb_.open(s_.cb_.owner, reinterpret_cast<intptr_t>(s_.req_.address.c_str()));
        // The service keeps one read position per resource, and a resource
        // played again (or read by the stream this one replaces) may have
        // been left part-way; the demuxer expects to start at byte 0. A
        // refusal (a torrent not ready yet) leaves a fresh task at 0 anyway.
        input_.seek(0, 0);
        constexpr int buffer_size = 64 * 1024;
        auto* buffer = static_cast<uint8_t*>(av_malloc(buffer_size));
        if (buffer == nullptr) return false;
        avio_.reset(avio_alloc_context(buffer, buffer_size, 0, this, read_fn, nullptr, seek_fn));
        if (!avio_) {
            av_free(buffer);
            return false;
        }
        AVFormatContext* raw = avformat_alloc_context();
        if (raw == nullptr) return false;
        raw->pb = avio_.get();
        raw->flags |= AVFMT_FLAG_CUSTOM_IO;
        raw->interrupt_callback = {interrupt_fn, this};
        if (const int r = avformat_open_input(&raw, nullptr, nullptr, nullptr); r < 0) {
            open_error_ = input_.position() == 0 && input_.size() == 0 ? "the stream is empty" : av_text(r);
            return false;  // raw is freed on failure
        }
        fmt_.reset(raw);
        if (const int r = avformat_find_stream_info(fmt_.get(), nullptr); r < 0) {
            open_error_ = av_text(r);
            return false;
        }
        origin_us_ = fmt_->start_time != AV_NOPTS_VALUE ? fmt_->start_time : 0;
        if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0) s_.duration_ms_ = fmt_->duration / 1000;

        vidx_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        aidx_ = av_find_best_stream(fmt_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (vidx_ >= 0 && !(vdec_one_ = open_decoder(fmt_->streams[vidx_]))) vidx_ = -1;
        vdec_ = vdec_one_.get();
        if (aidx_ >= 0 && !(adec_ = open_decoder(fmt_->streams[aidx_]))) aidx_ = -1;
        if (vidx_ < 0 && aidx_ < 0) {
            open_error_ = "no picture or sound stream that can be decoded";
            return false;
        }
        for (unsigned i = 0; i < fmt_->nb_streams; ++i)
            if (static_cast<int>(i) != vidx_ && static_cast<int>(i) != aidx_) fmt_->streams[i]->discard = AVDISCARD_ALL;
        if (aidx_ >= 0) s_.sound_number_ = aidx_;

        if (vidx_ >= 0) {
            // Even sizes: the chroma planes are exactly half of the picture.
            width_ = vdec_->width & ~1;
            height_ = vdec_->height & ~1;
            if (width_ <= 0 || height_ <= 0) {
                open_error_ = "the picture has no size";
                return false;
            }
            s_.width_ = width_;
            s_.height_ = height_;
            if (!s_.req_.down && s_.req_.window != 0) {
                picture_.reset(CreateScellig(reinterpret_cast<void*>(s_.req_.window), width_, height_));
                window_size_ = open_window_size(s_.req_.window);
            }
        }
        if (aidx_ >= 0 && !s_.req_.down) open_sound();
        clock_.reset(0);
        clock_.set_paused(s_.paused());
        force_draw_ = true;
        return true;
    }

    void open_sound() {
        AVCodecContext* a = adec_.get();
        const int channels = std::min(a->ch_layout.nb_channels, 2);
        if (channels <= 0 || a->sample_rate <= 0) return;
        AVChannelLayout out_layout;
        av_channel_layout_default(&out_layout, channels);
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &out_layout, AV_SAMPLE_FMT_S16, a->sample_rate, &a->ch_layout, a->sample_fmt,
                                a->sample_rate, 0, nullptr) < 0)
            return;
        swr_.reset(raw);
        if (swr_init(swr_.get()) < 0) {
            swr_.reset();
            return;
        }
        sound_ptr sound(CreateSoundReader());
        if (!sound || StartSoundReader(sound.get(), channels, 16, a->sample_rate) != 0) {
            swr_.reset();
            return;
        }
        sound_ = std::move(sound);
        channels_ = channels;
        rate_ = a->sample_rate;
        s_.channels_ = channels;
        s_.rate_ = rate_;
        apply_sound_settings();
    }

    void apply_sound_settings() {
        if (!sound_) return;
        const int32_t volume = s_.settings_.muted ? 0 : s_.settings_.volume.load();
        const int32_t mode = s_.settings_.channel_mode;
        if (volume != applied_volume_) {
            SetSoundReaderVolume(sound_.get(), static_cast<unsigned>(volume));
            applied_volume_ = volume;
        }
        if (mode != applied_mode_) {
            SetChannels(sound_.get(), mode);
            applied_mode_ = mode;
        }
    }

    int64_t ms_of(int64_t ts, const AVStream* st) const {
        return av_rescale_q(ts, st->time_base, AVRational{1, 1000}) - origin_us_ / 1000;
    }

    int sound_queued_ms() const { return sound_ ? GetSoundReaderTime(sound_.get()) : 0; }

    void loop() {
        while (!s_.stop_.raised()) {
            if (input_failed_) {
                fail(input_.failure());
                return;
            }
            apply_sound_settings();
            take_seek();
            clock_.set_paused(s_.paused());
            follow_sound();

            if (vidx_ >= 0 && !have_pending_) next_video_frame();
            if (have_pending_ && (force_draw_ || (!clock_.paused() && clock_.now() >= pending_ms_))) {
                draw();
                have_pending_ = false;
                force_draw_ = false;
                continue;
            }
            if (want_packet()) {
                read_packet();
                continue;
            }
            publish_position();
            if (finished()) {
                if (s_.state_ != orrisk_ended) end();
                s_.stop_.nap(20ms);
                continue;
            }
            if (clock_.paused()) redraw_held_picture();
            auto pause = 10ms;
            if (have_pending_ && !clock_.paused()) {
                const int64_t wait = pending_ms_ - clock_.now();
                pause = std::chrono::milliseconds(std::clamp<int64_t>(wait, 1, 10));
            }
            s_.stop_.nap(pause);
        }
    }

    // The end of the stream: at its stated duration, or early, at the last
    // time that was reached (a truncated file, a stream cut off).
    void end() {
        const int64_t duration = s_.duration_ms_;
        const int64_t reached = std::max<int64_t>({last_video_ms_ + 40, audio_end_ms_, 0});
        if (duration > 0 && reached + kEarlyEndSlackMs < duration) {
            set_reason("the stream ended early, at " + std::to_string(reached / 1000) + " s of " +
                       std::to_string(duration / 1000) + " s" +
                       (read_error_.empty() ? std::string() : " (" + read_error_ + ")"));
            decoder_log(L"stream ended early at %lld ms of %lld ms%ls%ls", static_cast<long long>(reached),
                        static_cast<long long>(duration), read_error_.empty() ? L"" : L": ",
                        to_wide(read_error_).c_str());
            s_.ended_early_ = true;
            s_.position_ms_ = reached;
        } else if (duration > 0) {
            s_.position_ms_ = duration;
        }
        s_.state_ = orrisk_ended;
    }

    bool want_packet() const {
        if (demux_eof_) return false;
        if (vqueue_.size() >= max_queued_video_packets) return false;
        const bool need_picture = vidx_ >= 0 && !have_pending_ && vqueue_.empty();
        if (force_draw_ && need_picture) return true;  // a picture is owed even while paused
        if (clock_.paused()) return false;
        if (need_picture) return true;
        if (sound_) return sound_queued_ms() < sound_ahead_ms;
        // Sound that is not played still paces the reading when it is all there is.
        return vidx_ < 0 && aidx_ >= 0 && clock_.now() >= audio_end_ms_;
    }

    bool finished() const {
        if (!demux_eof_ || have_pending_ || !vqueue_.empty()) return false;
        if (vidx_ >= 0 && !video_done_) return false;
        if (sound_ && sound_queued_ms() > 0) return false;
        return !sound_ || clock_.now() >= audio_end_ms_;
    }

    // The time shown never runs back between seeks (a seek sets it
    // itself): the clock does, when it follows sound that fell behind on a
    // loaded machine, and the picture waits for the sound meanwhile.
    void publish_position() {
        if (s_.state_ == orrisk_ended) return;
        int64_t at = std::max<int64_t>(clock_.now(), 0);
        if (s_.duration_ms_ > 0) at = std::min<int64_t>(at, s_.duration_ms_);
        s_.position_ms_ = std::max<int64_t>(at, s_.position_ms_);
    }

    // Sound being heard moves the clock when the two drift apart.
    void follow_sound() {
        if (!sound_ || audio_end_ms_ < 0 || clock_.paused()) return;
        const int queued = sound_queued_ms();
        if (queued <= 0) return;
        const int64_t heard = audio_end_ms_ - queued - sound_device_delay_ms;
        if (std::abs(heard - clock_.now()) > sound_drift_ms) clock_.heard(heard);
    }

    void next_video_frame() {
        for (;;) {
            const int r = avcodec_receive_frame(vdec_, pending_.get());
            if (r == 0) {
                const AVStream* st = fmt_->streams[vidx_];
                int64_t ts = pending_->best_effort_timestamp;
                pending_ms_ = ts != AV_NOPTS_VALUE ? ms_of(ts, st) : last_video_ms_ + 40;
                last_video_ms_ = pending_ms_;
                if (pending_ms_ < seek_goal_ms_) {
                    // On the way from the key frame to the seek's target:
                    // decoded for the pictures that follow, not shown. The
                    // last one is kept in case the stream ends before it.
                    av_frame_unref(passed_.get());
                    av_frame_move_ref(passed_.get(), pending_.get());
                    passed_ms_ = pending_ms_;
                    have_passed_ = true;
                    continue;
                }
                drop_passed();
                have_pending_ = true;
                return;
            }
            if (r == AVERROR_EOF) {
                video_done_ = true;
                if (have_passed_) {
                    // Nothing at or after the target: the last picture before it.
                    av_frame_unref(pending_.get());
                    av_frame_move_ref(pending_.get(), passed_.get());
                    pending_ms_ = passed_ms_;
                    drop_passed();
                    have_pending_ = true;
                } else if (seek_picture_owed_) {
                    // No picture came at all: the sound goes on by itself.
                    seek_picture_owed_ = false;
                    release_held_sound();
                    s_.seek_landed_ms_ = std::max<int64_t>(clock_.now(), 0);
                }
                return;
            }
            if (r != AVERROR(EAGAIN)) return;
            if (!vqueue_.empty()) {
                packet_ptr p = std::move(vqueue_.front());
                vqueue_.pop_front();
                vdec_->skip_frame = passed_over(*p) ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
                avcodec_send_packet(vdec_, p.get());  // a broken packet is skipped
                continue;
            }
            if (demux_eof_ && !video_flushed_) {
                avcodec_send_packet(vdec_, nullptr);
                video_flushed_ = true;
                continue;
            }
            return;
        }
    }

    // The picture decoder for a seek that decodes `catch_up_ms` of pictures
    // before its target. Frame threads decode several pictures at once but
    // hand the first out only after a few more went in, and they compete
    // for the cores with whatever else runs: they pay on a long way from
    // the key frame, not on a short one, nor on the first picture after
    // opening. Playback goes on with the decoder the last seek took.
    AVCodecContext* decoder_for(int64_t catch_up_ms) {
        if (catch_up_ms < kFrameThreadsFromMs) return vdec_one_.get();
        open_frame_threads();
        return vdec_many_ ? vdec_many_.get() : vdec_one_.get();
    }

    // Opened by the first seek that needs it, not before: a thread a core
    // and their picture buffers cost a play that never seeks far, and
    // starting them takes a few milliseconds against the hundreds such a
    // seek decodes.
    void open_frame_threads() {
        if (vidx_ < 0 || vdec_many_ || many_failed_) return;
        vdec_many_ = open_decoder(fmt_->streams[vidx_], true);
        many_failed_ = !vdec_many_;
        s_.seek_decoder_open_ = static_cast<bool>(vdec_many_);
    }

    // A packet on the way to a seek's target whose picture is not shown:
    // when no other picture refers to it either, the decoder may skip it.
    // The setting goes with each packet as it is sent (also to a frame
    // thread), so the target itself and all after it are decoded in full.
    // Near the end nothing is skipped: a target past the last picture shows
    // that picture, whatever kind it is.
    bool passed_over(const AVPacket& p) const {
        if (seek_goal_ms_ == INT64_MIN || p.pts == AV_NOPTS_VALUE) return false;
        if (s_.duration_ms_ <= 0 || seek_goal_ms_ + kNoSkipNearEndMs >= s_.duration_ms_) return false;
        return ms_of(p.pts, fmt_->streams[vidx_]) < seek_goal_ms_;
    }

    void drop_passed() {
        av_frame_unref(passed_.get());
        have_passed_ = false;
        seek_goal_ms_ = INT64_MIN;
    }

    void read_packet() {
        const int r = av_read_frame(fmt_.get(), packet_.get());
        if (r < 0) {
            if (!input_.failure().empty() && r != AVERROR_EXIT) {
                // The service refused the stream: what is queued is not shown.
                input_failed_ = true;
                demux_eof_ = true;
                return;
            }
            if (r != AVERROR_EOF && r != AVERROR_EXIT) read_error_ = av_text(r);
            demux_eof_ = true;  // end of data or a stream that cannot go on
            if (sound_) {
                avcodec_send_packet(adec_.get(), nullptr);
                drain_sound();
            }
            return;
        }
        take_packet();
    }

    void take_packet() {
        if (packet_->stream_index == vidx_) {
            packet_ptr p(av_packet_alloc());
            if (p) av_packet_move_ref(p.get(), packet_.get());
            vqueue_.push_back(std::move(p));
        } else if (packet_->stream_index == aidx_ && sound_) {
            if (avcodec_send_packet(adec_.get(), packet_.get()) == 0) drain_sound();
        } else if (packet_->stream_index == aidx_ && packet_->pts != AV_NOPTS_VALUE) {
            const AVStream* st = fmt_->streams[aidx_];
            audio_end_ms_ = ms_of(packet_->pts + packet_->duration, st);
        }
        av_packet_unref(packet_.get());
    }

    void drain_sound() {
        const AVStream* st = fmt_->streams[aidx_];
        while (avcodec_receive_frame(adec_.get(), frame_.get()) == 0) {
            const int64_t ts = frame_->best_effort_timestamp;
            const int64_t start = ts != AV_NOPTS_VALUE ? ms_of(ts, st) : std::max<int64_t>(audio_end_ms_, 0);
            const int64_t length = int64_t{frame_->nb_samples} * 1000 / rate_;
            if (start + length > skip_sound_before_ms_) {
                // The sound after a seek starts at its target, not at the
                // start of the frame that holds it.
                const int64_t cut = skip_sound_before_ms_ > start ? skip_sound_before_ms_ - start : 0;
                push_sound(*frame_, static_cast<int>(cut * rate_ / 1000));
                audio_end_ms_ = start + length;
            }
            av_frame_unref(frame_.get());
        }
    }

    // `skip` samples at the start of the frame are converted but not played.
    void push_sound(const AVFrame& f, int skip) {
        const int out_samples = swr_get_out_samples(swr_.get(), f.nb_samples);
        if (out_samples <= 0) return;
        sound_buffer_.resize(static_cast<size_t>(out_samples) * channels_ * 2);
        uint8_t* out[1] = {sound_buffer_.data()};
        const int done =
            swr_convert(swr_.get(), out, out_samples, const_cast<const uint8_t**>(f.extended_data), f.nb_samples);
        if (done <= skip) return;
        const size_t sample_bytes = static_cast<size_t>(channels_) * 2;
        const uint8_t* from = sound_buffer_.data() + static_cast<size_t>(skip) * sample_bytes;
        const size_t bytes = static_cast<size_t>(done - skip) * sample_bytes;
        // Until the picture of a seek is shown, its sound waits with it.
        if (seek_picture_owed_ && held_sound_.size() < static_cast<size_t>(rate_) * sample_bytes * max_held_sound_s) {
            held_sound_.insert(held_sound_.end(), from, from + bytes);
            return;
        }
        release_held_sound();
        PushSoundReaderData(sound_.get(), from, static_cast<int>(bytes));
    }

    void release_held_sound() {
        if (!held_sound_.empty() && sound_)
            PushSoundReaderData(sound_.get(), held_sound_.data(), static_cast<int>(held_sound_.size()));
        held_sound_.clear();
    }

    void draw() {
        const AVFrame& f = *pending_;
        const int cw = width_ / 2, ch = height_ / 2;
        const size_t luma = static_cast<size_t>(width_) * height_;
        const size_t chroma = static_cast<size_t>(cw) * ch;
        sws_.reset(sws_getCachedContext(sws_.release(), f.width, f.height, static_cast<AVPixelFormat>(f.format), width_,
                                        height_, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
        if (!sws_) return;
        std::wstring title;
        scellig_rect r{};
        if (picture_) {
            std::lock_guard hold(s_.settings_.title_lock);
            title = s_.settings_.title;
        }
        if (picture_) r = picture_rect();
        // The picture is converted straight into the copy kept for the
        // session and drawn from there: one picture's memory, not two. The
        // copy's lock is held until the picture is on screen, so a reader
        // never sees one that is not there yet.
        picture_copy& copy = s_.picture_;
        {
            std::lock_guard hold(copy.lock);
            copy.yv12.resize(luma + 2 * chroma);
            uint8_t* y = copy.yv12.data();
            uint8_t* cr = y + luma;
            uint8_t* cb = cr + chroma;
            uint8_t* dst[4] = {y, cb, cr, nullptr};
            int dst_steps[4] = {width_, cw, cw, 0};
            sws_scale(sws_.get(), f.data, f.linesize, 0, f.height, dst, dst_steps);
            if (picture_) {
                const uint8_t* planes[3] = {y, cr, cb};
                const int32_t steps[3] = {width_, cw, cw};
                ScelligYV12(picture_.get(), planes, steps, title.c_str());
                ScelligDraw(picture_.get(), &r);
            }
            copy.width = width_;
            copy.height = height_;
            copy.media_ms = pending_ms_;
        }
        if (seek_picture_owed_) {
            // The picture of a seek is on screen: the time and the sound go
            // on from it.
            seek_picture_owed_ = false;
            clock_.reset(pending_ms_);
            release_held_sound();
            s_.seek_landed_ms_ = std::max<int64_t>(pending_ms_, 0);
        }
        s_.last_frame_ms_ = pending_ms_;
        s_.frames_ += 1;
        if (s_.frames_ == 1 || force_draw_) s_.position_ms_ = std::max<int64_t>(pending_ms_, 0);
    }

    // While paused the picture on screen is put again now and then: what
    // covered the window and went (a pause advertisement, a menu, another
    // program) would leave a hole the window paints black until playback
    // goes on. Cheap: the drawer keeps the converted picture.
    void redraw_held_picture() {
        if (!picture_ || s_.frames_ == 0) return;
        const int64_t now = steady_ms();
        if (now - last_held_redraw_ < kHeldRedrawEveryMs) return;
        last_held_redraw_ = now;
        const scellig_rect r = picture_rect();
        ScelligDraw(picture_.get(), &r);
    }

    // The picture keeps its shape, centred in the window.
    scellig_rect picture_rect() {
        int32_t ww = width_, wh = height_;
        if (window_size_) {
            if (auto sz = window_size_->size()) {
                ww = sz->first;
                wh = sz->second;
            }
        }
        scellig_rect r{0, 0, ww, wh};
        const int64_t fit_w = int64_t{wh} * width_ / height_;
        if (fit_w <= ww) {
            r.left = static_cast<int32_t>((ww - fit_w) / 2);
            r.right = r.left + static_cast<int32_t>(fit_w);
        } else {
            const int64_t fit_h = int64_t{ww} * height_ / width_;
            r.top = static_cast<int32_t>((wh - fit_h) / 2);
            r.bottom = r.top + static_cast<int32_t>(fit_h);
        }
        if (r.left != last_rect_.left || r.top != last_rect_.top || r.right != last_rect_.right ||
            r.bottom != last_rect_.bottom) {
            last_rect_ = r;
            if (trelk_rect_cb_t cb = s_.settings_.rect_cb.load()) cb(r.left, r.top, r.right, r.bottom);
        }
        return r;
    }

    void take_seek() {
        int64_t target = -1;
        {
            std::lock_guard hold(s_.seek_lock_);
            if (s_.seek_relative_)
                target = std::max<int64_t>(s_.position_ms_ + s_.seek_delta_ms_, 0);
            else
                target = s_.seek_target_ms_;
            s_.seek_relative_ = false;
            s_.seek_target_ms_ = -1;
        }
        if (target < 0) return;
        if (s_.duration_ms_ > 0) target = std::min<int64_t>(target, s_.duration_ms_);
        seek(target);
    }

    // Finds the key frame at or before `target_ms` (when the demuxer's own
    // search lands after it, a stream without an index, it starts further
    // back until the first key frame found is not late) and decodes from
    // there: the first picture shown is the first at or after the target,
    // and the sound starts at the target.
    void seek(int64_t target_ms) {
        const int key_stream = vidx_ >= 0 ? vidx_ : aidx_;
        const AVStream* st = fmt_->streams[key_stream];
        int64_t from = target_ms;
        int64_t back = 1000;
        int64_t landed = -1;
        packet_ptr key;
        bool tried_start = false;
        for (int attempt = 0; attempt < 8 && landed < 0 && !tried_start && !s_.stop_.raised(); ++attempt) {
            tried_start = from == 0;
            // The start is asked for well before it: a stream whose pictures
            // are reordered decodes its first ones before the time it starts
            // at, and a search by decoding time for the start itself would
            // land past the first key frame.
            const int64_t ts = origin_us_ + (from == 0 ? -kBeforeTheStartUs : from * 1000);
            if (av_seek_frame(fmt_.get(), -1, ts, AVSEEK_FLAG_BACKWARD) < 0 &&
                av_seek_frame(fmt_.get(), -1, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0) {
                from = std::max<int64_t>(from - back, 0);
                back *= 2;
                continue;
            }
            for (int n = 0; n < 100000 && !s_.stop_.raised(); ++n) {
                if (av_read_frame(fmt_.get(), packet_.get()) < 0) break;
                if (packet_->stream_index == key_stream && (packet_->flags & AV_PKT_FLAG_KEY)) {
                    const int64_t ts_pkt = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
                    const int64_t at = ts_pkt != AV_NOPTS_VALUE ? ms_of(ts_pkt, st) : from;
                    if (at <= target_ms + 50 || from == 0) {
                        landed = std::max<int64_t>(at, 0);
                        key.reset(av_packet_alloc());
                        if (key) av_packet_move_ref(key.get(), packet_.get());
                    }
                    av_packet_unref(packet_.get());
                    break;
                }
                av_packet_unref(packet_.get());
            }
            if (landed < 0) {
                from = std::max<int64_t>(from - back, 0);
                back *= 2;
            }
        }
        if (landed < 0) return;  // nowhere to land: playback goes on where it was

        if (vdec_ != nullptr) {
            avcodec_flush_buffers(vdec_);
            vdec_ = decoder_for(std::max(landed, target_ms) - landed);
            avcodec_flush_buffers(vdec_);
        }
        if (adec_) avcodec_flush_buffers(adec_.get());
        if (swr_) swr_init(swr_.get());
        vqueue_.clear();
        have_pending_ = false;
        av_frame_unref(passed_.get());
        have_passed_ = false;
        held_sound_.clear();
        demux_eof_ = false;
        video_flushed_ = false;
        video_done_ = false;
        if (sound_) ClearSoundReader(sound_.get());
        audio_end_ms_ = -1;
        const int64_t start = std::max(landed, target_ms);
        skip_sound_before_ms_ = start;
        seek_goal_ms_ = vidx_ >= 0 ? start : INT64_MIN;
        seek_picture_owed_ = vidx_ >= 0;
        if (key) {
            if (key->stream_index == vidx_) {
                vqueue_.push_back(std::move(key));
            } else {
                av_packet_move_ref(packet_.get(), key.get());
                take_packet();
            }
        }
        clock_.reset(start);
        force_draw_ = true;
        s_.frames_ = 0;
        s_.position_ms_ = start;
        // Without a picture the seek has landed where the sound starts;
        // with one, where that picture is, once it is shown.
        s_.seek_landed_ms_ = vidx_ >= 0 ? -1 : start;
        s_.seeks_ += 1;
        s_.state_ = orrisk_playing;
    }

    // How far short of the stated duration an end may fall and still count
    // as the whole stream (containers round their durations).
    static constexpr int64_t kEarlyEndSlackMs = 1500;
    // How close to the stated end a seek's target decodes every picture
    // (durations are estimates in some containers).
    static constexpr int64_t kNoSkipNearEndMs = 3000;
    // From how long a way from the key frame to a seek's target frame
    // threads decode it.
    static constexpr int64_t kFrameThreadsFromMs = 1000;
    static constexpr int64_t kBeforeTheStartUs = int64_t{3600} * 1000 * 1000;

    session& s_;
    callback_input input_;
    std::string open_error_ = "it is not a media stream this decoder knows";
    std::string read_error_;
    bool input_failed_ = false;
    play_clock clock_;
    avio_ptr avio_;
    fmt_ptr fmt_;
    // The picture decoder in use (`vdec_one_` on this thread, or
    // `vdec_many_` with frame threads, see decoder_for), and the sound's.
    AVCodecContext* vdec_ = nullptr;
    codec_ptr vdec_one_, vdec_many_, adec_;
    bool many_failed_ = false;
    int vidx_ = -1, aidx_ = -1;
    int64_t origin_us_ = 0;
    packet_ptr packet_;
    frame_ptr frame_, pending_;
    // After a seek: pictures before `seek_goal_ms_` are decoded but not
    // shown; `passed_` is the last of them.
    int64_t seek_goal_ms_ = INT64_MIN;
    frame_ptr passed_;
    int64_t passed_ms_ = 0;
    bool have_passed_ = false;
    bool seek_picture_owed_ = false;
    std::vector<uint8_t> held_sound_;
    static constexpr int max_held_sound_s = 2;
    std::deque<packet_ptr> vqueue_;
    bool have_pending_ = false;
    int64_t pending_ms_ = 0, last_video_ms_ = -40;
    bool force_draw_ = false, demux_eof_ = false, video_flushed_ = false, video_done_ = false;
    int32_t width_ = 0, height_ = 0;
    sws_ptr sws_;
    picture_ptr picture_;
    static constexpr int64_t kHeldRedrawEveryMs = 150;
    int64_t last_held_redraw_ = INT64_MIN / 2;
    std::unique_ptr<window_size_source> window_size_;
    scellig_rect last_rect_{0, 0, 0, 0};
    sound_ptr sound_;
    swr_ptr swr_;
    int channels_ = 0, rate_ = 0;
    int32_t applied_volume_ = -1, applied_mode_ = -1;
    int64_t audio_end_ms_ = -1, skip_sound_before_ms_ = INT64_MIN;
    std::vector<uint8_t> sound_buffer_;
};

session::session(const stream_callbacks& cb, open_request req, player_settings& settings)
    : cb_(cb), req_(std::move(req)), settings_(settings), paused_(req_.start_paused) {
    thread_ = std::thread([this] { run(); });
}

session::~session() { stop(); }

void session::stop() {
    stop_.raise();
    if (thread_.joinable()) thread_.join();
}

void session::run() {
    stream_worker worker(*this);
    worker.run();
}

void session::seek_to(int64_t media_ms) {
    {
        std::lock_guard hold(seek_lock_);
        seek_target_ms_ = std::max<int64_t>(media_ms, 0);
        seek_relative_ = false;
    }
    stop_.wake();  // the stream thread may be idle (paused) for a while
}

void session::step(int64_t delta_ms) {
    {
        std::lock_guard hold(seek_lock_);
        seek_relative_ = true;
        seek_delta_ms_ = delta_ms;
        seek_target_ms_ = -1;
    }
    stop_.wake();
}

std::string session::reason() const {
    std::lock_guard hold(reason_lock_);
    return reason_;
}

void session::stats(orrisk_stats& out) const {
    out.state = state_;
    out.paused = paused_ ? 1 : 0;
    out.position_ms = position_ms_;
    out.duration_ms = duration_ms_;
    out.seeks = seeks_;
    out.frames_drawn = frames_;
    out.last_frame_ms = last_frame_ms_;
    out.width = width_;
    out.height = height_;
    out.sound_channels = channels_;
    out.sound_rate = rate_;
    out.ended_early = ended_early_ ? 1 : 0;
    out.seek_landed_ms = seek_landed_ms_;
    out.waiting_data = waiting_data_ ? 1 : 0;
    out.seek_decoder_open = seek_decoder_open_ ? 1 : 0;
}

}  // namespace kavo::orrisk
