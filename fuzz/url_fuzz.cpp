// URL parse of arbitrary text: each input byte is one character, and a 0xFF
// byte takes the next three as one wide character, so both the ASCII
// structure and characters past U+FFFF get exercised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/mini_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 3 < size) {
            text.push_back(static_cast<wchar_t>(data[i + 1] << 16 | data[i + 2] << 8 | data[i + 3]));
            i += 3;
        } else {
            text.push_back(static_cast<wchar_t>(data[i]));
        }
    }
    mini_url url;
    if (!url.Parse(text)) {
        if (url.port != 80 || url.scheme_index != -1 || !url.GetHost().empty() || !url.get_path().empty()) std::abort();
        return 0;
    }
    if (url.get_path().empty() || url.get_path().size() > mini_url::kMaxPart) std::abort();
    if (url.GetHost().size() > mini_url::kMaxPart || url.get_extra().size() > mini_url::kMaxPart) std::abort();
    if (url.password().size() > mini_url::kMaxSecondary) std::abort();
    if (url.scheme_index >= mini_url::kFile && url.scheme_index <= mini_url::kMailto && url.port != 0) std::abort();
    if (!url.get_extra().empty() && url.get_extra()[0] != L'?' && url.get_extra()[0] != L'#') std::abort();
    return 0;
}
