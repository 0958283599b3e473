/*
 * Declares, with C linkage, the signature of each entry the plug-in or the host may call, the two
 * tables that carry them, and the library's exports. It then fixes at compile time the x86-64
 * offsets the plug-in relies on. The tables are plain structs whose member order is the whole
 * contract: npapi_gate::Keep copies the host's table by byte range and reads its size and version.
 * A member added, removed or moved ahead of a checked entry therefore breaks the build through the
 * static_asserts rather than at run time. The npapi_layout constants give the least table sizes
 * the plug-in accepts, each derived as the end of a named entry.
 */
#pragma once
// The two function tables of the plug-in interface in their public x86-64
// layout: the plug-in's (NPPluginFuncs, filled by NP_GetEntryPoints) and the
// host's (NPNetscapeFuncs, given to NP_Initialize), and the library exports.
//
// Both tables start with a 16-bit size and a 16-bit version, then one
// pointer per entry. On a 32-bit host the head and each entry take 4 bytes;
// here the head is padded to 8 and each entry takes 8, so an entry at byte
// offset N of the 32-bit table sits at 2 * N here. The sizes and entries
// the plug-in checks are stated below in both forms.
#include <cstddef>
#include <cstdint>

#include "plugin/npapi/npapi.h"
#include "plugin/npapi/npruntime.h"

extern "C" {

// The plug-in's entries.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                                  char* argv[], NPSavedData* saved);
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                        uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
// Answers how many bytes the plug-in will take in the next write call for this stream.
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
// offset is the stream position of the first byte in buffer and len the count of bytes there; the
// result is the number of bytes the plug-in consumed.
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
// The event's type depends on the platform, so it passes as void*; the int16_t result tells the
// host whether the plug-in handled it.
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
// Names its variable with NPNVariable, where getvalue uses NPPVariable; what value points to
// depends on that variable.
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPBool (*NPP_GotFocusPtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPP_LostFocusPtr)(NPP instance);
typedef void (*NPP_URLRedirectNotifyPtr)(NPP instance, const char* url, int32_t status, void* notifyData);
// Takes no instance, so it acts for the whole library; flags and maxAge narrow which stored data
// is cleared for site.
typedef NPError (*NPP_ClearSiteDataPtr)(const char* site, uint64_t flags, uint64_t maxAge);
typedef char** (*NPP_GetSitesWithDataPtr)(void);
typedef void (*NPP_DidCompositePtr)(NPP instance);

typedef struct _NPPluginFuncs {
    // Bytes of the table in this layout, head padding included; a table filled through
    // getsiteswithdata is at least 160 bytes.
    uint16_t size;
    // Major version in the high byte, minor in the low; npapi_gate::Keep reads the host's major as
    // version >> 8.
    uint16_t version;
    // At byte 8, not 4: the two 16-bit fields take 4 bytes and this pointer's 8-byte alignment
    // pads them to 8.
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // An untyped slot that holds its place so the entries after it keep their public offsets.
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
    NPP_GotFocusPtr gotfocus;
    NPP_LostFocusPtr lostfocus;
    NPP_URLRedirectNotifyPtr urlredirectnotify;
    NPP_ClearSiteDataPtr clearsitedata;
    NPP_GetSitesWithDataPtr getsiteswithdata;
    // At byte 160, just past kPluginFuncsMinSize, so a table of exactly the minimum size ends
    // before it.
    NPP_DidCompositePtr didComposite;
} NPPluginFuncs;

// The host's entries.
typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window, uint32_t len, const char* buf,
                                      NPBool file);
// rangeList names the byte ranges the plug-in wants read from a seekable stream.
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* window, NPStream** stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void* (*NPN_GetJavaEnvProcPtr)(void);
typedef void* (*NPN_GetJavaPeerProcPtr)(NPP instance);
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* window, void* notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* window, uint32_t len,
                                            const char* buf, NPBool file, void* notifyData);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, NPRegion region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount, NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);
typedef void (*NPN_PushPopupsEnabledStateProcPtr)(NPP npp, NPBool enabled);
typedef void (*NPN_PopPopupsEnabledStateProcPtr)(NPP npp);
typedef bool (*NPN_EnumerateProcPtr)(NPP npp, NPObject* obj, NPIdentifier** identifier, uint32_t* count);
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void*), void* userData);
typedef bool (*NPN_ConstructProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                     NPVariant* result);
typedef NPError (*NPN_GetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url, char** value,
                                         uint32_t* len);
typedef NPError (*NPN_SetValueForURLPtr)(NPP npp, NPNURLVariable variable, const char* url, const char* value,
                                         uint32_t len);
typedef NPError (*NPN_GetAuthenticationInfoPtr)(NPP npp, const char* protocol, const char* host, int32_t port,
                                                const char* scheme, const char* realm, char** username, uint32_t* ulen,
                                                char** password, uint32_t* plen);
// The host calls timerFunc with the id this entry returned; npn_gate treats 0 as no timer made.
typedef uint32_t (*NPN_ScheduleTimerPtr)(NPP instance, uint32_t interval, NPBool repeat,
                                         void (*timerFunc)(NPP npp, uint32_t timerID));
