/* np_xlib_host PLUGIN WxH COMMAND...
 * A browser as a third party writes one: plain C, its own Xlib window, the
 * plug-in loaded with dlopen and driven through the public NPAPI tables
 * only (np_public.h), nothing of the system's window layer. It makes the
 * window, gives the plug-in its tables, creates one instance in the window
 * and asks for the script object, then runs the COMMANDs in order, printing
 * one line for each:
 *   call NAME [s:TEXT|i:N]...  invoke a script method ("NAME -> RESULT";
 *                              RESULT is error, void, true, false, a number
 *                              or a quoted string)
 *   has NAME                   the has-method answer ("has NAME -> 1")
 *   get NAME / set NAME s:TEXT a script property
 *   wait S                     run the window's events for S seconds
 *   picture X Y S              wait at most S seconds until the point shows a
 *                              clean colour that is not black
 *   pixel X Y                  the colour at X,Y read back from the server
 *   resize W H                 resize the window, then NPP_SetWindow
 *   row Y X0 X1                the colours from X0 to X1 on row Y, read back
 *                              ("row Y -> RRGGBB RRGGBB ...")
 *   windows                    "windows of WxH", then the window's children:
 *                              place, size, shown or hidden
 *   timers                     how many timers the plug-in has scheduled
 *   destroy                    NPP_Destroy (the script object is kept)
 * Like a browser, the host runs the plug-in's timers (NPN_ScheduleTimer)
 * from its own loop while it waits; a timer that fires for an instance
 * after NPP_Destroy prints "timer after destroy".
 * Exit status 0 when every command ran, 1 when the plug-in could not be set
 * up or a command could not run, 2 for a usage error. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "np_public.h"

/* fontconfig keeps its caches to the end on purpose: no leak of ours. */
__attribute__((visibility("default"))) const char* __lsan_default_suppressions(void) {
    return "leak:libfontconfig.so\n";
}

static Display* dpy;
static Window win;
static int width, height;
static NPP_t npp;
static NPPluginFuncs plugin;
static NPNetscapeFuncs browser;
static NPObject* object;
static int alive;

/* ---- the browser side of scripting */

struct name {
    struct name* next;
    char text[];
};
static struct name* names;

static NPIdentifier get_string_identifier(const char* text) {
    struct name* n;
    for (n = names; n != NULL; n = n->next)
        if (strcmp(n->text, text) == 0) return n;
    size_t size = strlen(text) + 1;
    n = malloc(sizeof *n + size);
    if (n == NULL) return NULL;
    memcpy(n->text, text, size);
    n->next = names;
    names = n;
    return n;
}

static NPIdentifier get_int_identifier(int32_t i) {
    (void)i;
    return NULL; /* the plug-in has no indexed members */
}

static bool identifier_is_string(NPIdentifier id) { return id != NULL; }

static void* mem_alloc(uint32_t size) { return malloc(size); }
static void mem_free(void* p) { free(p); }

static char* utf8_from_identifier(NPIdentifier id) {
    const struct name* n = id;
    char* copy;
    if (n == NULL) return NULL;
    size_t size = strlen(n->text) + 1;
    copy = mem_alloc((uint32_t)size);
    if (copy != NULL) memcpy(copy, n->text, size);
    return copy;
}

static int32_t int_from_identifier(NPIdentifier id) {
    (void)id;
    return 0;
}

static NPObject* create_object(NPP instance, NPClass* cls) {
    NPObject* o = cls->allocate != NULL ? cls->allocate(instance, cls) : malloc(sizeof(NPObject));
    if (o == NULL) return NULL;
    o->_class = cls;
    o->referenceCount = 1;
    return o;
}

static NPObject* retain_object(NPObject* o) {
    if (o != NULL) ++o->referenceCount;
    return o;
}

static void release_object(NPObject* o) {
    if (o == NULL || --o->referenceCount != 0) return;
    if (o->_class->deallocate != NULL)
        o->_class->deallocate(o);
    else
        free(o);
}

static void release_variant_value(NPVariant* v) {
    if (v->type == VT_STRING) mem_free((void*)v->v.s.chars);
    if (v->type == VT_OBJECT) release_object(v->v.o);
    v->type = VT_VOID;
}

static void set_exception(NPObject* o, const char* message) {
    (void)o;
    printf("exception: %s\n", message != NULL ? message : "");
}

/* ---- the browser's timers */

struct host_timer {
    uint32_t id; /* 0: a free slot */
    NPP instance;
    double interval, due;
    int repeat;
    void (*func)(NPP, uint32_t);
};
static struct host_timer timers[16];
static uint32_t last_timer_id;

