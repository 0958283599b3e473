/*
 * Implements the NPAPI object that page script calls. The NPClass table routes each host callback
 * through a static underscore function. That function casts the NPObject to the base class and
 * calls its virtual: the base answers false, and ScriptablePluginObject overrides it. Invoke looks
 * the method name up in the command table, converts the host's variants into command_args, and
 * answers the rows this face owns itself. It hands the other rows to the session of the panel
 * reached through SetPlayer's owner. After Detach, Panel() returns null, so every method call
 * fails. The Name and Version properties need no panel.
 */
#include "plugin/scriptable_object.h"

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/text.h"
#include "platform/ui/shell/shell.h"
#include "plugin/npapi/npn_gate.h"
#include "plugin/play_ctrl_panel.h"
#include "plugin/player_commands.h"

namespace {

ScriptablePluginObjectBase* Self(NPObject* npobj) { return static_cast<ScriptablePluginObjectBase*>(npobj); }

NPObject* AllocateScriptablePluginObject(NPP npp, NPClass* /*aClass*/) {
    // The nothrow form returns null when allocation fails instead of throwing into the host's C
    // callback.
    return new (std::nothrow) ScriptablePluginObject(npp);
}

// The entries must follow the field order of NPClass; AllocateScriptablePluginObject ignores the
// class it is given.
NPClass g_scriptable_class = {
    NP_CLASS_STRUCT_VERSION,
    AllocateScriptablePluginObject,
    ScriptablePluginObjectBase::_Deallocate,
    ScriptablePluginObjectBase::_Invalidate,
    ScriptablePluginObjectBase::_HasMethod,
    ScriptablePluginObjectBase::_Invoke,
    ScriptablePluginObjectBase::_InvokeDefault,
    ScriptablePluginObjectBase::_HasProperty,
    ScriptablePluginObjectBase::_GetProperty,
    ScriptablePluginObjectBase::_SetProperty,
    ScriptablePluginObjectBase::_RemoveProperty,
    ScriptablePluginObjectBase::_Enumerate,
    ScriptablePluginObjectBase::_Construct,
};

// The identifier's name, freed with NPN_MemFree on the way out.
class identifier_name {
public:
    explicit identifier_name(NPIdentifier id) : text_(NPN_UTF8FromIdentifier(id)) {}
    ~identifier_name() { NPN_MemFree(text_); }
    identifier_name(const identifier_name&) = delete;
    identifier_name& operator=(const identifier_name&) = delete;
    // A null name reads as empty, so it matches no command and no property.
    std::string_view view() const { return text_ != nullptr ? std::string_view(text_) : std::string_view(); }

private:
    NPUTF8* text_;
};

// The player's command of a script method name (compared exactly), or null.
const command_info* CommandOf(NPIdentifier id) { return FindScriptCommand(utf8_to_wide(identifier_name(id).view())); }

bool IsString(const NPVariant& v) { return v.type == NPVariantType_String; }

// A text the player can take whole: the addresses and names it keeps end at
// their first NUL, so a text holding one is refused rather than cut short.
bool IsWholeText(const NPVariant& v) {
    // An empty string passes without memchr reading its character pointer.
    return IsString(v) &&
           (v.value.stringValue.UTF8Length == 0 ||
            std::memchr(v.value.stringValue.UTF8Characters, '\0', v.value.stringValue.UTF8Length) == nullptr);
}

std::wstring WideOf(const NPVariant& v) {
    return utf8_to_wide(std::string_view(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length));
}

// A script number as a 32-bit integer: an int32 as it is, a finite double
// truncated toward zero and held to the int32 range; nothing else.
bool Int32Of(const NPVariant& v, int32_t* out) {
    if (v.type == NPVariantType_Int32) {
        *out = v.value.intValue;
        return true;
    }
    if (v.type != NPVariantType_Double || !std::isfinite(v.value.doubleValue)) return false;
    // For example, 3.9 gives 3, -3.9 gives -3 and 1e12 gives INT32_MAX. NaN, infinities, strings,
    // booleans and null are all refused.
    const double d = std::trunc(v.value.doubleValue);
    *out = d <= INT32_MIN ? INT32_MIN : d >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
    return true;
}

// A copy of the text in memory from the host, for a string result.
bool StringResult(const char* text, NPVariant* result) {
    // text must end with a NUL. The copy includes that NUL, but the length given to the variant
    // does not. The memory comes from NPN_MemAlloc because the host frees result strings.
    const size_t n = std::strlen(text);
    auto* copy = static_cast<NPUTF8*>(NPN_MemAlloc(static_cast<uint32_t>(n + 1)));
    if (copy == nullptr) return false;
    std::memcpy(copy, text, n + 1);
    StringVariant(copy, static_cast<uint32_t>(n), result);
    return true;
}

// The logged-on user's name.
std::string UserName() {
    // The effective user's password entry comes first, then $USER; with neither, the name is
    // empty.
    if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
    if (const char* user = std::getenv("USER"); user != nullptr) return user;
    return {};
}

}  // namespace

