/*
 * Wraps the platform firewall calls behind a profile flag that Initialize sets once. Every other
 * call answers FW_ERR_INITIALIZED until then. The add operations first look up the existing entry
 * and succeed without writing when it is already enabled, so repeating them writes nothing more.
 */
#include "engine/peer/firewall_helper.h"

#include "platform/firewall/firewall.h"

namespace fw = kavo::platform::firewall;

FW_ERROR_CODE CFirewallHelper::Initialize() {
    if (m_profile) return FW_ERR_INITIALIZED;
    if (!fw::profile_available()) return FW_ERR_PROFILE;
    m_profile = true;
    return FW_NOERROR;
}

FW_ERROR_CODE CFirewallHelper::IsAppEnabled(const wchar_t* image_path, bool& enabled) {
    // Cleared first, so it reads false on every error return and when no entry exists.
    enabled = false;
    if (!m_profile) return FW_ERR_INITIALIZED;
    if (!image_path) return FW_ERR_INVALID_ARG;
    if (auto e = fw::find_app(image_path)) enabled = e->enabled;
    return FW_NOERROR;
}

FW_ERROR_CODE CFirewallHelper::AddApp(const wchar_t* image_path, const wchar_t* name) {
    if (!m_profile) return FW_ERR_INITIALIZED;
    // Both arguments are checked before the lookup, so a null name fails even for an image that is
    // already enabled.
    if (!image_path || !name) return FW_ERR_INVALID_ARG;
    bool enabled = false;
    if (FW_ERROR_CODE code = IsAppEnabled(image_path, enabled)) return code;
    if (enabled) return FW_NOERROR;
    // A disabled entry is replaced by a new, enabled one for the same image.
    if (!fw::put_app({image_path, name, true})) return FW_ERR_ADD_TO_COLLECTION;
    return FW_NOERROR;
}

FW_ERROR_CODE CFirewallHelper::IsPortEnabled(int32_t port, int32_t protocol, bool& enabled) {
    enabled = false;
    if (!m_profile) return FW_ERR_INITIALIZED;
    if (auto e = fw::find_port(static_cast<uint16_t>(port), protocol)) enabled = e->enabled;
    return FW_NOERROR;
}

FW_ERROR_CODE CFirewallHelper::AddPort(int32_t port, int32_t protocol, const wchar_t* name) {
    if (!m_profile) return FW_ERR_INITIALIZED;
    bool enabled = false;
    if (FW_ERROR_CODE code = IsPortEnabled(port, protocol, enabled)) return code;
    if (enabled) return FW_NOERROR;
    // Checked only after the lookup, so a null name still succeeds when the port is already
    // enabled.
    if (!name) return FW_ERR_INVALID_ARG;
    if (!fw::put_port({static_cast<uint16_t>(port), protocol, name, true})) return FW_ERR_ADD_TO_COLLECTION;
    return FW_NOERROR;
}
