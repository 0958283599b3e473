/*
 * Builds the registry writes that register the player control and applies them under
 * HKEY_CLASSES_ROOT. RegistrationScript lists the keys and string values in the order they are
 * written. RegisteredRoots lists the top keys that unregistration deletes whole. RegisterServer
 * first clears the class key, then applies the script line by line; UnregisterServer deletes each
 * root.
 */
#include "plugin/activex/registration.h"

#include "platform/registry/store.h"
#include "plugin/activex/iweb_player_wnd.h"
#include "plugin/activex/type_info.h"

namespace npmorvid {

namespace reg = kavo::platform::registry;

namespace {

// {01F35A1D-BA5A-4206-9BA0-E38DC1483068}
constexpr const wchar_t* kAppId = L"{01F35A1D-BA5A-4206-9BA0-E38DC1483068}";
constexpr const wchar_t* kClassName = L"WebPlayerWnd Class";
constexpr const wchar_t* kProgId = L"npmorvid.WebPlayerWnd.1";
constexpr const wchar_t* kIndependentProgId = L"npmorvid.WebPlayerWnd";
// Recompose on resize, cannot link inside, inside-out, activate when visible, set client site first.
constexpr const wchar_t* kMiscStatus = L"131473";
// The automation marshaller: a dual interface's calls between apartments go through its type information.
constexpr const wchar_t* kAutomationProxy = L"{00020424-0000-0000-C000-000000000046}";

// These key paths are built once from the GUIDs, and both the script and RegisteredRoots use them,
// so registration and unregistration name the same keys.
std::wstring class_key() { return L"CLSID\\" + GuidToString(CLSID_WebPlayerWnd); }
std::wstring typelib_key() { return L"TypeLib\\" + GuidToString(LIBID_npmorvidLib); }
std::wstring interface_key() { return L"Interface\\" + GuidToString(IID_IWebPlayerWnd); }

// Returns the path up to its last '/', without the slash: "/opt/m/lib.so" gives "/opt/m". It
// returns empty when there is no '/'. Only '/' counts as a separator.
std::wstring folder_of(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

// Several lines share one path, such as InprocServer32 with its default value and ThreadingModel.
// Each such line adds one more value to the same key.
std::vector<script_line> RegistrationScript(const std::wstring& module) {
    using K = script_line;
    const std::wstring clsid = GuidToString(CLSID_WebPlayerWnd);
    const std::wstring libid = GuidToString(LIBID_npmorvidLib);
    const std::wstring app = std::wstring(L"AppID\\") + kAppId;
    const std::wstring cls = class_key();
    // The type library's entries sit under its version key. Unregistration removes the whole
    // TypeLib entry above it, so every version is removed.
    const std::wstring lib = typelib_key() + L"\\1.0";
    const std::wstring itf = interface_key();
    return {
        // The application id.
        {K::value, app, L"", L"npmorvid"},
        {K::value, L"AppID\\npmorvid.DLL", L"AppID", kAppId},
        // The program ids.
        {K::value, kProgId, L"", kClassName},
        {K::value, std::wstring(kProgId) + L"\\CLSID", L"", clsid},
        {K::value, kIndependentProgId, L"", kClassName},
        {K::value, std::wstring(kIndependentProgId) + L"\\CLSID", L"", clsid},
        {K::value, std::wstring(kIndependentProgId) + L"\\CurVer", L"", kProgId},
        // The class.
        {K::value, cls, L"", kClassName},
        {K::value, cls + L"\\ProgID", L"", kProgId},
        {K::value, cls + L"\\VersionIndependentProgID", L"", kIndependentProgId},
        {K::key, cls + L"\\Programmable", L"", L""},
        {K::value, cls + L"\\InprocServer32", L"", module},
        {K::value, cls + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {K::value, cls, L"AppID", kAppId},
        {K::key, cls + L"\\Control", L"", L""},
        {K::value, cls + L"\\ToolboxBitmap32", L"", module + L", 102"},
        {K::value, cls + L"\\MiscStatus", L"", L"0"},
        {K::value, cls + L"\\MiscStatus\\1", L"", kMiscStatus},
        {K::value, cls + L"\\TypeLib", L"", libid},
        {K::value, cls + L"\\Version", L"", L"1.0"},
        // The type library and the interface it describes.
        {K::value, lib, L"", kTypeLibHelp},
        {K::value, lib + L"\\0\\linux64", L"", module},
        {K::value, lib + L"\\FLAGS", L"", L"0"},
        {K::value, lib + L"\\HELPDIR", L"", folder_of(module)},
        {K::value, itf, L"", L"IWebPlayerWnd"},
        {K::value, itf + L"\\ProxyStubClsid", L"", kAutomationProxy},
        {K::value, itf + L"\\ProxyStubClsid32", L"", kAutomationProxy},
        {K::value, itf + L"\\TypeLib", L"", libid},
        {K::value, itf + L"\\TypeLib", L"Version", L"1.0"},
    };
}

// Every path the script writes begins with one of these roots, so deleting them with their
// subtrees undoes a registration.
std::vector<std::wstring> RegisteredRoots() {
    return {std::wstring(L"AppID\\") + kAppId,
            L"AppID\\npmorvid.DLL",
            kProgId,
            kIndependentProgId,
            class_key(),
            typelib_key(),
            interface_key()};
}

// Applies the script in order: key lines only create the key, and value lines set a string value,
// with an empty name for the default.
HRESULT RegisterServer(const std::wstring& module) {
    // The class key is replaced whole: nothing of an earlier registration stays below it.
    reg::delete_key(reg::hive::classes_root, class_key());
    for (const auto& line : RegistrationScript(module)) {
        bool ok;
        if (line.what == script_line::key) {
            ok = reg::create_key(reg::hive::classes_root, line.path);
        } else {
            reg::value v;
            v.name = line.name;
            v.type = reg::value_type::string;
            v.text = line.text;
            ok = reg::set_value(reg::hive::classes_root, line.path, v);
        }
        // The first refused write ends registration. Lines written before it stay in the store and
        // are not undone.
        if (!ok) return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT UnregisterServer() {
    // Each delete's result is ignored, so a root that is already missing, or one that fails to
    // delete, still ends in S_OK.
    for (const auto& root : RegisteredRoots()) reg::delete_key(reg::hive::classes_root, root);
    return S_OK;
}

}  // namespace npmorvid
