#pragma once
// The plug-in's side of the host's function table: NP_Initialize keeps one
// process-wide copy, and the plug-in calls the host only through these.
// Each call does nothing (answers null or false) while no table is kept or
// when the host left the entry empty.
#include "plugin/npapi/npfunctions.h"

namespace npapi_gate {

// Checks and keeps the host's table: NPERR_INVALID_FUNCTABLE_ERROR for a
// missing table or one shorter than the entries the plug-in may call,
// NPERR_INCOMPATIBLE_VERSION_ERROR for a major version other than 0. The
// copy holds the size, the version, the entries from geturl through
// setexception with the Java entries cleared, and the timer entries.
NPError Keep(const NPNetscapeFuncs* host);
// The kept copy (zeros before Keep).
const NPNetscapeFuncs& Kept();

}  // namespace npapi_gate

void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
NPUTF8* NPN_UTF8FromIdentifier(NPIdentifier identifier);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* obj);
void NPN_ReleaseObject(NPObject* obj);
// 0 when the host has no timers or would not make one.
uint32_t NPN_ScheduleTimer(NPP instance, uint32_t interval, NPBool repeat,
                           void (*timerFunc)(NPP npp, uint32_t timerID));
void NPN_UnscheduleTimer(NPP instance, uint32_t timerID);