// Copies at most size - 1 bytes, stopping at length or at the first NUL, and always terminates the
// output when size is nonzero.
void CopyUtf8Bounded(char* out, size_t size, const char* text, size_t length) {
    if (size == 0) return;
    size_t n = 0;
    while (n < length && n < size - 1 && text[n] != '\0') ++n;
    // Cut before a character whose bytes do not all fit.
    if (n < length && n == size - 1 && text[n] != '\0')
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// --- the base: the class operations and its answers ---

bool ScriptablePluginObjectBase::HasMethod(NPIdentifier) { return false; }
// Every operation the subclass does not override answers false, which the host reads as absent or
// failed.
bool ScriptablePluginObjectBase::Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*) { return false; }
bool ScriptablePluginObjectBase::InvokeDefault(const NPVariant*, uint32_t, NPVariant*) { return false; }
bool ScriptablePluginObjectBase::HasProperty(NPIdentifier) { return false; }
bool ScriptablePluginObjectBase::GetProperty(NPIdentifier, NPVariant*) { return false; }
bool ScriptablePluginObjectBase::SetProperty(NPIdentifier, const NPVariant*) { return false; }
bool ScriptablePluginObjectBase::RemoveProperty(NPIdentifier) { return false; }
bool ScriptablePluginObjectBase::Enumerate(NPIdentifier**, uint32_t*) { return false; }
bool ScriptablePluginObjectBase::Construct(const NPVariant*, uint32_t, NPVariant*) { return false; }

// Self's cast is valid because every object of this class comes from
// AllocateScriptablePluginObject.
void ScriptablePluginObjectBase::_Deallocate(NPObject* npobj) { delete Self(npobj); }
void ScriptablePluginObjectBase::_Invalidate(NPObject* npobj) { Self(npobj)->Invalidate(); }
bool ScriptablePluginObjectBase::_HasMethod(NPObject* npobj, NPIdentifier name) { return Self(npobj)->HasMethod(name); }
bool ScriptablePluginObjectBase::_Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result) {
    return Self(npobj)->Invoke(name, args, argCount, result);
}
bool ScriptablePluginObjectBase::_InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                                NPVariant* result) {
    return Self(npobj)->InvokeDefault(args, argCount, result);
}
bool ScriptablePluginObjectBase::_HasProperty(NPObject* npobj, NPIdentifier name) {
    return Self(npobj)->HasProperty(name);
}
bool ScriptablePluginObjectBase::_GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result) {
    return Self(npobj)->GetProperty(name, result);
}
bool ScriptablePluginObjectBase::_SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value) {
    return Self(npobj)->SetProperty(name, value);
}
bool ScriptablePluginObjectBase::_RemoveProperty(NPObject* npobj, NPIdentifier name) {
    return Self(npobj)->RemoveProperty(name);
}
bool ScriptablePluginObjectBase::_Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count) {
    return Self(npobj)->Enumerate(identifier, count);
}
bool ScriptablePluginObjectBase::_Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                            NPVariant* result) {
    return Self(npobj)->Construct(args, argCount, result);
}

// --- the player's object ---

ScriptablePluginObject::ScriptablePluginObject(NPP npp) : m_Instance(npp) {
    const std::string user = UserName();
    // Sets the Name property's first value, cut on a character boundary to fit m_name.
    CopyUtf8Bounded(m_name, sizeof m_name, user.data(), user.size());
}

NPClass* ScriptablePluginObject::GetClass() { return &g_scriptable_class; }

// GetScriptableObject calls this on every request, so the owner, host window and panel are
// refreshed each time.
void ScriptablePluginObject::SetPlayer(IPanelOwner* owner, HWND host, CPlayCtrlPanel* panel) {
    m_pOwner = owner;
    m_hWnd = host;
    m_pCtrlPanel = panel;
}

void ScriptablePluginObject::Detach() {
    m_Instance = nullptr;
    m_pOwner = nullptr;
    m_hWnd = nullptr;
    m_pCtrlPanel = nullptr;
}

// Asks the owner whether the stored panel is still the one in its live video window, so a panel
// that went with its window is never used.
CPlayCtrlPanel* ScriptablePluginObject::Panel() const {
    if (m_pOwner == nullptr || m_pCtrlPanel == nullptr) return nullptr;
    return m_pOwner->LivePanel(m_pCtrlPanel);
}

