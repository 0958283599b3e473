#include "service/play_head.h"

#include <algorithm>
#include <bit>

static_assert(std::endian::native == std::endian::little, "the play head is little-endian");

namespace {

template <class T>
T load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
void store(unsigned char* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

bool is_known_play_cmd(int32_t code) {
    if (code < 0x2001 || code > 0x2017) return false;
    return !(code >= 0x200A && code <= 0x200F) && code != 0x2012;
}

PLAY_HEAD PLAY_HEAD::Parse(const void* bytes) {
    auto p = static_cast<const unsigned char*>(bytes);
    PLAY_HEAD h;
    h.fun = load<int32_t>(p + 0);
    h.value = load<int32_t>(p + 4);
    h.pos = load<int64_t>(p + 8);
    h.rate = load<double>(p + 16);
    h.datalen = load<int32_t>(p + 24);
    std::memcpy(h.hash, p + 28, kPlayHashSize);
    return h;
}

void PLAY_HEAD::Store(void* out) const {
    auto p = static_cast<unsigned char*>(out);
    store(p + 0, fun);
    store(p + 4, value);
    store(p + 8, pos);
    store(p + 16, rate);
    store(p + 24, datalen);
    std::memcpy(p + 28, hash, kPlayHashSize);
}

std::string PLAY_HEAD::Bytes() const {
    std::string out(kPlayHeadSize, '\0');
    Store(out.data());
    return out;
}

std::string_view PLAY_HEAD::Id() const {
    return std::string_view(hash, strnlen(hash, kPlayHashSize));
}

void PLAY_HEAD::SetId(std::string_view id) {
    std::memset(hash, 0, sizeof hash);
    if (!id.empty()) std::memcpy(hash, id.data(), std::min<size_t>(id.size(), kPlayHashSize - 1));
}

std::string_view payload_text(std::span<const char> payload) {
    auto end = std::find(payload.begin(), payload.end(), '\0');
    return std::string_view(payload.data(), static_cast<size_t>(end - payload.begin()));
}
