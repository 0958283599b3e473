// Replies of the statistics server: a payload is taken only whole, of the
// report's own type, and exactly as long as its head says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/ad_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (auto type : {report_type::install, report_type::start, report_type::play}) {
        std::string payload;
        if (!parse_report_reply(bytes, type, payload)) continue;
        if (bytes.size() < kReportHead || static_cast<uint8_t>(bytes[0]) != static_cast<uint32_t>(type)) std::abort();
        if (payload != bytes.substr(kReportHead, payload.size())) std::abort();
        if (build_report(type, payload) != bytes.substr(0, kReportHead + payload.size()) &&
            bytes.substr(4, 4) == std::string_view("\0\0\0\0", 4))
            std::abort();
    }
    return 0;
}
