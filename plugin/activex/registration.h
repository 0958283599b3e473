#pragma once
// Registration of the player control in HKEY_CLASSES_ROOT of the registry
// store: the application id (script 101 of the library's resources), the
// class with its program ids (script 103) and the type library. `module`
// is the library's own path, written wherever the class names its server.
#include <string>
#include <vector>

#include "platform/ui/com.h"

namespace npmorvid {

struct script_line {
    enum kind { key, value };
    kind what;
    std::wstring path;  // under HKEY_CLASSES_ROOT
    std::wstring name;  // value name ("" the default value); keys: unused
    std::wstring text;  // value text
};

// What registration writes, in order: every key (also those without
// values) and every string value.
std::vector<script_line> RegistrationScript(const std::wstring& module);
// The keys unregistration removes with everything below them; the shared
// parents (AppID, CLSID, TypeLib, Interface) stay.
std::vector<std::wstring> RegisteredRoots();

// S_OK, or SELFREG_E_CLASS when the store refuses a write.
HRESULT RegisterServer(const std::wstring& module);
// S_OK; keys already gone are no error.
HRESULT UnregisterServer();

}  // namespace npmorvid
