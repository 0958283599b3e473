#pragma once
// The object page script calls on an NPAPI instance: the player methods of
// the control panel and the properties "Version" and "Name". The host's
// plug-in thread only.
#include <cstddef>

#include "platform/ui/window.h"
#include "plugin/npapi/npruntime.h"

class CPlayCtrlPanel;

// The instance behind a scriptable object, asked before each call whether
// the panel it was given still lives.
class IPanelOwner {
public:
    // The panel when it still lives in the owner's video window, else null.
    virtual CPlayCtrlPanel* LivePanel(const CPlayCtrlPanel* panel) const = 0;

protected:
    ~IPanelOwner() = default;
};

// An NPObject whose class operations call these virtual functions; every
// one answers false here.
class ScriptablePluginObjectBase : public NPObject {
public:
    ScriptablePluginObjectBase() = default;
    virtual ~ScriptablePluginObjectBase() = default;
    ScriptablePluginObjectBase(const ScriptablePluginObjectBase&) = delete;
    ScriptablePluginObjectBase& operator=(const ScriptablePluginObjectBase&) = delete;

    virtual void Invalidate() {}
    virtual bool HasMethod(NPIdentifier name);
    virtual bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result);
    virtual bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result);
    virtual bool HasProperty(NPIdentifier name);
    virtual bool GetProperty(NPIdentifier name, NPVariant* result);
    virtual bool SetProperty(NPIdentifier name, const NPVariant* value);
    virtual bool RemoveProperty(NPIdentifier name);
    virtual bool Enumerate(NPIdentifier** identifier, uint32_t* count);
    virtual bool Construct(const NPVariant* args, uint32_t argCount, NPVariant* result);

    // The class operations: each finds the object behind the NPObject.
    static void _Deallocate(NPObject* npobj);
    static void _Invalidate(NPObject* npobj);
    static bool _HasMethod(NPObject* npobj, NPIdentifier name);
    static bool _Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                        NPVariant* result);
    static bool _InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
    static bool _HasProperty(NPObject* npobj, NPIdentifier name);
    static bool _GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result);
    static bool _SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value);
    static bool _RemoveProperty(NPObject* npobj, NPIdentifier name);
    static bool _Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count);
    static bool _Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);
};

class ScriptablePluginObject final : public ScriptablePluginObjectBase {
public:
    static constexpr size_t kTextBytes = 200;  // status and name, NUL included
    static constexpr int32_t kVersion = 20141015;

    explicit ScriptablePluginObject(NPP npp);

    // The class to give NPN_CreateObject.
    static NPClass* GetClass();

    // The instance's current host window and panel (both may be null: the
    // host asked before the first window), and the instance that answers
    // whether the panel still lives.
    void SetPlayer(IPanelOwner* owner, HWND host, CPlayCtrlPanel* panel);
    // The instance is going: forget it, its window and its panel. Every
    // later call fails as before the first window.
    void Detach();

    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool InvokeDefault(const NPVariant* args, uint32_t argCount, NPVariant* result) override;
    bool HasProperty(NPIdentifier name) override;
    bool GetProperty(NPIdentifier name, NPVariant* result) override;
    bool SetProperty(NPIdentifier name, const NPVariant* value) override;

    const char* GetStatus() const { return m_status; }
    const char* GetName() const { return m_name; }

private:
    // The panel when it is there and alive, else null.
    CPlayCtrlPanel* Panel() const;

    NPP m_Instance;
    char m_status[kTextBytes] = {};
    HWND m_hWnd = nullptr;
    CPlayCtrlPanel* m_pCtrlPanel = nullptr;
    char m_name[kTextBytes] = {};
    IPanelOwner* m_pOwner = nullptr;
};

// Copies at most `size` - 1 bytes of the UTF-8 text into `out` and ends it
// with a NUL, never cutting a character in two; stops at a NUL in the text.
void CopyUtf8Bounded(char* out, size_t size, const char* text, size_t length);
