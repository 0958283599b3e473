// The library's NPAPI exports and the instance entry points the host calls
// through the plug-in's function table.
#include <new>

#include "plugin/npapi/npfunctions.h"
#include "plugin/npapi/npn_gate.h"
#include "plugin/plugin.h"

// C linkage and default visibility keep these functions findable by their plain names when the
// rest of the library is built with hidden visibility.
#define NP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// pdata is null before NPP_New succeeds and after NPP_Destroy or a failed first NPP_SetWindow, so
// callers check the result.
CPlugin* PluginOf(NPP instance) { return static_cast<CPlugin*>(instance->pdata); }

NPError NPP_New(NPMIMEType /*pluginType*/, NPP instance, uint16_t /*mode*/, int16_t /*argc*/, char* /*argn*/[],
                char* /*argv*/[], NPSavedData* /*saved*/) {
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    // nothrow turns an allocation failure into NPERR_OUT_OF_MEMORY_ERROR instead of an exception
    // leaving through the host's C call.
    auto* plugin = new (std::nothrow) CPlugin(instance);
    if (plugin == nullptr) return NPERR_OUT_OF_MEMORY_ERROR;
    instance->pdata = plugin;
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData** /*save*/) {
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    if (CPlugin* plugin = PluginOf(instance)) {
        // The host pump stops first, matching its start after a successful init in NPP_SetWindow;
        // pdata is cleared so later calls on this instance find no plugin.
        plugin->StopHostPump();
        plugin->shut();
        delete plugin;
        instance->pdata = nullptr;
    }
    return NPERR_NO_ERROR;
}

// The first window builds the player; a later record (the area resized)
// refits it, as the control does on every sizing.
NPError NPP_SetWindow(NPP instance, NPWindow* pNPWindow) {
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    CPlugin* plugin = PluginOf(instance);
    if (pNPWindow == nullptr || plugin == nullptr) return NPERR_GENERIC_ERROR;
    // A record with no window is accepted and ignored.
    if (pNPWindow->window == nullptr) return NPERR_NO_ERROR;
    if (plugin->isInitialized()) return plugin->SetWindow(pNPWindow);
    // On a failed init the plugin is deleted and pdata cleared, so a later NPP_Destroy for this
    // instance finds nothing to free.
    if (!plugin->init(pNPWindow)) {
        delete plugin;
        instance->pdata = nullptr;
        return NPERR_MODULE_LOAD_FAILED_ERROR;
    }
    // Started once per instance, since later records take the SetWindow branch above.
    plugin->StartHostPump();
    return NPERR_NO_ERROR;
}

NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*) {
    // Streams are accepted but their data goes nowhere.
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason) {
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) {}

int32_t NPP_WriteReady(NPP instance, NPStream*) {
    // A large ready count, with a Write that reports every byte taken, lets the host push any
    // stream through without waiting.
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : 0x0FFFFFFF;
}

int32_t NPP_Write(NPP instance, NPStream*, int32_t /*offset*/, int32_t len, void*) {
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : len;
}

void NPP_Print(NPP, NPPrint*) {}

int16_t NPP_HandleEvent(NPP, void*) { return 0; }

void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    if (instance == nullptr) return NPERR_INVALID_INSTANCE_ERROR;
    CPlugin* plugin = PluginOf(instance);
    if (plugin == nullptr || value == nullptr) return NPERR_GENERIC_ERROR;
    switch (variable) {
        case NPPVpluginNameString:
            *static_cast<const char**>(value) = "NPRuntimeTest";
            return NPERR_NO_ERROR;
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = "NPRuntime scriptability API test plugin";
            return NPERR_NO_ERROR;
        case NPPVpluginScriptableNPObject:
            *static_cast<NPObject**>(value) = plugin->GetScriptableObject();
            return NPERR_NO_ERROR;
        default:
            // Any other variable is reported unsupported.
            return NPERR_GENERIC_ERROR;
    }
}

NPError NPP_SetValue(NPP instance, NPNVariable, void*) {
    return instance == nullptr ? NPERR_INVALID_INSTANCE_ERROR : NPERR_NO_ERROR;
}

}  // namespace

NP_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* pFuncs) {
    // The table must be at least kPluginFuncsMinSize bytes, so the writes below never run past a
    // shorter table the host passed.
    if (pFuncs == nullptr || pFuncs->size < npapi_layout::kPluginFuncsMinSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    // Major 0 and minor 27 give (0 << 8) | 27 = 27.
    pFuncs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    pFuncs->newp = NPP_New;
    pFuncs->destroy = NPP_Destroy;
    pFuncs->setwindow = NPP_SetWindow;
    pFuncs->newstream = NPP_NewStream;
    pFuncs->destroystream = NPP_DestroyStream;
    pFuncs->asfile = NPP_StreamAsFile;
    pFuncs->writeready = NPP_WriteReady;
    pFuncs->write = NPP_Write;
    pFuncs->print = NPP_Print;
    pFuncs->event = NPP_HandleEvent;
    pFuncs->urlnotify = NPP_URLNotify;
    pFuncs->getvalue = NPP_GetValue;
    pFuncs->setvalue = NPP_SetValue;
    pFuncs->javaClass = nullptr;
    return NPERR_NO_ERROR;
}

// Hosts on this platform pass the plug-in's table here as well and do not
// call NP_GetEntryPoints; a host that does call it passes null.
NP_EXPORT NPError NP_Initialize(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs) {
    // The host's function table is kept first; if Keep refuses it, the plug-in's table is left
    // unfilled.
    if (const NPError e = npapi_gate::Keep(bFuncs); e != NPERR_NO_ERROR) return e;
    return pFuncs != nullptr ? NP_GetEntryPoints(pFuncs) : NPERR_NO_ERROR;
}

// Nothing global to release; each instance is freed in NPP_Destroy.
NP_EXPORT NPError NP_Shutdown(void) { return NPERR_NO_ERROR; }

// In NPAPI's type:suffixes:description form, with an empty suffix list.
NP_EXPORT const char* NP_GetMIMEDescription(void) { return "application/kavo-plugin::kavo player plugin"; }

NP_EXPORT const char* NP_GetPluginVersion(void) { return "1.0.0.1"; }

// The library's name and description for the host's plug-in list.
NP_EXPORT NPError NP_GetValue(void* /*future*/, NPPVariable variable, void* value) {
    // A null value is rejected before any write.
    if (value == nullptr) return NPERR_INVALID_PARAM;
    switch (variable) {
        case NPPVpluginNameString:
        case NPPVpluginDescriptionString:
            *static_cast<const char**>(value) = "kavo player plugin";
            return NPERR_NO_ERROR;
        default:
            return NPERR_INVALID_PARAM;
    }
}
