#pragma once
// The browser side of the NPAPI plug-in interface, for kavo_nphost and the
// plug-in's tests: the host's function table (memory, identifiers, objects
// and their reference counts, invoke, properties, exceptions), loading a
// plug-in library, one instance in a window, and script calls written as
// text lines. One thread: the one that loaded the plug-in and runs its
// windows' messages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin/npapi/npfunctions.h"

namespace kavo::nphost {

// The host's table: every entry filled, size and version of this host.
NPNetscapeFuncs BrowserFuncs();

// Identifiers are interned for the life of the process.
NPIdentifier StringIdentifier(const std::string& name);

// The message of the last NPN_SetException since the last call (empty
// when none), and forgets it.
std::string TakeException();

// Objects the host made (NPN_CreateObject) and has not yet deallocated.
int LiveObjects();

// A variant the host owns (strings copied with NPN_MemAlloc); released
// on destruction.
class variant {
public:
    variant() { VoidVariant(&v_); }
    explicit variant(const NPVariant& v);  // takes ownership
    ~variant();
    variant(variant&& other) noexcept;
    variant& operator=(variant&& other) noexcept;
    variant(const variant&) = delete;
    variant& operator=(const variant&) = delete;

    static variant FromString(const std::string& text);
    static variant FromInt(int32_t n);
    static variant FromDouble(double d);
    static variant FromBool(bool b);
    static variant FromNull();

    const NPVariant& get() const { return v_; }
    NPVariant* out() { return &v_; }  // for results: void before the call
    // "void", "null", "true", 12, 1.5, "\"text\"" (escaped), "[object]".
    std::string Text() const;

private:
    NPVariant v_;
};

// A plug-in library: loaded with dlopen and kept loaded for the life of the
// process (its threads may run until the process ends).
class plugin_library {
public:
    // Loads `path` and finds its exports; the error says why it could not.
    bool Load(const std::string& path, std::string* error);
    // NP_GetEntryPoints with a full table, then NP_Initialize with the
    // host's table (or `host` when given, for tests of the checks).
    NPError Initialize(const NPNetscapeFuncs* host = nullptr);
    void Shutdown();

    // The exports as found (null when missing).
    NP_GetEntryPointsFunc get_entry_points = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_ShutdownFunc shutdown = nullptr;
    NP_GetMIMEDescriptionFunc mime_description = nullptr;
    NP_GetPluginVersionFunc plugin_version = nullptr;

    const NPPluginFuncs& funcs() const { return funcs_; }
    // A symbol of the library or of the libraries it loaded (null if none).
    void* Symbol(const char* name) const;

private:
    void* handle_ = nullptr;
    NPPluginFuncs funcs_{};
    NPNetscapeFuncs host_{};
    bool initialized_ = false;
};

// The plug-in found through the registry store key the install writes
// ("SOFTWARE\MozillaPlugins\<plug-in id>", value "Path"); the first key
// whose "MimeTypes" names `mime` (or, without such a sub-key, any with a
// "Path"). Empty when there is none.
std::string FindPluginInRegistry(const std::string& mime);

// The plug-in a host loads: `given` when not empty, else the registry's for
// `mime`, else libnpmorvid.so beside the running program (empty if none).
std::string FindPlugin(const std::string& given, const std::string& mime);

// One instance of a loaded plug-in.
class instance {
public:
    explicit instance(const plugin_library& lib) : lib_(lib) {}
    // NPP_Destroy when still alive.
    ~instance();
    instance(const instance&) = delete;
    instance& operator=(const instance&) = delete;

    NPError New(const char* mime);
    // Sets the window record to the X window id (a pointer-sized number)
    // and size, and calls NPP_SetWindow.
    NPError SetWindow(uint32_t window, uint32_t width, uint32_t height, void* display = nullptr);
    NPError Destroy();
    // NPP_GetValue(NPPVpluginScriptableNPObject): the object with the
    // reference the plug-in gave the caller, or null.
    NPObject* ScriptableObject();

    NPP npp() { return &npp_; }
    bool alive() const { return alive_; }

private:
    const plugin_library& lib_;
    NPP_t npp_{};
    NPWindow window_{};
    NPSetWindowCallbackStruct ws_info_{};
    bool alive_ = false;
};

// One line of page script against a scriptable object:
//   Method                       call without arguments (or read a property
//                                when the object has no such method)
//   Method "text", 12, 1.5, true call with arguments (commas optional,
//                                parentheses around them allowed)
//   Property = "value"           write a property
// The outcome, as kavo_nphost prints it after "<line> -> ": the result's
// text, or "error" (the call answered false) with the exception message
// the plug-in set, if any. Nothing when the line cannot be read.
struct script_outcome {
    bool ok = false;
    std::string text;  // result text, or the error line
};
std::optional<script_outcome> RunScriptLine(NPP npp, NPObject* object, const std::string& line, std::string* error);

}  // namespace kavo::nphost
