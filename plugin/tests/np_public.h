/* The plug-in interface as a third-party browser written in C declares it
 * for itself: the public x86-64 Linux layout of the instance and window
 * records, variants, objects and the two function tables, with nothing of
 * the plug-in's own headers. Only what np_xlib_host uses is typed; the
 * other table entries are plain pointers in their places. */
#ifndef KAVO_TEST_NP_PUBLIC_H
#define KAVO_TEST_NP_PUBLIC_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef int16_t NPError;
typedef unsigned char NPBool;

/* The instance record is two pointers, 16 bytes: by NPAPI convention pdata belongs to the plug-in
   and ndata to the browser. */
typedef struct {
    void* pdata;
    void* ndata;
} NPP_t;
typedef NPP_t* NPP;

/* Four 16-bit edges make 8 bytes; in NPWindow the 8-byte window pointer, two 4-byte positions and
   two 4-byte sizes put clipRect at 8+4+4+4+4 = 24, ws_info at 32 and type at 40, padded to 48. */
typedef struct {
    uint16_t top, left, bottom, right;
} NPRect;

/* window: the X window id the plug-in makes its windows in. */
typedef struct {
    void* window;
    int32_t x, y;
    uint32_t width, height;
    NPRect clipRect;
    void* ws_info;
    int type; /* 1: a window */
} NPWindow;

/* For an X11 window, NPWindow's ws_info points at this record, giving the display, visual,
   colormap and depth. */
typedef struct {
    int32_t type;
    void* display;
    void* visual;
    unsigned long colormap;
    unsigned int depth;
} NPSetWindowCallbackStruct;

typedef void* NPIdentifier;
typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

/* Tags for NPVariant.type, naming which union member is live; VT_VOID and VT_NULL use none. */
enum { VT_VOID = 0, VT_NULL = 1, VT_BOOL = 2, VT_INT32 = 3, VT_DOUBLE = 4, VT_STRING = 5, VT_OBJECT = 6 };

/* The 4-byte type is padded to 8 because the union holds doubles and pointers; the string pair
   makes the union 16 bytes, so 24 in all with v at 8. */
typedef struct {
    int type;
    union {
        bool b;
        int32_t i;
        double d;
        /* The text is read by its byte length, not up to a terminator. */
        struct {
            const char* chars;
            uint32_t length;
        } s;
        NPObject* o;
    } v;
} NPVariant;

/* A 4-byte version padded to 8, then 12 function pointers: 8 + 12*8 = 104. */
struct NPClass {
    uint32_t structVersion;
    NPObject* (*allocate)(NPP, NPClass*);
    void (*deallocate)(NPObject*);
    void (*invalidate)(NPObject*);
    bool (*hasMethod)(NPObject*, NPIdentifier);
    bool (*invoke)(NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*);
    bool (*invokeDefault)(NPObject*, const NPVariant*, uint32_t, NPVariant*);
    bool (*hasProperty)(NPObject*, NPIdentifier);
    bool (*getProperty)(NPObject*, NPIdentifier, NPVariant*);
    bool (*setProperty)(NPObject*, NPIdentifier, const NPVariant*);
    bool (*removeProperty)(NPObject*, NPIdentifier);
    bool (*enumerate)(NPObject*, NPIdentifier**, uint32_t*);
    bool (*construct)(NPObject*, const NPVariant*, uint32_t, NPVariant*);
};

struct NPObject {
    NPClass* _class;
    /* The count that retainobject and releaseobject in the browser table raise and lower. */
    uint32_t referenceCount;
};

/* Two 16-bit fields padded to 8, then 20 pointer slots: newp at 8, destroy at 16, setwindow at 24,
   nine placeholders from 32, so getvalue sits at 104. */
typedef struct {
    uint16_t size;
    uint16_t version;
    NPError (*newp)(char* type, NPP instance, uint16_t mode, int16_t argc, char* argn[], char* argv[], void* saved);
    NPError (*destroy)(NPP instance, void** save);
    NPError (*setwindow)(NPP instance, NPWindow* window);
    void* newstream_to_javaclass[9]; /* newstream ... javaClass */
    NPError (*getvalue)(NPP instance, int variable, void* value);
    void* setvalue_to_didcomposite[7]; /* setvalue ... didComposite */
} NPPluginFuncs;

typedef struct {
    uint16_t size;
    uint16_t version;
    /* Eight slots from 8 put memalloc at 72; the same arithmetic carries getstringidentifier to
       176, createobject to 224, releasevariantvalue to 312 and scheduletimer to 392. */
    void* geturl_to_memalloc[8]; /* geturl ... uagent */
    void* (*memalloc)(uint32_t);
    void (*memfree)(void*);
    void* memflush_to_forceredraw[11]; /* memflush ... forceredraw */
    NPIdentifier (*getstringidentifier)(const char*);
    void* getstringidentifiers;
    NPIdentifier (*getintidentifier)(int32_t);
    bool (*identifierisstring)(NPIdentifier);
    char* (*utf8fromidentifier)(NPIdentifier);
    int32_t (*intfromidentifier)(NPIdentifier);
    NPObject* (*createobject)(NPP, NPClass*);
    NPObject* (*retainobject)(NPObject*);
    void (*releaseobject)(NPObject*);
    void* invoke_to_hasmethod[8]; /* invoke ... hasmethod */
    void (*releasevariantvalue)(NPVariant*);
    void (*setexception)(NPObject*, const char*);
    void* pushpopups_to_getauthenticationinfo[8]; /* pushpopupsenabledstate ... getauthenticationinfo */
    /* The returned id is what func receives and what unscheduletimer takes; a nonzero repeat makes
       the timer periodic. */
    uint32_t (*scheduletimer)(NPP, uint32_t interval, NPBool repeat, void (*func)(NPP, uint32_t));
    void (*unscheduletimer)(NPP, uint32_t);
    void* popupcontextmenu_to_urlredirectresponse[5];
} NPNetscapeFuncs;

/* The layout every browser on this platform uses. */
_Static_assert(sizeof(NPP_t) == 16, "instance record");
_Static_assert(offsetof(NPWindow, clipRect) == 24 && offsetof(NPWindow, type) == 40 && sizeof(NPWindow) == 48,
               "window record");
_Static_assert(sizeof(NPVariant) == 24 && offsetof(NPVariant, v) == 8, "variant");
_Static_assert(sizeof(NPClass) == 104, "class table");
_Static_assert(offsetof(NPPluginFuncs, newp) == 8 && offsetof(NPPluginFuncs, setwindow) == 24 &&
                   offsetof(NPPluginFuncs, getvalue) == 104 && sizeof(NPPluginFuncs) == 8 + 20 * 8,
               "plug-in table");
_Static_assert(offsetof(NPNetscapeFuncs, memalloc) == 72 && offsetof(NPNetscapeFuncs, getstringidentifier) == 176 &&
                   offsetof(NPNetscapeFuncs, createobject) == 224 &&
                   offsetof(NPNetscapeFuncs, releasevariantvalue) == 312 &&
                   offsetof(NPNetscapeFuncs, scheduletimer) == 392 && sizeof(NPNetscapeFuncs) == 8 + 55 * 8,
               "browser table");

/* Signatures of the library's exported entry points; on Linux NP_Initialize both receives the
   browser table and fills the plug-in table. */
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs*, NPPluginFuncs*);
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs*);
typedef NPError (*NP_ShutdownFunc)(void);

#endif