static double seconds_now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static uint32_t schedule_timer(NPP instance, uint32_t interval, NPBool repeat, void (*func)(NPP, uint32_t)) {
    size_t i;
    if (func == NULL) return 0;
    for (i = 0; i < sizeof timers / sizeof timers[0]; ++i) {
        if (timers[i].id != 0) continue;
        timers[i].id = ++last_timer_id;
        timers[i].instance = instance;
        timers[i].interval = interval / 1000.0;
        timers[i].due = seconds_now() + interval / 1000.0;
        timers[i].repeat = repeat != 0;
        timers[i].func = func;
        return timers[i].id;
    }
    return 0;
}

static void unschedule_timer(NPP instance, uint32_t id) {
    size_t i;
    for (i = 0; i < sizeof timers / sizeof timers[0]; ++i)
        if (timers[i].id == id && id != 0 && timers[i].instance == instance) timers[i].id = 0;
}

static int live_timers(void) {
    size_t i;
    int n = 0;
    for (i = 0; i < sizeof timers / sizeof timers[0]; ++i) n += timers[i].id != 0;
    return n;
}

/* Runs the timers that are due; answers the seconds to the next one (at
 * most `most`). */
static double run_timers(double most) {
    size_t i;
    double now = seconds_now(), next = most;
    for (i = 0; i < sizeof timers / sizeof timers[0]; ++i) {
        struct host_timer t = timers[i];
        if (t.id == 0 || t.due > now) continue;
        if (t.repeat)
            timers[i].due = now + t.interval;
        else
            timers[i].id = 0;
        if (!alive) printf("timer after destroy\n");
        t.func(t.instance, t.id); /* may unschedule any timer */
    }
    now = seconds_now();
    for (i = 0; i < sizeof timers / sizeof timers[0]; ++i)
        if (timers[i].id != 0 && timers[i].due - now < next) next = timers[i].due - now;
    return next > 0 ? next : 0;
}

/* ---- the window */

static void run_events(double seconds) {
    double end = seconds_now() + seconds;
    for (;;) {
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == Expose && ev.xexpose.window == win) XClearWindow(dpy, win);
        }
        double left = end - seconds_now();
        if (left <= 0) return;
        double span = run_timers(left < 0.05 ? left : 0.05);
        struct pollfd p = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&p, 1, (int)(span * 1000) + 1);
    }
}

static int read_pixel(int x, int y, int rgb[3]) {
    XImage* img = XGetImage(dpy, win, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == NULL) return 0;
    unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    rgb[0] = (int)((p >> 16) & 0xFF);
    rgb[1] = (int)((p >> 8) & 0xFF);
    rgb[2] = (int)(p & 0xFF);
    return 1;
}

static NPError set_window(void) {
    static NPSetWindowCallbackStruct ws;
    static NPWindow record;
    ws.type = 1;
    ws.display = dpy;
    ws.visual = DefaultVisual(dpy, DefaultScreen(dpy));
    ws.colormap = DefaultColormap(dpy, DefaultScreen(dpy));
    ws.depth = (unsigned)DefaultDepth(dpy, DefaultScreen(dpy));
    record.window = (void*)(uintptr_t)win;
    record.x = record.y = 0;
    record.width = (uint32_t)width;
    record.height = (uint32_t)height;
    record.clipRect.right = (uint16_t)width;
    record.clipRect.bottom = (uint16_t)height;
    record.ws_info = &ws;
    record.type = 1;
    return plugin.setwindow(&npp, &record);
}

/* ---- commands */

static void print_variant(const NPVariant* v) {
    switch (v->type) {
        case VT_VOID:
            printf("void");
            break;
        case VT_NULL:
            printf("null");
            break;
        case VT_BOOL:
            printf(v->v.b ? "true" : "false");
            break;
        case VT_INT32:
            printf("%d", v->v.i);
            break;
        case VT_DOUBLE:
            printf("%g", v->v.d);
            break;
        case VT_STRING:
            printf("\"%.*s\"", (int)v->v.s.length, v->v.s.chars);
            break;
        default:
            printf("object");
            break;
    }
}

static int to_variant(const char* arg, NPVariant* v) {
    if (strncmp(arg, "s:", 2) == 0) {
        v->type = VT_STRING;
        v->v.s.chars = arg + 2;
        v->v.s.length = (uint32_t)strlen(arg + 2);
        return 1;
    }
    if (strncmp(arg, "i:", 2) == 0) {
        v->type = VT_INT32;
        v->v.i = (int32_t)strtol(arg + 2, NULL, 10);
        return 1;
    }
    return 0;
}

