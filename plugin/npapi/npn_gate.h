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
// copy holds the size, the version and the entries from geturl through
// setexception, with the Java entries cleared.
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
