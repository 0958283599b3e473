/*
 * Returns, as wide text, the IPv4 address of the first listed interface whose address and gateway
 * are both non-zero.
 */
#include "foundation/netaddr.h"

#include "foundation/text.h"
#include "platform/net/interfaces.h"

std::wstring get_local_ip() {
    for (const auto& itf : kavo::platform::ipv4_interfaces()) {
        if (itf.address != 0 && itf.gateway != 0) return utf8_to_wide(kavo::platform::ipv4_text(itf.address));
    }
    return {};
}