/* Runs argv[*at] and its operands; 0 when it could not run. */
static int run_command(int argc, char** argv, int* at) {
    const char* cmd = argv[(*at)++];
    char** rest = argv + *at;
    int left = argc - *at;
    if (strcmp(cmd, "call") == 0) {
        NPVariant args[8], result;
        int n = 0;
        if (left < 1) return 0;
        const char* method = rest[0];
        ++*at;
        while (*at < argc && n < 8 && to_variant(argv[*at], &args[n])) {
            ++n;
            ++*at;
        }
        result.type = VT_VOID;
        printf("%s -> ", method);
        if (object == NULL ||
            !object->_class->invoke(object, get_string_identifier(method), args, (uint32_t)n, &result)) {
            printf("error\n");
        } else {
            print_variant(&result);
            printf("\n");
            release_variant_value(&result);
        }
    } else if (strcmp(cmd, "has") == 0 || strcmp(cmd, "get") == 0) {
        NPVariant result;
        if (left < 1 || object == NULL) return 0;
        ++*at;
        result.type = VT_VOID;
        if (cmd[0] == 'h') {
            printf("has %s -> %d\n", rest[0],
                   object->_class->hasMethod(object, get_string_identifier(rest[0])) ? 1 : 0);
        } else if (!object->_class->getProperty(object, get_string_identifier(rest[0]), &result)) {
            printf("get %s -> error\n", rest[0]);
        } else {
            printf("get %s -> ", rest[0]);
            print_variant(&result);
            printf("\n");
            release_variant_value(&result);
        }
    } else if (strcmp(cmd, "set") == 0) {
        NPVariant value;
        if (left < 2 || object == NULL || !to_variant(rest[1], &value)) return 0;
        *at += 2;
        printf("set %s -> %d\n", rest[0],
               object->_class->setProperty(object, get_string_identifier(rest[0]), &value) ? 1 : 0);
    } else if (strcmp(cmd, "wait") == 0) {
        if (left < 1) return 0;
        ++*at;
        run_events(atof(rest[0]));
    } else if (strcmp(cmd, "picture") == 0) {
        int rgb[3] = {0, 0, 0}, tries, seen = 0;
        if (left < 3) return 0;
        *at += 3;
        /* Twenty looks a second. */
        for (tries = (int)(atof(rest[2]) * 20); tries >= 0 && !seen; --tries) {
            int i, clean = 1, bright = 0;
            if (!read_pixel(atoi(rest[0]), atoi(rest[1]), rgb)) return 0;
            for (i = 0; i < 3; ++i) {
                clean = clean && (rgb[i] >= 195 || rgb[i] <= 60);
                bright = bright || rgb[i] >= 195;
            }
            seen = clean && bright;
            if (!seen) run_events(0.05);
        }
        printf("picture %s\n", seen ? "shown" : "missing");
    } else if (strcmp(cmd, "pixel") == 0) {
        int rgb[3];
        if (left < 2) return 0;
        *at += 2;
        if (!read_pixel(atoi(rest[0]), atoi(rest[1]), rgb)) return 0;
        printf("pixel %s %s -> %d %d %d\n", rest[0], rest[1], rgb[0], rgb[1], rgb[2]);
    } else if (strcmp(cmd, "row") == 0) {
        int y, x0, x1, x;
        XImage* img;
        if (left < 3) return 0;
        *at += 3;
        y = atoi(rest[0]);
        x0 = atoi(rest[1]);
        x1 = atoi(rest[2]);
        if (x0 < 0 || x1 < x0 || x1 >= width || y < 0 || y >= height) return 0;
        img = XGetImage(dpy, win, x0, y, (unsigned)(x1 - x0 + 1), 1, AllPlanes, ZPixmap);
        if (img == NULL) return 0;
        printf("row %d ->", y);
        for (x = x0; x <= x1; ++x) printf(" %06lx", XGetPixel(img, x - x0, 0) & 0xFFFFFF);
        printf("\n");
        XDestroyImage(img);
    } else if (strcmp(cmd, "timers") == 0) {
        printf("timers %d\n", live_timers());
    } else if (strcmp(cmd, "resize") == 0) {
        if (left < 2) return 0;
        *at += 2;
        width = atoi(rest[0]);
        height = atoi(rest[1]);
        if (width < 1 || height < 1) return 0;
        XResizeWindow(dpy, win, (unsigned)width, (unsigned)height);
        XSync(dpy, False);
        printf("NPP_SetWindow -> %d\n", alive ? set_window() : -1);
    } else if (strcmp(cmd, "windows") == 0) {
        Window root, parent, *kids = NULL;
        unsigned int n = 0, i;
        if (!XQueryTree(dpy, win, &root, &parent, &kids, &n)) return 0;
        printf("windows of %dx%d\n", width, height);
        for (i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(dpy, kids[i], &a))
                printf("window %d %d %d %d %s\n", a.x, a.y, a.width, a.height,
                       a.map_state == IsViewable ? "shown" : "hidden");
        }
        if (kids != NULL) XFree(kids);
    } else if (strcmp(cmd, "destroy") == 0) {
        if (!alive) return 0;
        alive = 0;
        printf("NPP_Destroy -> %d\n", plugin.destroy(&npp, NULL));
    } else {
        return 0;
    }
    fflush(stdout);
    return 1;
}

