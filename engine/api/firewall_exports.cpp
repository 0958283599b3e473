// The firewall exports: thin over CFirewallHelper.
#include "engine/api/brannock.h"
#include "engine/api/export_util.h"
#include "engine/peer/firewall_helper.h"
#include "platform/firewall/firewall.h"

namespace fw = kavo::platform::firewall;

extern "C" {

// Builds a fresh helper for each call. Uninitialize runs whether or not Initialize succeeded, and
// nothing is added unless it returns FW_NOERROR. AddApp takes the image path first and the display
// name second.
void BT_Context_FirewallAddApp(const wchar_t* name, const wchar_t* image_path) {
    brannock::guarded_void([&] {
        CFirewallHelper helper;
        if (helper.Initialize() == FW_NOERROR) helper.AddApp(image_path, name);
        helper.Uninitialize();
    });
}

// A nonzero udp opens the port for UDP, and zero opens it for TCP. The port is cut to 16 bits, so
// 65616 becomes 80.
void BT_Context_FirewallAddPort(const wchar_t* name, int32_t port, int32_t udp) {
    brannock::guarded_void([&] {
        CFirewallHelper helper;
        if (helper.Initialize() == FW_NOERROR)
            helper.AddPort(static_cast<uint16_t>(port), udp ? fw::kProtocolUdp : fw::kProtocolTcp, name);
        helper.Uninitialize();
    });
}

}  // extern "C"
