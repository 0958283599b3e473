#include "plugin/play_object.h"

#include <algorithm>

#include "foundation/bencode.h"
#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "foundation/thread_check.h"
#include "media_client/palvane.h"

namespace {

// The media client is one per process, and a page may hold several
// players: it starts with the first play object and ends with the last, so
// closing one player does not end the client under the others. The user-
// interface thread is the only one that counts.
int g_clients = 0;
// The play object whose item the client has open: only that one closes
// it, so a player that stops or goes never ends another player's item.
const CPlayObject* g_item_owner = nullptr;
// The user-interface thread both belong to, bound by the first player and
// let go with the last one.
thread_owner g_ui_thread;

}  // namespace

CPlayObject::CPlayObject(HWND video, HWND timer_window, mini_log* log, const std::wstring& cache_path)
    : video_(video), timer_window_(timer_window), log_(log) {
    KAVO_CHECK_OWNER(g_ui_thread);
    if (g_clients++ == 0) media_init();
    // Without a setting the service keeps its own cache folder.
    if (!cache_path.empty()) media_path(cache_path.c_str());
}

CPlayObject::~CPlayObject() {
    Shutdown();
    KAVO_CHECK_OWNER(g_ui_thread);
    if (g_item_owner == this) g_item_owner = nullptr;
    if (g_clients == 0) g_ui_thread.Release();
}

void CPlayObject::Open(const std::wstring& url, int32_t start_paused, int32_t down, int32_t mute) {
    if (shut_) return;
    // The decoder draws into the window by its 32-bit id.
    media_open(url.c_str(), reinterpret_cast<void*>(static_cast<uintptr_t>(HandleToId(video_))),
               start_paused != 0 ? 1 : 0, static_cast<uint8_t>(down), mute, 0);
    KAVO_CHECK_OWNER(g_ui_thread);
    g_item_owner = this;
    ArmPoll();
}

void CPlayObject::Close() {
    if (shut_) return;
    DisarmPoll();
    KAVO_CHECK_OWNER(g_ui_thread);
    if (g_item_owner == this) {
        media_close();
        g_item_owner = nullptr;
    }
    buffering_ = false;
    last_buffer_text_.clear();
}

void CPlayObject::Shutdown() {
    if (shut_) return;
    Close();
    KAVO_CHECK_OWNER(g_ui_thread);
    if (--g_clients == 0) media_deinit();
    shut_ = true;
}

void CPlayObject::ArmPoll() {
    if (!shut_) ::SetTimer(timer_window_, static_cast<UINT_PTR>(poll_timer_id_), kPollMs, nullptr);
}

void CPlayObject::DisarmPoll() { ::KillTimer(timer_window_, static_cast<UINT_PTR>(poll_timer_id_)); }

void CPlayObject::GetAdInfo(std::wstring& buffer_url, std::wstring& pause_url, int32_t& seconds) const {
    buffer_url.clear();
    pause_url.clear();
    seconds = 15;
    if (shut_) return;
    char bytes[1024] = {};
    const int32_t n = media_get_ad_info(bytes, static_cast<int32_t>(sizeof bytes));
    ParseAdInfo(bytes, std::min<int32_t>(n, static_cast<int32_t>(sizeof bytes)), buffer_url, pause_url, seconds);
}

void CPlayObject::ParseAdInfo(const char* bytes, int32_t length, std::wstring& buffer_url, std::wstring& pause_url,
                              int32_t& seconds) {
    if (bytes == nullptr || length < 2) return;
    const std::unique_ptr<CAtom> value = bencode_decode(std::string_view(bytes, static_cast<size_t>(length)));
    const auto* dict = dynamic_cast<const CAtomDicti*>(value.get());
    if (dict == nullptr) return;
    if (const CAtomDicti* buf = dict->FindDicti("ad_buf")) {
        if (const CAtomString* url = buf->FindString("url")) buffer_url = ansi_to_wide(url->View());
        if (const CAtomLong* time = buf->FindLong("showtime"))
            seconds = static_cast<int32_t>(std::clamp<int64_t>(time->GetValue(), INT32_MIN, INT32_MAX));
    }
    if (const CAtomDicti* pause = dict->FindDicti("ad_pause")) {
        if (const CAtomString* url = pause->FindString("url")) pause_url = ansi_to_wide(url->View());
    }
}

std::wstring CPlayObject::StateText(int32_t state) {
    switch (state) {
        case 1:
            return L"正在连接服务器...";
        case 2:
            return L"连接服务器失败";
        case 3:
            return L"请求的资源不存在";
        case 4:
            return L"解析服务器数据失败";
        case 5:
            return L"连接服务器成功";
        case 6:
            return L"正在连接P2P网络";
        case 7:
            return L"连接P2P网络失败";
        case 8:
            return L"连接P2P网络成功";
        case 9:
            return L"开始建立任务";
        case 16:
            return L"建立任务失败";
        case MEDIA_PLAY_STATE_REPLACED:
            return L"播放已被另一播放取代";
        default:
            return L"";
    }
}

std::wstring CPlayObject::TimeText(int32_t current, int32_t total) {
    auto hms = [](int32_t s) {
        s = std::max(0, s);
        wchar_t buf[32];
        swprintf(buf, 32, L"%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
        return std::wstring(buf);
    };
    return L"[" + hms(current) + L"/" + hms(total) + L"]";
}

std::wstring CPlayObject::StatusText(int32_t current, int32_t total) {
    last_buffer_text_ = BufferText();
    return ClockText(current, total);
}

std::wstring CPlayObject::ClockText(int32_t current, int32_t total) const {
    return last_buffer_text_.empty() ? TimeText(current, total) : last_buffer_text_;
}

std::wstring CPlayObject::BufferText() {
    if (shut_) return {};
    int32_t total = 0, received = 0;
    if (!media_get_buffer_info(&total, &received)) return {};
    if (total == 0 && received == 0) {
        buffering_ = false;
        return {};
    }
    if (total <= 0) {
        // Nothing to fill: treat as full.
        media_close_buffer_info();
        buffering_ = false;
        return {};
    }
    received = std::clamp(received, 0, total);
    if (received >= total) {
        media_close_buffer_info();
        buffering_ = false;
        return {};
    }
    const int percent = received == 0 ? 0 : static_cast<int>(static_cast<int64_t>(received) * 100 / total);
    buffering_ = media_res_style() != 0;
    wchar_t buf[64];
    swprintf(buf, 64, L"%d%%", percent);
    return buffer_label_ + buf;
}
