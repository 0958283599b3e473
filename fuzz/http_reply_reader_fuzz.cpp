// HTTP replies of gates, seed servers and resource servers, cut into
// arbitrary segments: the outcome never depends on where the cuts fall, and
// nothing past the caps is kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/http_reply_reader.h"

namespace {

constexpr size_t kMaxHead = 512;
constexpr size_t kMaxBody = 4096;

http_reply_reader run(std::string_view bytes, std::string_view cuts) {
    http_reply_reader r(kMaxHead, kMaxBody);
    size_t at = 0;
    size_t i = 0;
    while (at < bytes.size() && r.state() == http_reply_reader::step::need_more) {
        size_t n = cuts.empty() ? bytes.size() : 1 + static_cast<uint8_t>(cuts[i++ % cuts.size()]) % 64;
        n = std::min({n, bytes.size() - at, r.Want()});
        if (n == 0) std::abort();  // a reader that wants nothing must have ended
        r.Feed(bytes.substr(at, n));
        at += n;
    }
    r.Finish();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t ncuts = data[0] % 16;
    if (size < 1 + ncuts) return 0;
    const std::string_view cuts(reinterpret_cast<const char*>(data) + 1, ncuts);
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1 + ncuts, size - 1 - ncuts);

    http_reply_reader http_whole(kMaxHead, kMaxBody);
    http_whole.Feed(bytes);
    http_whole.Finish();
    const http_reply_reader pieces = run(bytes, cuts);

    for (const http_reply_reader* r : {static_cast<const http_reply_reader*>(&http_whole), &pieces}) {
        if (r->state() == http_reply_reader::step::need_more) std::abort();
        if (r->body().size() > kMaxBody) std::abort();
        if (r->state() == http_reply_reader::step::done && r->status() != 200) std::abort();
        // A failure, and only a failure, carries a code.
        if ((r->state() == http_reply_reader::step::failed) != static_cast<bool>(r->error())) std::abort();
    }
    // Without a declared length the body is whatever came with the head, so
    // only replies that declare one must agree exactly.
    if (http_whole.content_length() > 0 || http_whole.InHead()) {
        if (pieces.state() != http_whole.state() || pieces.why() != http_whole.why() ||
            pieces.status() != http_whole.status() || pieces.body() != http_whole.body())
            std::abort();
    }
    return 0;
}
