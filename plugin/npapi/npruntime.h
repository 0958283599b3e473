#pragma once
// Scripting across the plug-in interface: objects with a class table of
// operations, variants, identifiers and UTF-8 strings, in the public x86-64
// layout. Strings in variants are not NUL-terminated: their length counts.
// Strings and objects handed out in results are the receiver's to release
// (NPN_ReleaseVariantValue); string bytes come from NPN_MemAlloc.
#include <cstddef>
#include <cstdint>

#include "plugin/npapi/npapi.h"

extern "C" {

typedef char NPUTF8;

typedef struct _NPString {
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
} NPString;

// An interned name (string) or index (integer); equal names give equal
// identifiers for the life of the host.
typedef void* NPIdentifier;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

typedef enum {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
} NPVariantType;

typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                    NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount, NPVariant* result);

enum : uint32_t { NP_CLASS_STRUCT_VERSION = 3 };

// The operations of a scriptable class; a null entry is an operation the
// class does not have (allocate: plain NPObject storage).
struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

// The head of every scriptable object; the host counts its references.
struct NPObject {
    NPClass* _class;
    uint32_t referenceCount;
};

}  // extern "C"

// Variant helpers.
inline void VoidVariant(NPVariant* v) {
    v->type = NPVariantType_Void;
    v->value.objectValue = nullptr;
}
inline void NullVariant(NPVariant* v) {
    v->type = NPVariantType_Null;
    v->value.objectValue = nullptr;
}
inline void BoolVariant(bool b, NPVariant* v) {
    v->type = NPVariantType_Bool;
    v->value.boolValue = b;
}
inline void Int32Variant(int32_t n, NPVariant* v) {
    v->type = NPVariantType_Int32;
    v->value.intValue = n;
}
inline void DoubleVariant(double d, NPVariant* v) {
    v->type = NPVariantType_Double;
    v->value.doubleValue = d;
}
// The variant refers to the bytes; it does not copy them.
inline void StringVariant(const NPUTF8* chars, uint32_t length, NPVariant* v) {
    v->type = NPVariantType_String;
    v->value.stringValue.UTF8Characters = chars;
    v->value.stringValue.UTF8Length = length;
}
inline void ObjectVariant(NPObject* o, NPVariant* v) {
    v->type = NPVariantType_Object;
    v->value.objectValue = o;
}

static_assert(sizeof(NPString) == 16);
static_assert(offsetof(NPVariant, value) == 8 && sizeof(NPVariant) == 16 + 8);
static_assert(sizeof(NPObject) == 16 && offsetof(NPObject, referenceCount) == 8);
static_assert(offsetof(NPClass, allocate) == 8 && offsetof(NPClass, construct) == 96 && sizeof(NPClass) == 104);
