#pragma once
// One embedded instance of the NPAPI plug-in: it builds the video window
// (and through it the control panel) inside the window the host gives the
// instance, and hands out the scriptable object page script calls. The
// host's plug-in thread only.
#include <memory>

#include "platform/ui/window.h"
#include "plugin/npapi/npfunctions.h"
#include "plugin/scriptable_object.h"

class mini_log;
class CDuiMainWnd;
class CPlayCtrlPanel;

// The operations every instance object offers, in the order of the table
// of virtual functions the host-facing entry points rely on.
class nsPluginInstanceBase {
public:
    virtual NPBool init(NPWindow* aWindow) = 0;
    virtual void shut() = 0;
    virtual NPBool isInitialized() = 0;
    virtual NPError SetWindow(NPWindow* /*pNPWindow*/) { return NPERR_NO_ERROR; }
    virtual NPError NewStream(NPMIMEType /*type*/, NPStream* /*stream*/, NPBool /*seekable*/, uint16_t* /*stype*/) {
        return NPERR_NO_ERROR;
    }
    virtual NPError DestroyStream(NPStream* /*stream*/, NPError /*reason*/) { return NPERR_NO_ERROR; }
    virtual void StreamAsFile(NPStream* /*stream*/, const char* /*fname*/) {}
    virtual int32_t WriteReady(NPStream* /*stream*/) { return 0x0FFFFFFF; }
    virtual int32_t Write(NPStream* /*stream*/, int32_t /*offset*/, int32_t len, void* /*buffer*/) { return len; }
    virtual void Print(NPPrint* /*printInfo*/) {}
    virtual uint16_t HandleEvent(void* /*event*/) { return 0; }
    virtual void URLNotify(const char* /*url*/, NPReason /*reason*/, void* /*notifyData*/) {}
    virtual NPError GetValue(NPPVariable /*variable*/, void* /*value*/) { return NPERR_NO_ERROR; }
    virtual NPError SetValue(NPNVariable /*variable*/, void* /*value*/) { return NPERR_NO_ERROR; }

protected:
    ~nsPluginInstanceBase() = default;  // instances are deleted as CPlugin
};

class CPlugin final : public nsPluginInstanceBase, public IPanelOwner {
public:
    // Opens the instance's log ("log/<host program>-npmorvid.log" beside the
    // library, truncated).
    explicit CPlugin(NPP pNPInstance);
    // Releases the plug-in's own reference to the scriptable object; a host
    // that still holds one finds it detached (every script call fails).
    ~CPlugin();
    CPlugin(const CPlugin&) = delete;
    CPlugin& operator=(const CPlugin&) = delete;

    // Builds the player windows in the record's X window; false without a
    // record or window.
    NPBool init(NPWindow* aWindow) override;
    // Destroys the player windows and detaches the scriptable object from
    // them before they go.
    void shut() override;
    NPBool isInitialized() override;
    // A later window record: the video window takes the host's new size and
    // the panel its bottom (nothing below 10 pixels wide, nor in full
    // screen). Always NPERR_NO_ERROR.
    NPError SetWindow(NPWindow* pNPWindow) override;

    // The scriptable object, made on the first request and retained once
    // for the caller on every request; it gets the current host window and
    // control panel. Null when the host cannot make objects.
    NPObject* GetScriptableObject();

    // Null until init made the panel, and again after shut.
    CPlayCtrlPanel* GetCtrlPanel() const { return m_pCtrlPanel; }
    HWND GetHostWnd() const { return m_hWnd; }
    // The panel still alive in the video window this instance owns; null
    // once the video window was destroyed (also by the host's window going
    // away before NPP_Destroy).
    CPlayCtrlPanel* LivePanel(const CPlayCtrlPanel* panel) const override;

    // Where the host runs no message loop of this window layer on its
    // thread (a browser with a loop of its own), the host's own timer
    // dispatches what the instance's windows have queued: paints, the
    // panel's timers, input. Nothing happens while the host does run our
    // loop, nor in a host without timers. StopHostPump before the instance
    // goes: no tick reaches it afterwards.
    void StartHostPump();
    void StopHostPump();

private:
    static void OnHostTimer(NPP instance, uint32_t timer);
    void PumpQueued();

    NPP m_pNPInstance;
    bool m_bInitialized = false;
    HWND m_hWnd = nullptr;
    CDuiMainWnd* m_pVideoWnd = nullptr;      // owned
    CPlayCtrlPanel* m_pCtrlPanel = nullptr;  // owned by the video window
    std::unique_ptr<mini_log> m_log;
    NPObject* m_pScriptableObject = nullptr;  // one reference of our own
    uint32_t m_hostTimer = 0;
    // Cleared when the instance goes: a pump that dispatched its end stops.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
