// Registry hive text of any shape: parsing skips what it cannot read, and
// the text written back is a fixed point (parse and write give it again).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace reg = kavo::platform::registry;
    auto keys = reg::parse_hive(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string once = reg::serialize_hive(keys);
    std::string twice = reg::serialize_hive(reg::parse_hive(once));
    if (once != twice) std::abort();
    return 0;
}
