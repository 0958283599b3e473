// UTF-8 decoding of any bytes: non-empty input never decodes to nothing,
// valid input round-trips exactly, and decoding what was encoded is stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/codepage/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kavo::platform;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::wstring wide = utf8_decode(bytes);
    if (!bytes.empty() && wide.empty()) std::abort();
    if (wide.size() > bytes.size()) std::abort();
    std::string again = utf8_encode(wide);
    if (utf8_decode(again) != wide) std::abort();
    if (wide.find(L'\uFFFD') == std::wstring::npos && again != bytes) std::abort();
    if (utf16_decode(utf16_encode(wide)) != wide) std::abort();
    return 0;
}
