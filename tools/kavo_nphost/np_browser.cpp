/*
 * Supplies the browser half of the NPAPI contract that a loaded plug-in calls back into: interned
 * identifiers, reference-counted NPObjects, variant cleanup, and answers for the network, drawing
 * and timer calls, which here refuse or do nothing. BrowserFuncs packs these functions into the
 * NPNetscapeFuncs table. plugin_library::Initialize gives that table to NP_Initialize after
 * NP_GetEntryPoints has filled the plug-in's own table. instance drives one NPP through New,
 * SetWindow, ScriptableObject and Destroy, and points the NPP's ndata at its NPWindow so GetValue
 * can find the X display that SetWindow recorded. RunScriptLine parses one script line with
 * line_reader and turns it into SetProperty, GetProperty or Invoke, then reports the outcome
 * through variant::Text or the message SetException stored. FindPlugin picks the library: a given
 * path first, then the registry store, then a file beside the executable.
 */
#include "tools/kavo_nphost/np_browser.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "foundation/text.h"
#include "platform/registry/store.h"

namespace kavo::nphost {
namespace {

// --- identifiers: interned, never freed ---

struct identifier {
    // Says which of name or number is meaningful: string identifiers carry number 0, and int
    // identifiers carry an empty name.
    bool is_string;
    std::string name;
    int32_t number;
};

// Guards both maps, so a lookup and its insert happen as one step and two callers asking for the
// same name get the same identifier.
std::mutex g_ids_mutex;
// The map is allocated once and never deleted, so it and the identifiers it points to stay usable
// for the whole life of the process, static destruction included.
std::map<std::string, identifier*>& StringIds() {
    static auto* ids = new std::map<std::string, identifier*>;
    return *ids;
}
std::map<int32_t, identifier*>& IntIds() {
    static auto* ids = new std::map<int32_t, identifier*>;
    return *ids;
}

// Every NPIdentifier this host hands out is an identifier* from one of the two getters below; the
// cast is only meaningful for such values.
const identifier* IdOf(NPIdentifier id) { return static_cast<const identifier*>(id); }

// Holds the last message from SetException until TakeException reads and clears it; there is one
// slot for all objects, so a newer message replaces an older one.
std::string g_exception;
// Objects made by CreateObject minus those whose count reached zero in ReleaseObject.
int g_live_objects = 0;

// A zero-size request is raised to 1 byte, so the plug-in still gets a pointer it can hand back to
// MemFree.
void* MemAlloc(uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void MemFree(void* p) { std::free(p); }
// Nothing is cached, so no bytes are ever freed.
uint32_t MemFlush(uint32_t) { return 0; }

// operator[] inserts an empty slot on first use and the next line fills it, so every later call
// with the same name returns the same pointer and identifiers compare by address; a null name
// gives a null identifier and no map entry.
NPIdentifier GetStringIdentifier(const NPUTF8* name) {
    if (name == nullptr) return nullptr;
    std::lock_guard hold(g_ids_mutex);
    identifier*& id = StringIds()[name];
    if (id == nullptr) id = new identifier{true, name, 0};
    return id;
}

void GetStringIdentifiers(const NPUTF8** names, int32_t count, NPIdentifier* out) {
    for (int32_t i = 0; i < count; ++i) out[i] = GetStringIdentifier(names[i]);
}

// Interned like strings, keyed by the number: GetIntIdentifier(5) returns the same pointer every
// time.
NPIdentifier GetIntIdentifier(int32_t n) {
    std::lock_guard hold(g_ids_mutex);
    identifier*& id = IntIds()[n];
    if (id == nullptr) id = new identifier{false, {}, n};
    return id;
}

bool IdentifierIsString(NPIdentifier id) { return id != nullptr && IdOf(id)->is_string; }

// The copy comes from MemAlloc, so the plug-in frees it through the table's memfree; null or int
// identifiers give null.
NPUTF8* UTF8FromIdentifier(NPIdentifier id) {
    if (!IdentifierIsString(id)) return nullptr;
    const std::string& name = IdOf(id)->name;
    auto* copy = static_cast<NPUTF8*>(MemAlloc(static_cast<uint32_t>(name.size() + 1)));
    if (copy != nullptr) std::memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

// Null and string identifiers answer INT32_MIN.
int32_t IntFromIdentifier(NPIdentifier id) {
    return id != nullptr && !IdOf(id)->is_string ? IdOf(id)->number : INT32_MIN;
}

// --- objects ---

NPObject* CreateObject(NPP npp, NPClass* cls) {
    if (cls == nullptr) return nullptr;
    // The class's allocate is used when it has one; otherwise a zeroed bare NPObject is made,
    // which ReleaseObject frees with free when the class has no deallocate.
    NPObject* obj =
        cls->allocate != nullptr ? cls->allocate(npp, cls) : static_cast<NPObject*>(std::calloc(1, sizeof(NPObject)));
    if (obj == nullptr) return nullptr;
    obj->_class = cls;
    // The caller owns this first reference; each RetainObject adds one, and each ReleaseObject
    // takes one away.
    obj->referenceCount = 1;
    ++g_live_objects;
    return obj;
}

NPObject* RetainObject(NPObject* obj) {
    if (obj != nullptr) ++obj->referenceCount;
    return obj;
}

void ReleaseObject(NPObject* obj) {
    // A count already at zero is ignored, so a surplus release neither goes below zero nor frees
    // the object a second time.
    if (obj == nullptr || obj->referenceCount == 0) return;
    if (--obj->referenceCount != 0) return;
    --g_live_objects;
    if (obj->_class != nullptr && obj->_class->deallocate != nullptr)
        obj->_class->deallocate(obj);
    else
        std::free(obj);
}

// Like the forwarders below, this answers false when the object or the class hook is null, so a
// hook the class left out reads as a failed call.
bool Invoke(NPP, NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t n, NPVariant* result) {
    return obj != nullptr && obj->_class->invoke != nullptr && obj->_class->invoke(obj, name, args, n, result);
}
bool InvokeDefault(NPP, NPObject* obj, const NPVariant* args, uint32_t n, NPVariant* result) {
    return obj != nullptr && obj->_class->invokeDefault != nullptr && obj->_class->invokeDefault(obj, args, n, result);
}
bool Evaluate(NPP, NPObject*, NPString*, NPVariant*) { return false; }  // no script engine here
bool GetProperty(NPP, NPObject* obj, NPIdentifier name, NPVariant* result) {
    return obj != nullptr && obj->_class->getProperty != nullptr && obj->_class->getProperty(obj, name, result);
}
bool SetProperty(NPP, NPObject* obj, NPIdentifier name, const NPVariant* value) {
    return obj != nullptr && obj->_class->setProperty != nullptr && obj->_class->setProperty(obj, name, value);
}
bool RemoveProperty(NPP, NPObject* obj, NPIdentifier name) {
    return obj != nullptr && obj->_class->removeProperty != nullptr && obj->_class->removeProperty(obj, name);
}
bool HasProperty(NPP, NPObject* obj, NPIdentifier name) {
    return obj != nullptr && obj->_class->hasProperty != nullptr && obj->_class->hasProperty(obj, name);
}
bool HasMethod(NPP, NPObject* obj, NPIdentifier name) {
    return obj != nullptr && obj->_class->hasMethod != nullptr && obj->_class->hasMethod(obj, name);
}
// enumerate and construct exist only from NPClass structVersion 2 on, so for an older class those
// fields are never read.
bool Enumerate(NPP, NPObject* obj, NPIdentifier** ids, uint32_t* count) {
    return obj != nullptr && obj->_class->structVersion >= 2 && obj->_class->enumerate != nullptr &&
           obj->_class->enumerate(obj, ids, count);
}
bool Construct(NPP, NPObject* obj, const NPVariant* args, uint32_t n, NPVariant* result) {
    return obj != nullptr && obj->_class->structVersion >= 2 && obj->_class->construct != nullptr &&
           obj->_class->construct(obj, args, n, result);
}

// A string is freed with MemFree, which matches variant::FromString's MemAlloc; an object loses
// one reference. The variant then becomes void, so releasing it again does nothing.
void ReleaseVariantValue(NPVariant* v) {
    if (v == nullptr) return;
    if (v->type == NPVariantType_String)
        MemFree(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
    else if (v->type == NPVariantType_Object)
        ReleaseObject(v->value.objectValue);
    VoidVariant(v);
}

// A null message stores an empty string, which Outcome shows as a bare "error".
void SetException(NPObject*, const NPUTF8* message) { g_exception = message != nullptr ? message : ""; }

// --- the rest of a browser: what this host has no use for answers so ---

NPError GetURL(NPP, const char*, const char*) { return NPERR_GENERIC_ERROR; }
NPError PostURL(NPP, const char*, const char*, uint32_t, const char*, NPBool) { return NPERR_GENERIC_ERROR; }
NPError RequestRead(NPStream*, NPByteRange*) { return NPERR_GENERIC_ERROR; }
NPError NewStream(NPP, NPMIMEType, const char*, NPStream**) { return NPERR_GENERIC_ERROR; }
int32_t Write(NPP, NPStream*, int32_t, void*) { return -1; }
NPError DestroyStream(NPP, NPStream*, NPReason) { return NPERR_GENERIC_ERROR; }
void Status(NPP, const char* message) {
    if (message != nullptr) std::fprintf(stderr, "status: %s\n", message);
}
const char* UserAgent(NPP) { return "kavo_nphost/1.0"; }
void ReloadPlugins(NPBool) {}
NPError GetURLNotify(NPP, const char*, const char*, void*) { return NPERR_GENERIC_ERROR; }
NPError PostURLNotify(NPP, const char*, const char*, uint32_t, const char*, NPBool, void*) {
    return NPERR_GENERIC_ERROR;
}
// Reports JavaScript as on, and offline, XEmbed, windowless and private mode as off; any other
// variable is an error.
NPError GetValue(NPP npp, NPNVariable variable, void* value) {
    if (value == nullptr) return NPERR_INVALID_PARAM;
    switch (variable) {
        case NPNVjavascriptEnabledBool:
            *static_cast<NPBool*>(value) = 1;
            return NPERR_NO_ERROR;
        case NPNVisOfflineBool:
        case NPNVSupportsXEmbedBool:
        case NPNVSupportsWindowless:
        case NPNVprivateModeBool:
            *static_cast<NPBool*>(value) = 0;
            return NPERR_NO_ERROR;
        case NPNVxDisplay: {
            // The display is reached through the NPP: instance::New points ndata at its NPWindow,
            // and instance::SetWindow fills that window's ws_info.
            const auto* window = npp != nullptr ? static_cast<const NPWindow*>(npp->ndata) : nullptr;
            const auto* ws =
                window != nullptr ? static_cast<const NPSetWindowCallbackStruct*>(window->ws_info) : nullptr;
            if (ws == nullptr || ws->display == nullptr) return NPERR_GENERIC_ERROR;
            *static_cast<void**>(value) = ws->display;
            return NPERR_NO_ERROR;
        }
        default:
            return NPERR_GENERIC_ERROR;
    }
}
// Every setting the plug-in sends is accepted and ignored.
NPError SetValue(NPP, NPPVariable, void*) { return NPERR_NO_ERROR; }
void InvalidateRect(NPP, NPRect*) {}
void InvalidateRegion(NPP, NPRegion) {}
void ForceRedraw(NPP) {}
void PushPopupsEnabledState(NPP, NPBool) {}
void PopPopupsEnabledState(NPP) {}
void PluginThreadAsyncCall(NPP, void (*)(void*), void*) {}  // nothing of ours calls it
NPError GetValueForURL(NPP, NPNURLVariable, const char*, char**, uint32_t*) { return NPERR_GENERIC_ERROR; }
NPError SetValueForURL(NPP, NPNURLVariable, const char*, const char*, uint32_t) { return NPERR_GENERIC_ERROR; }
NPError GetAuthenticationInfo(NPP, const char*, const char*, int32_t, const char*, const char*, char**, uint32_t*,
                              char**, uint32_t*) {
    return NPERR_GENERIC_ERROR;
}
// Returns 0 as the timer id, and no callback is ever scheduled.
uint32_t ScheduleTimer(NPP, uint32_t, NPBool, void (*)(NPP, uint32_t)) { return 0; }
void UnscheduleTimer(NPP, uint32_t) {}
NPError PopUpContextMenu(NPP, NPMenu*) { return NPERR_GENERIC_ERROR; }
NPBool ConvertPoint(NPP, double, double, NPCoordinateSpace, double*, double*, NPCoordinateSpace) { return 0; }
NPBool HandleEvent(NPP, void*, NPBool) { return 0; }
NPBool UnfocusInstance(NPP, NPFocusDirection) { return 0; }
void URLRedirectResponse(NPP, void*, NPBool) {}

// --- script lines ---

class line_reader {
public:
    explicit line_reader(std::string_view text) : s_(text) {}

    // Carriage returns count as space too, so lines that end in CR LF still parse.
    void SkipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    }
    bool AtEnd() {
        SkipSpace();
        return i_ >= s_.size();
    }
    // Consumes c only when it is the next character after spaces; otherwise the position stays
    // where it was.
    bool Take(char c) {
        SkipSpace();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // Reads letters, digits and underscores; the result is empty when the next character is
    // anything else, such as '(' or '='.
    std::string Word() {
        SkipSpace();
        const size_t start = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
        return std::string(s_.substr(start, i_ - start));
    }
    // A script value; the error says what is wrong.
    std::optional<variant> Value(std::string* error) {
        SkipSpace();
        if (i_ >= s_.size()) {
            *error = "a value is missing";
            return std::nullopt;
        }
        if (s_[i_] == '"') {
            std::string text;
            for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
                if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                text.push_back(s_[i_]);
            }
            if (i_ >= s_.size()) {
                *error = "a string has no closing quote";
                return std::nullopt;
            }
            ++i_;
            return variant::FromString(text);
        }
        const size_t start = i_;
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != ')' && s_[i_] != ' ' && s_[i_] != '\t') ++i_;
        const std::string word(s_.substr(start, i_ - start));
        if (word == "true" || word == "false") return variant::FromBool(word == "true");
        if (word == "null") return variant::FromNull();
        if (word == "undefined") return variant();
        char* end = nullptr;
        errno = 0;
        // Integers are tried first: "42" gives Int32 42; "3000000000" is outside the int32 range
        // and becomes the double 3e9; "1.5" stops at '.' and is read again as a double. The errno
        // check catches values too large even for long long.
        const long long n = std::strtoll(word.c_str(), &end, 10);
        // An empty word, as when ',' or ')' comes where a value should be, fails both number tests
        // and reaches the error below.
        if (!word.empty() && *end == '\0' && errno == 0 && n >= INT32_MIN && n <= INT32_MAX)
            return variant::FromInt(static_cast<int32_t>(n));
        const double d = std::strtod(word.c_str(), &end);
        if (!word.empty() && *end == '\0') return variant::FromDouble(d);
        *error = "\"" + word + "\" is no value (a \"string\", a number, true, false, null or undefined)";
        return std::nullopt;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// On failure the pending exception is taken and cleared, so it cannot leak into the outcome of the
// next line.
script_outcome Outcome(bool ok, const variant& result) {
    if (ok) return {true, result.Text()};
    const std::string why = TakeException();
    return {false, why.empty() ? "error" : "error: " + why};
}

}  // namespace

// Builds a new table by value on every call; the version field holds the major number in its high
// byte and the minor number in its low byte.
NPNetscapeFuncs BrowserFuncs() {
    NPNetscapeFuncs f{};
    f.size = sizeof(NPNetscapeFuncs);
    f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    f.geturl = GetURL;
    f.posturl = PostURL;
    f.requestread = RequestRead;
    f.newstream = NewStream;
    f.write = Write;
    f.destroystream = DestroyStream;
    f.status = Status;
    f.uagent = UserAgent;
    f.memalloc = MemAlloc;
    f.memfree = MemFree;
    f.memflush = MemFlush;
    f.reloadplugins = ReloadPlugins;
    f.geturlnotify = GetURLNotify;
    f.posturlnotify = PostURLNotify;
    f.getvalue = GetValue;
    f.setvalue = SetValue;
    f.invalidaterect = InvalidateRect;
    f.invalidateregion = InvalidateRegion;
    f.forceredraw = ForceRedraw;
    f.getstringidentifier = GetStringIdentifier;
    f.getstringidentifiers = GetStringIdentifiers;
    f.getintidentifier = GetIntIdentifier;
    f.identifierisstring = IdentifierIsString;
    f.utf8fromidentifier = UTF8FromIdentifier;
    f.intfromidentifier = IntFromIdentifier;
    f.createobject = CreateObject;
    f.retainobject = RetainObject;
    f.releaseobject = ReleaseObject;
    f.invoke = Invoke;
    f.invokeDefault = InvokeDefault;
    f.evaluate = Evaluate;
    f.getproperty = GetProperty;
    f.setproperty = SetProperty;
    f.removeproperty = RemoveProperty;
    f.hasproperty = HasProperty;
    f.hasmethod = HasMethod;
    f.releasevariantvalue = ReleaseVariantValue;
    f.setexception = SetException;
    f.pushpopupsenabledstate = PushPopupsEnabledState;
    f.poppopupsenabledstate = PopPopupsEnabledState;
    f.enumerate = Enumerate;
    f.pluginthreadasynccall = PluginThreadAsyncCall;
    f.construct = Construct;
    f.getvalueforurl = GetValueForURL;
    f.setvalueforurl = SetValueForURL;
    f.getauthenticationinfo = GetAuthenticationInfo;
    f.scheduletimer = ScheduleTimer;
    f.unscheduletimer = UnscheduleTimer;
    f.popupcontextmenu = PopUpContextMenu;
    f.convertpoint = ConvertPoint;
    f.handleevent = HandleEvent;
    f.unfocusinstance = UnfocusInstance;
    f.urlredirectresponse = URLRedirectResponse;
    return f;
}

NPIdentifier StringIdentifier(const std::string& name) { return GetStringIdentifier(name.c_str()); }

// Returns the stored message and leaves the slot empty.
std::string TakeException() { return std::exchange(g_exception, {}); }

int LiveObjects() { return g_live_objects; }

// --- variant ---

variant::variant(const NPVariant& v) : v_(v) {}
// A variant owns its value: its destructor frees the string or drops the object reference.
variant::~variant() { ReleaseVariantValue(&v_); }
// The source is left void, so only one of the two ever releases the value.
variant::variant(variant&& other) noexcept : v_(other.v_) { VoidVariant(&other.v_); }
variant& variant::operator=(variant&& other) noexcept {
    if (this != &other) {
        // The current value is released before the other's is taken over; a self-move is skipped,
        // so a value is never released and then kept.
        ReleaseVariantValue(&v_);
        v_ = other.v_;
        VoidVariant(&other.v_);
    }
    return *this;
}

// The copy uses MemAlloc, so the MemFree in ReleaseVariantValue matches it; the length passed on
// leaves out the terminating null.
variant variant::FromString(const std::string& text) {
    auto* copy = static_cast<NPUTF8*>(MemAlloc(static_cast<uint32_t>(text.size() + 1)));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    NPVariant v;
    StringVariant(copy, static_cast<uint32_t>(text.size()), &v);
    return variant(v);
}
variant variant::FromInt(int32_t n) {
    NPVariant v;
    Int32Variant(n, &v);
    return variant(v);
}
variant variant::FromDouble(double d) {
    NPVariant v;
    DoubleVariant(d, &v);
    return variant(v);
}
variant variant::FromBool(bool b) {
    NPVariant v;
    BoolVariant(b, &v);
    return variant(v);
}
variant variant::FromNull() {
    NPVariant v;
    NullVariant(&v);
    return variant(v);
}

std::string variant::Text() const {
    switch (v_.type) {
        case NPVariantType_Void:
            return "void";
        case NPVariantType_Null:
            return "null";
        case NPVariantType_Bool:
            return v_.value.boolValue ? "true" : "false";
        case NPVariantType_Int32:
            return std::to_string(v_.value.intValue);
        case NPVariantType_Double: {
            char text[64];
            std::snprintf(text, sizeof text, "%g", v_.value.doubleValue);
            return text;
        }
        case NPVariantType_String: {
            std::string out = "\"";
            for (uint32_t i = 0; i < v_.value.stringValue.UTF8Length; ++i) {
                const char c = v_.value.stringValue.UTF8Characters[i];
                if (c == '"' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            return out + "\"";
        }
        case NPVariantType_Object:
            return "[object]";
    }
    // Reached only for a type value outside the cases above.
    return "?";
}

// --- the library ---

bool plugin_library::Load(const std::string& path, std::string* error) {
    // RTLD_NOW resolves every symbol at once, so a missing dependency fails here with dlerror's
    // text; RTLD_LOCAL keeps the plug-in's symbols out of global lookup.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        *error = ::dlerror();
        return false;
    }
    get_entry_points = reinterpret_cast<NP_GetEntryPointsFunc>(::dlsym(handle_, "NP_GetEntryPoints"));
    initialize = reinterpret_cast<NP_InitializeFunc>(::dlsym(handle_, "NP_Initialize"));
    shutdown = reinterpret_cast<NP_ShutdownFunc>(::dlsym(handle_, "NP_Shutdown"));
    mime_description = reinterpret_cast<NP_GetMIMEDescriptionFunc>(::dlsym(handle_, "NP_GetMIMEDescription"));
    plugin_version = reinterpret_cast<NP_GetPluginVersionFunc>(::dlsym(handle_, "NP_GetPluginVersion"));
    // The description and version functions are optional, and main prints "?" when they are
    // absent; the three entry points checked here are required.
    if (get_entry_points == nullptr || initialize == nullptr || shutdown == nullptr) {
        *error = path + " is no NPAPI plug-in (NP_GetEntryPoints, NP_Initialize or NP_Shutdown missing)";
        return false;
    }
    return true;
}

// Null until Load has succeeded.
void* plugin_library::Symbol(const char* name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

// Order matters: NP_GetEntryPoints fills funcs_ before NP_Initialize gets the host table. The
// table is copied into the member host_, so the pointer the plug-in receives stays valid as long
// as this object does.
NPError plugin_library::Initialize(const NPNetscapeFuncs* host) {
    funcs_ = NPPluginFuncs{};
    funcs_.size = sizeof(NPPluginFuncs);
    if (const NPError e = get_entry_points(&funcs_); e != NPERR_NO_ERROR) return e;
    host_ = host != nullptr ? *host : BrowserFuncs();
    const NPError e = initialize(&host_, nullptr);
    // Only an initialize that succeeded is later matched by NP_Shutdown.
    initialized_ = e == NPERR_NO_ERROR;
    return e;
}

// Calling this twice runs NP_Shutdown once.
void plugin_library::Shutdown() {
    if (initialized_ && shutdown != nullptr) shutdown();
    initialized_ = false;
}

// Walks the subkeys of SOFTWARE\MozillaPlugins in the local-machine hive. A key with a non-empty
// string Path and a MimeTypes subkey named after mime is returned at once. Otherwise the first key
// with a Path and no MimeTypes key at all becomes the fallback; keys that list only other types
// are passed over.
std::string FindPluginInRegistry(const std::string& mime) {
    namespace reg = kavo::platform::registry;
    const std::wstring base = L"SOFTWARE\\MozillaPlugins";
    std::string fallback;
    for (const std::wstring& id : reg::subkey_names(reg::hive::local_machine, base)) {
        const std::wstring key = std::wstring(base).append(L"\\").append(id);
        const auto path = reg::get_value(reg::hive::local_machine, key, L"Path");
        if (!path || path->type != reg::value_type::string || path->text.empty()) continue;
        if (reg::key_exists(reg::hive::local_machine, key + L"\\MimeTypes\\" + utf8_to_wide(mime)))
            return wide_to_utf8(path->text);
        if (fallback.empty() && !reg::key_exists(reg::hive::local_machine, key + L"\\MimeTypes"))
            fallback = wide_to_utf8(path->text);
    }
    return fallback;
}

// --- the instance ---

instance::~instance() {
    // An instance still alive gets NPP_Destroy here, even when the host never called Destroy.
    if (alive_) Destroy();
}

NPError instance::New(const char* mime) {
    // ndata is set before NPP_New, so a GetValue call made during NPP_New can already reach
    // window_.
    npp_.ndata = &window_;
    // Embedded mode, with no arguments and no saved data.
    const NPError e = lib_.funcs().newp(const_cast<char*>(mime), &npp_, NP_EMBED, 0, nullptr, nullptr, nullptr);
    alive_ = e == NPERR_NO_ERROR;
    return e;
}

// The X window id is widened into the pointer-sized window field.
NPError instance::SetWindow(uint32_t window, uint32_t width, uint32_t height, void* display) {
    ws_info_.display = display;
    window_.window = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
    window_.x = 0;
    window_.y = 0;
    window_.width = width;
    window_.height = height;
    // NPRect is top, left, bottom, right, so height comes before width: a 640x400 area clips to
    // {0, 0, 400, 640}.
    window_.clipRect = NPRect{0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
    window_.ws_info = &ws_info_;
    window_.type = NPWindowTypeWindow;
    return lib_.funcs().setwindow(&npp_, &window_);
}

NPError instance::Destroy() {
    // alive_ is cleared first, so the destructor does not destroy again even when NPP_Destroy
    // fails; the saved data the plug-in may hand back is not used.
    alive_ = false;
    NPSavedData* saved = nullptr;
    return lib_.funcs().destroy(&npp_, &saved);
}

NPObject* instance::ScriptableObject() {
    NPObject* obj = nullptr;
    // The object comes back holding a reference that the caller later gives up through
    // releaseobject.
    if (lib_.funcs().getvalue(&npp_, NPPVpluginScriptableNPObject, &obj) != NPERR_NO_ERROR) return nullptr;
    return obj;
}

// --- script lines ---

std::optional<script_outcome> RunScriptLine(NPP npp, NPObject* object, const std::string& line, std::string* error) {
    // Accepts Name = value, Name(args), Name args, or a bare Name.
    line_reader in(line);
    const std::string name = in.Word();
    if (name.empty()) {
        *error = "a line starts with a method or property name";
        return std::nullopt;
    }
    const NPIdentifier id = StringIdentifier(name);
    // An assignment takes exactly one value: "Name = 5 6" fails at AtEnd.
    if (in.Take('=')) {
        auto value = in.Value(error);
        if (!value) return std::nullopt;
        if (!in.AtEnd()) {
            *error = "one value after \"=\"";
            return std::nullopt;
        }
        const bool ok = SetProperty(npp, object, id, &value->get());
        return Outcome(ok, variant());
    }
    // Parentheses and commas are optional: OpenURL "x" and OpenURL("x") both invoke with one
    // argument. A missing ')' is accepted at the end of the line.
    const bool parens = in.Take('(');
    std::vector<variant> args;
    while (!in.AtEnd() && !(parens && in.Take(')'))) {
        auto value = in.Value(error);
        if (!value) return std::nullopt;
        args.push_back(std::move(*value));
        in.Take(',');
    }
    // Catches text after ')', as in "f() x".
    if (!in.AtEnd()) {
        *error = "nothing may follow \")\"";
        return std::nullopt;
    }
    variant result;
    // A bare name reads a property only when the object has no method of that name but has the
    // property; otherwise it becomes a call with no arguments, so a bare IsPlaying calls the
    // method.
    if (args.empty() && !parens && !HasMethod(npp, object, id) && HasProperty(npp, object, id)) {
        const bool ok = GetProperty(npp, object, id, result.out());
        return Outcome(ok, result);
    }
    std::vector<NPVariant> raw;
    raw.reserve(args.size());
    // The raw copies share the strings and objects that args owns; args outlives the Invoke, and
    // only args releases them.
    for (const auto& a : args) raw.push_back(a.get());
    // result takes ownership of whatever the plug-in writes into it.
    const bool ok = Invoke(npp, object, id, raw.data(), static_cast<uint32_t>(raw.size()), result.out());
    return Outcome(ok, result);
}

// A given path is returned as it is, without checking that it exists; next comes the registry,
// then libnpmorvid.so in the executable's directory.
std::string FindPlugin(const std::string& given, const std::string& mime) {
    if (!given.empty()) return given;
    if (std::string path = FindPluginInRegistry(mime); !path.empty()) return path;
    char exe[4096];
    // readlink does not add a terminator, hence the room kept for one and the terminator written
    // below; a failed or empty read gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    const auto beside = std::filesystem::path(exe).parent_path() / "libnpmorvid.so";
    return std::filesystem::exists(beside) ? beside.native() : std::string();
}

}  // namespace kavo::nphost
