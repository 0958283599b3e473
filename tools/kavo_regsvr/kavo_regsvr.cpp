// kavo_regsvr [/s] [/u] LIBRARY
// Loads an in-process control library and runs its DllRegisterServer (with
// /u its DllUnregisterServer), which write into the registry store
// (KAVO_REGISTRY_ROOT, or registry/ beside the library's programs).
// LIBRARY may be given as a path, or as "DIR/NAME" or "DIR/NAME.dll" for the
// library file "DIR/libNAME.so". Says what happened on standard output
// (errors on standard error) unless /s is given.
//
// Exit status: 0 done, 1 usage error, 3 the library does not load, 4 it
// lacks the entry point, 5 the entry point reported a failure.
#include <dlfcn.h>
#include <sys/stat.h>

#include <strings.h>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: kavo_regsvr [/s] [/u] LIBRARY\n"
    "Registers an in-process control library (its DllRegisterServer) in the registry store.\n"
    "  /s  silent: print nothing\n"
    "  /u  unregister (DllUnregisterServer) instead of register\n"
    "  LIBRARY  a library path, or DIR/NAME (or DIR/NAME.dll) for DIR/libNAME.so\n"
    "  -h, /?, --help  this text\n";

bool is_file(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The library file a name stands for (see above); the name itself when no file matches.
std::string library_file(const std::string& name) {
    if (is_file(name)) return name;
    const size_t slash = name.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
    std::string base = name.substr(slash == std::string::npos ? 0 : slash + 1);
    if (base.size() > 4 && strcasecmp(base.c_str() + base.size() - 4, ".dll") == 0) base.resize(base.size() - 4);
    const std::string mapped = dir + "lib" + base + ".so";
    return is_file(mapped) ? mapped : name;
}

}  // namespace

int main(int argc, char** argv) {
    bool silent = false;
    bool unregister = false;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if ((a[0] == '/' || a[0] == '-') && a.size() == 2) {
            const char o = static_cast<char>(a[1] | 0x20);
            if (o == 's')
                silent = true;
            else if (o == 'u')
                unregister = true;
            else if (o == 'h' || a[1] == '?') {
                std::fputs(kUsage, stdout);
                return 0;
            } else {
                std::fprintf(stderr, "kavo_regsvr: unknown option %s\n%s", a.c_str(), kUsage);
                return 1;
            }
        } else if (library.empty()) {
            library = a;
        } else {
            std::fprintf(stderr, "kavo_regsvr: more than one library given\n%s", kUsage);
            return 1;
        }
    }
    if (library.empty()) {
        if (!silent) std::fputs(kUsage, stderr);
        return 1;
    }

    // The absolute path, so the library registers itself where it is.
    std::string file = library_file(library);
    char resolved[PATH_MAX];
    if (realpath(file.c_str(), resolved) != nullptr) file = resolved;
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        if (!silent) std::fprintf(stderr, "kavo_regsvr: %s does not load: %s\n", library.c_str(), dlerror());
        return 3;
    }
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    using entry_fn = int32_t (*)();
    auto fn = reinterpret_cast<entry_fn>(dlsym(h, entry));
    if (fn == nullptr) {
        if (!silent) std::fprintf(stderr, "kavo_regsvr: %s has no %s\n", file.c_str(), entry);
        dlclose(h);
        return 4;
    }
    const int32_t hr = fn();
    // The library stays loaded until exit: its teardown may still be running.
    if (hr < 0) {
        if (!silent)
            std::fprintf(stderr, "kavo_regsvr: %s in %s failed: 0x%08x\n", entry, file.c_str(),
                         static_cast<unsigned>(hr));
        return 5;
    }
    if (!silent) std::printf("%s in %s succeeded.\n", entry, file.c_str());
    return 0;
}