bool ScriptablePluginObject::HasMethod(NPIdentifier name) { return CommandOf(name) != nullptr; }

bool ScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) {
    // The panel is checked before the command, so with no live panel even a known method fails,
    // and result is left untouched.
    const command_info* command = CommandOf(name);
    CPlayCtrlPanel* panel = Panel();
    if (panel == nullptr || result == nullptr) return false;
    VoidVariant(result);
    if (command == nullptr) return false;
    // A method with arguments takes exactly its own; one without reads none.
    command_args a;
    // For example, OpenURLEx called with one argument fails, while a command with no arguments
    // ignores whatever it is given.
    if (command->arg_count != 0) {
        if (argCount != command->arg_count || args == nullptr) return false;
        for (size_t i = 0; i < command->arg_count; ++i) {
            if (command->args[i] == command_arg::text) {
                // Texts and numbers keep their argument index in command_args; texts_first
                // guarantees that a text's index is below 3.
                if (!IsWholeText(args[i])) return false;
                a.text[i] = WideOf(args[i]);
            } else if (!Int32Of(args[i], &a.number[i])) {
                return false;
            }
        }
    }
    // Page script opens and queues network addresses only, never local
    // files; a refused address to open answers as an opened one (nothing),
    // as the control's methods do, and one to queue fails.
    if (command->page_address && !CPlayCtrlPanel::CheckPageUrl(a.text[0]))
        return command->id != player_command::add_url;
    // What this face answers itself.
    switch (command->id) {
        // These rows have no run function, and this face answers them itself: IsInstalled and
        // IsInit always answer 1.
        case player_command::is_installed:
        case player_command::is_init:
            Int32Variant(1, result);
            return true;
        case player_command::get_version:
            Int32Variant(kVersion, result);
            return true;
        default:
            break;
    }
    // Of the table's rows, only OpenURLEx has an NPAPI hook. It runs after validation, so the
    // cleared texts have already passed the text checks.
    if (command->npapi_args != nullptr) command->npapi_args(a);
    command_answer answer;
    // If the session refuses, the call fails and result stays void.
    if (!panel->Session().run(command->id, a, answer, command_face::npapi)) return false;
    // Past the queue's bounds AddUrl fails as a wrong address does.
    if (command->id == player_command::add_url) return answer.number != 0;
    // Among the rows NPAPI can reach, the only boolean one is answered above and the only text one
    // is not offered. So only number results need converting here.
    if (command->result == command_result::number) Int32Variant(answer.number, result);
    return true;
}

bool ScriptablePluginObject::InvokeDefault(const NPVariant* /*args*/, uint32_t /*argCount*/, NPVariant* result) {
    if (result == nullptr) return false;
    // Calling the object itself shows a message box on the host window and answers a fixed string.
    MessageBoxW(m_hWnd, L"InvokeDefault", L"ok", MB_OK);
    return StringResult("default method return val", result);
}

bool ScriptablePluginObject::HasProperty(NPIdentifier name) {
    const identifier_name n(name);
    // Compared exactly, so "name" or "version" are not properties.
    return n.view() == "Version" || n.view() == "Name";
}

bool ScriptablePluginObject::GetProperty(NPIdentifier name, NPVariant* result) {
    if (result == nullptr) return false;
    const identifier_name n(name);
    // A fixed text, separate from the kVersion number that GetVersion answers.
    if (n.view() == "Version") return StringResult("Version 1.0", result);
    if (n.view() == "Name") return StringResult(m_name, result);
    // Any other name reads as void, and the read still succeeds.
    VoidVariant(result);
    return true;
}

bool ScriptablePluginObject::SetProperty(NPIdentifier name, const NPVariant* value) {
    // Only Name can be set, and only to a string without a NUL; numbers and other types are
    // refused.
    if (value == nullptr || !IsWholeText(*value) || identifier_name(name).view() != "Name") return false;
    CopyUtf8Bounded(m_name, sizeof m_name, value->value.stringValue.UTF8Characters,
                    value->value.stringValue.UTF8Length);
    // "Name set. Value = %s" with the name, cut to the status text's bytes.
    static constexpr char kPrefix[] = "Name set. Value = ";
    static_assert(sizeof kPrefix < kTextBytes);
    std::memcpy(m_status, kPrefix, sizeof kPrefix - 1);
    // The name goes after the 18 prefix bytes into the rest of m_status, cut on a character
    // boundary and terminated.
    CopyUtf8Bounded(m_status + sizeof kPrefix - 1, sizeof m_status - (sizeof kPrefix - 1), m_name, std::strlen(m_name));
    return true;
}
