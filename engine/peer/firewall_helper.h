#pragma once
// Adds exceptions to the firewall's current profile: an authorised program
// or an open port. Each operation answers an FW_ERROR_CODE (0 = success).
#include <cstdint>
#include <memory>
#include <string>

using FW_ERROR_CODE = int32_t;

enum : FW_ERROR_CODE {
    FW_NOERROR = 0,
    FW_ERR_INITIALIZED = 1,  // Initialize: a profile is held already; others: none is held
    FW_ERR_CREATE_SETTING_MANAGER = 2,
    FW_ERR_LOCAL_POLICY = 3,
    FW_ERR_PROFILE = 4,
    FW_ERR_INVALID_ARG = 7,
    FW_ERR_AUTH_APPLICATIONS = 8,
    FW_ERR_APP_ENABLED = 9,
    FW_ERR_CREATE_APP_INSTANCE = 10,
    FW_ERR_SYS_ALLOC_STRING = 11,
    FW_ERR_PUT_PROCESS_IMAGE_NAME = 12,
    FW_ERR_PUT_REGISTER_NAME = 13,
    FW_ERR_ADD_TO_COLLECTION = 14,
    FW_ERR_GLOBAL_OPEN_PORTS = 16,
    FW_ERR_PORT_IS_ENABLED = 17,
    FW_ERR_CREATE_PORT_INSTANCE = 19,
    FW_ERR_SET_PORT_NUMBER = 20,
    FW_ERR_SET_IP_PROTOCOL = 21,
};

class CFirewallHelper {
public:
    CFirewallHelper() = default;
    virtual ~CFirewallHelper() = default;

    FW_ERROR_CODE Initialize();
    // Lets go of the profile.
    void Uninitialize() { m_profile = false; }
    FW_ERROR_CODE IsAppEnabled(const wchar_t* image_path, bool& enabled);
    FW_ERROR_CODE AddApp(const wchar_t* image_path, const wchar_t* name);
    FW_ERROR_CODE IsPortEnabled(int32_t port, int32_t protocol, bool& enabled);
    FW_ERROR_CODE AddPort(int32_t port, int32_t protocol, const wchar_t* name);

private:
    bool m_profile = false;
};
