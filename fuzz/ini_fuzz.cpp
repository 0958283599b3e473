// INI file bytes of any shape: lookups must not fail, and a value written
// into the file must read back unchanged whatever else the file holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ini/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)kavo::platform::profile_value_in(bytes, L"S", L"k");
    (void)kavo::platform::profile_edit(bytes, L"S", L"k", std::nullopt);
    (void)kavo::platform::profile_edit(bytes, L"S", std::nullopt, std::nullopt);
    auto edited = kavo::platform::profile_edit(bytes, L"S", std::wstring_view(L"k"), std::wstring_view(L"v 1"));
    if (!edited) std::abort();
    auto back = kavo::platform::profile_value_in(*edited, L"s", L"K");
    if (!back || *back != L"v 1") std::abort();
    return 0;
}