typedef void (*NPN_UnscheduleTimerPtr)(NPP instance, uint32_t timerID);
typedef NPError (*NPN_PopUpContextMenuPtr)(NPP instance, NPMenu* menu);
typedef NPBool (*NPN_ConvertPointPtr)(NPP instance, double sourceX, double sourceY, NPCoordinateSpace sourceSpace,
                                      double* destX, double* destY, NPCoordinateSpace destSpace);
typedef NPBool (*NPN_HandleEventPtr)(NPP instance, void* event, NPBool handled);
typedef NPBool (*NPN_UnfocusInstancePtr)(NPP instance, NPFocusDirection direction);
typedef void (*NPN_URLRedirectResponsePtr)(NPP instance, void* notifyData, NPBool allow);

typedef struct _NPNetscapeFuncs {
    // Keep refuses any value under kNetscapeFuncsMinSize, 448 bytes, and stores the value itself
    // in its copy.
    uint16_t size;
    // Only the high byte is checked against NP_VERSION_MAJOR; the minor byte is kept as given.
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    // Memory that crosses to the host comes from here: NPN_MemAlloc, through which string bytes
    // handed back in variants are allocated, reaches this entry.
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    // Reached through NPN_CreateObject; with the entry empty, that wrapper returns null instead of
    // an object.
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    // Last entry of the block Keep copies: geturl through here is 40 pointers, bytes 8 to 327 in
    // this layout.
    NPN_SetExceptionProcPtr setexception;
    NPN_PushPopupsEnabledStateProcPtr pushpopupsenabledstate;
    NPN_PopPopupsEnabledStateProcPtr poppopupsenabledstate;
    NPN_EnumerateProcPtr enumerate;
    NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
    NPN_ConstructProcPtr construct;
    NPN_GetValueForURLPtr getvalueforurl;
    NPN_SetValueForURLPtr setvalueforurl;
    NPN_GetAuthenticationInfoPtr getauthenticationinfo;
    // Outside that block, so Keep copies this and unscheduletimer one by one; the entries between
    // setexception and here are left null in the copy.
    NPN_ScheduleTimerPtr scheduletimer;
    NPN_UnscheduleTimerPtr unscheduletimer;
    NPN_PopUpContextMenuPtr popupcontextmenu;
    NPN_ConvertPointPtr convertpoint;
    NPN_HandleEventPtr handleevent;
    NPN_UnfocusInstancePtr unfocusinstance;
    // Ends at byte 448, the least host size taken, although Keep copies nothing after
    // unscheduletimer.
    NPN_URLRedirectResponsePtr urlredirectresponse;
} NPNetscapeFuncs;

// The library's exports, as a host finds them with dlsym.
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pFuncs);
// bFuncs is the host's table and pFuncs the plug-in's; npapi_gate::Keep copies what it uses from
// bFuncs, so the gate never holds bFuncs itself.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
typedef NPError (*NP_ShutdownFunc)(void);
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
typedef const char* (*NP_GetPluginVersionFunc)(void);
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);

}  // extern "C"

namespace npapi_layout {

// An entry at byte offset `offset32` of a 32-bit table, in this layout.
constexpr size_t entry64(size_t offset32) { return 2 * offset32; }

// The smallest plug-in table the plug-in fills: the 32-bit table ends at
// byte 80 after getsiteswithdata.
constexpr size_t kPluginFuncsMinSize = offsetof(NPPluginFuncs, getsiteswithdata) + sizeof(void*);
// Worked: getsiteswithdata is entry 18 counting from 0, at 8 + 8 * 18 = 152 here and 4 + 4 * 18 =
// 76 in the 32-bit table; adding one pointer gives 160 and 80, and 160 = 2 * 80.
static_assert(kPluginFuncsMinSize == entry64(80));
// The entry the plug-in clears: javaClass, byte 48 of the 32-bit table.
static_assert(offsetof(NPPluginFuncs, javaClass) == entry64(48));
// newp checks the padded head and setvalue that every entry up to it is one pointer wide;
// javaClass sits between them.
static_assert(offsetof(NPPluginFuncs, newp) == entry64(4) && offsetof(NPPluginFuncs, setvalue) == entry64(56));

// The smallest host table the plug-in takes: the 32-bit table ends at byte
// 224 after urlredirectresponse.
constexpr size_t kNetscapeFuncsMinSize = offsetof(NPNetscapeFuncs, urlredirectresponse) + sizeof(void*);
// urlredirectresponse is entry 54 counting from 0: 8 + 8 * 54 = 440 ends at 448 here, and 4 + 4 *
// 54 = 220 ends at 224.
static_assert(kNetscapeFuncsMinSize == entry64(224));
// The entries the plug-in clears in its copy: the Java ones, bytes 52 and 56.
static_assert(offsetof(NPNetscapeFuncs, getJavaEnv) == entry64(52));
static_assert(offsetof(NPNetscapeFuncs, getJavaPeer) == entry64(56));
// setexception at 320 = 2 * 160 is where Keep's copied block ends, so this also pins that block's
// length.
static_assert(offsetof(NPNetscapeFuncs, geturl) == entry64(4) &&
              offsetof(NPNetscapeFuncs, setexception) == entry64(160));

}  // namespace npapi_layout
