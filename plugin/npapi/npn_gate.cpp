/*
 * Keeps the plug-in's one copy of the host's function table and routes the plug-in's calls to the
 * host through it. Keep checks and copies the host's table. Each NPN_ wrapper reads the copy and
 * answers null or zero, or does nothing, while its entry is empty; this holds for every call
 * before a successful Keep, since the copy starts zeroed. A failed Keep leaves any earlier copy
 * untouched, as every check comes before the copy is cleared.
 */
#include "plugin/npapi/npn_gate.h"

#include <cstring>

namespace {

// The browser's plug-in thread is the only caller.
NPNetscapeFuncs g_host{};

}  // namespace

namespace npapi_gate {

NPError Keep(const NPNetscapeFuncs* host) {
    if (host == nullptr) return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((host->version >> 8) != NP_VERSION_MAJOR) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    if (host->size < npapi_layout::kNetscapeFuncsMinSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    g_host = NPNetscapeFuncs{};
    g_host.size = host->size;
    g_host.version = host->version;
    constexpr size_t first = offsetof(NPNetscapeFuncs, geturl);
    constexpr size_t end = offsetof(NPNetscapeFuncs, setexception) + sizeof(g_host.setexception);
    // One block copy of the 40 entries geturl through setexception; the head is set above because
    // the block starts past it.
    std::memcpy(reinterpret_cast<char*>(&g_host) + first, reinterpret_cast<const char*>(host) + first, end - first);
    g_host.getJavaEnv = nullptr;
    g_host.getJavaPeer = nullptr;
    // The host's timers drive the plug-in's windows where the host runs no
    // message loop of ours.
    g_host.scheduletimer = host->scheduletimer;
    g_host.unscheduletimer = host->unscheduletimer;
    return NPERR_NO_ERROR;
}

const NPNetscapeFuncs& Kept() { return g_host; }

}  // namespace npapi_gate

void* NPN_MemAlloc(uint32_t size) { return g_host.memalloc != nullptr ? g_host.memalloc(size) : nullptr; }

void NPN_MemFree(void* ptr) {
    if (g_host.memfree != nullptr && ptr != nullptr) g_host.memfree(ptr);
}

NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier) {
    return g_host.utf8fromidentifier != nullptr ? g_host.utf8fromidentifier(identifier) : nullptr;
}

NPObject* NPN_CreateObject(NPP npp, NPClass* aClass) {
    return g_host.createobject != nullptr ? g_host.createobject(npp, aClass) : nullptr;
}

NPObject* NPN_RetainObject(NPObject* obj) {
    // With no entry or a null object, obj comes back unchanged.
    return g_host.retainobject != nullptr && obj != nullptr ? g_host.retainobject(obj) : obj;
}

void NPN_ReleaseObject(NPObject* obj) {
    if (g_host.releaseobject != nullptr && obj != nullptr) g_host.releaseobject(obj);
}

uint32_t NPN_ScheduleTimer(NPP instance, uint32_t interval, NPBool repeat,
                           void (*timerFunc)(NPP npp, uint32_t timerID)) {
    return g_host.scheduletimer != nullptr ? g_host.scheduletimer(instance, interval, repeat, timerFunc) : 0;
}

void NPN_UnscheduleTimer(NPP instance, uint32_t timerID) {
    // 0 is what NPN_ScheduleTimer returns when no timer was made, so it is never passed on.
    if (g_host.unscheduletimer != nullptr && timerID != 0) g_host.unscheduletimer(instance, timerID);
}
