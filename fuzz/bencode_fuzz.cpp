// Decodes arbitrary bytes. Whatever decodes must re-encode to text that
// decodes again to the same encoding, the checking-only pass and the raw
// dictionary look-up must agree with the decoder, and the value must not
// depend on bytes past the ones it claims to consume.
#include "foundation/bencode.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {
void check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t consumed = 0;
    auto v = bencode_decode(text, 0, &consumed);
    const auto skipped = bencode_skip(text);
    if (!v) {
        check(!skipped);
        return 0;
    }
    check(skipped && *skipped == consumed && consumed <= size);

    const std::string enc = bencode_encode(v.get());
    check(enc.size() == v->GetEncodedSize());

    size_t consumed2 = 0;
    auto again = bencode_decode(enc, 0, &consumed2);
    check(again && consumed2 == enc.size() && bencode_encode(again.get()) == enc);

    // The bytes after the value play no part in it.
    auto prefix = bencode_decode(text.substr(0, consumed));
    check(prefix && bencode_encode(prefix.get()) == enc);

    if (v->IsDicti()) {
        int budget = 8;
        for (const auto& [key, value] : static_cast<const CAtomDicti&>(*v).Items()) {
            if (budget-- == 0) break;
            auto raw = bencode_find_raw(text, key);
            check(raw.has_value());
            size_t raw_used = 0;
            auto from_raw = bencode_decode(*raw, 0, &raw_used);
            check(from_raw && raw_used == raw->size() && bencode_encode(from_raw.get()) == bencode_encode(value.get()));
        }
    }
    return 0;
}