int main(int argc, char** argv) {
    int at, rc = 0;
    if (argc < 3 || sscanf(argv[2], "%dx%d", &width, &height) != 2 || width < 10 || height < 10 || width > 4096 ||
        height > 4096) {
        fprintf(stderr, "usage: np_xlib_host PLUGIN WxH COMMAND...\n");
        return 2;
    }
    dpy = XOpenDisplay(NULL);
    if (dpy == NULL) {
        fprintf(stderr, "np_xlib_host: no display\n");
        return 1;
    }
    win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, (unsigned)width, (unsigned)height, 0, 0, 0x404040);
    XSelectInput(dpy, win, ExposureMask | StructureNotifyMask);
    XStoreName(dpy, win, "np_xlib_host");
    XMapWindow(dpy, win);
    for (;;) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify && ev.xmap.window == win) break;
    }

    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "np_xlib_host: %s\n", dlerror());
        return 1;
    }
    NP_InitializeFunc init = (NP_InitializeFunc)dlsym(lib, "NP_Initialize");
    NP_ShutdownFunc shutdown = (NP_ShutdownFunc)dlsym(lib, "NP_Shutdown");
    if (init == NULL || shutdown == NULL) {
        fprintf(stderr, "np_xlib_host: the library has no NP_Initialize or NP_Shutdown\n");
        return 1;
    }
    browser.size = sizeof browser;
    browser.version = 27;
    browser.memalloc = mem_alloc;
    browser.memfree = mem_free;
    browser.getstringidentifier = get_string_identifier;
    browser.getintidentifier = get_int_identifier;
    browser.identifierisstring = identifier_is_string;
    browser.utf8fromidentifier = utf8_from_identifier;
    browser.intfromidentifier = int_from_identifier;
    browser.createobject = create_object;
    browser.retainobject = retain_object;
    browser.releaseobject = release_object;
    browser.releasevariantvalue = release_variant_value;
    browser.setexception = set_exception;
    browser.scheduletimer = schedule_timer;
    browser.unscheduletimer = unschedule_timer;
    plugin.size = sizeof plugin;
    printf("NP_Initialize -> %d\n", init(&browser, &plugin));
    if (plugin.newp == NULL || plugin.setwindow == NULL || plugin.getvalue == NULL) {
        fprintf(stderr, "np_xlib_host: the plug-in filled no table\n");
        return 1;
    }
    static char mime[] = "application/kavo-plugin";
    NPError e = plugin.newp(mime, &npp, 1, 0, NULL, NULL, NULL);
    printf("NPP_New -> %d\n", e);
    alive = e == 0;
    e = -1;
    if (alive) e = set_window();
    printf("NPP_SetWindow -> %d\n", e);
    if (e == 0 && plugin.getvalue(&npp, 15, &object) != 0) object = NULL;
    printf("script object %s\n", object != NULL ? "given" : "missing");
    fflush(stdout);
    if (e != 0 || object == NULL) rc = 1;

    for (at = 3; rc == 0 && at < argc;) {
        const char* cmd = argv[at];
        if (!run_command(argc, argv, &at)) {
            fprintf(stderr, "np_xlib_host: cannot run %s\n", cmd);
            rc = 1;
        }
    }
    if (alive) plugin.destroy(&npp, NULL);
    if (object != NULL) release_object(object);
    shutdown();
    /* The library stays loaded, as browsers keep plug-ins: its threads may
     * still be winding down. */
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    while (names != NULL) {
        struct name* next = names->next;
        free(names);
        names = next;
    }
    return rc;
}
