// Reply-head parse of arbitrary bytes, plain or inside a video frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "foundation/mini_httpres.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    mini_httpres res;
    const int n = res.Parse(data, static_cast<int>(size));
    if (n > static_cast<int>(size)) std::abort();
    if (n > 0 && (res.GetStatus() <= 0 || res.GetStatus() > 999)) std::abort();
    if (res.GetContentLength() < 0) std::abort();
    // The code tells what the result does, and a failure lies in the input.
    const kavo::error& e = res.last_error();
    if (n > 0 && e) std::abort();
    if (n < 0 && (e.code.value() != -n || e.position > size)) std::abort();
    for (const auto& [key, value] : res.headers()) {
        (void)value;
        for (const wchar_t c : key) {
            if (c >= L'a' && c <= L'z') std::abort();
        }
    }
    return 0;
}
