/*
 * Carries out the shell's open and show-in-folder requests on a POSIX desktop. ShellExecuteW
 * unquotes the target, splits `params` with SplitCommandLine, then takes one of four paths:
 * "explorer" goes to ShowInFolder, a text holding "://" goes to the desktop opener, an executable
 * (or the suffixless file beside an ".exe" name) is spawned with the split arguments, and any
 * other existing path goes to the opener. ShowInFolder checks the folder on the caller's thread,
 * then on a detached thread asks the session bus's file manager and falls back to the opener.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/time/clock.h"
#include "platform/ui/duilib/UIRender.h"
#include "platform/ui/shell/shell.h"

namespace kavo::ui {

// One argument per outer pass; `quoted` lets spaces stay inside it. Example: a\\\"b has three
// backslashes before a quote, giving one backslash plus a literal quote: a\"b.
std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
    std::vector<std::wstring> out;
    size_t i = 0, n = line.size();
    while (i < n) {
        while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
        // Trailing whitespace ends the loop here, so it never yields an empty argument.
        if (i >= n) break;
        std::wstring arg;
        bool quoted = false;
        while (i < n && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
            if (line[i] == L'\\') {
                size_t slashes = 0;
                while (i < n && line[i] == L'\\') {
                    ++slashes;
                    ++i;
                }
                // Backslashes only escape a following quote; with an even count the quote is left
                // for the next pass to toggle `quoted`.
                if (i < n && line[i] == L'"') {
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        arg += L'"';
                        ++i;
                    }
                } else {
                    // Backslashes not before a quote stay as written, so a\b keeps its backslash.
                    arg.append(slashes, L'\\');
                }
            } else if (line[i] == L'"') {
                if (quoted && i + 1 < n && line[i + 1] == L'"') {  // "" inside quotes is a quote
                    arg += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        // A lone "" still yields one empty argument.
        out.push_back(arg);
    }
    return out;
}

}  // namespace kavo::ui

extern char** environ;

namespace {

// Strips one pair of surrounding quotes and turns backslashes into slashes, so a\b becomes a/b.
std::wstring unquote(std::wstring s) {
    if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"') s = s.substr(1, s.size() - 2);
    std::replace(s.begin(), s.end(), L'\\', L'/');
    return s;
}

// Needs a regular file, so a directory with its execute bit set does not count.
bool executable(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Packs the int code into the HINSTANCE that ShellExecuteW returns.
HINSTANCE result(int code) { return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(code)); }

bool have_session_bus() {
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr && executable("/usr/bin/dbus-send");
}

const char* desktop_opener() {
    for (const char* opener : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open"})
        if (executable(opener)) return opener;
    return nullptr;
}

// Asks the desktop's file manager to show `path` selected in its folder
// (org.freedesktop.FileManager1 ShowItems on the session bus). False when
// there is no session bus or no file manager takes the request. A file
// manager the bus starts on demand may take seconds to answer; given up on
// too soon it would still open its window, beside the fallback's.
bool show_in_file_manager(const std::string& path) {
    // No bus address or no dbus-send: the caller falls back to the opener.
    if (!have_session_bus()) return false;
    std::string uri = "file://";
    for (unsigned char c : path) {
        // Each byte outside letters, digits and "/-._~" becomes %XX, so a space is %20 and a
        // multi-byte character is encoded byte by byte.
        if (std::isalnum(c) || std::strchr("/-._~", c))
            uri += static_cast<char>(c);
        else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    const std::string items = "array:string:" + uri;
    // The trailing "string:" is the method's second, empty argument.
    const char* argv[] = {"/usr/bin/dbus-send",
                          "--session",
                          "--print-reply",
                          "--reply-timeout=15000",
                          "--dest=org.freedesktop.FileManager1",
                          "/org/freedesktop/FileManager1",
                          "org.freedesktop.FileManager1.ShowItems",
                          items.c_str(),
                          "string:",
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dbus-send's reply and errors go to /dev/null, not the program's output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 0 means the file manager replied without error.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

HINSTANCE open_with_desktop(const std::string& what) {
    const char* opener = desktop_opener();
    // 42 once the opener is started, 31 when none is installed or it fails to start; its outcome
    // is not awaited.
    return result(opener && kavo::platform::spawn_process(opener, {what}) > 0 ? 42 : 31);
}

// Opens `what` with the desktop's opener and tells whether it answered: it
// ended with success, or is still at work after a while (an opener that
// waits for the program it started). It is reaped either way.
bool open_with_desktop_answered(const std::string& what) {
    const char* opener = desktop_opener();
    const pid_t pid = opener ? kavo::platform::spawn_process(opener, {what}) : -1;
    if (pid <= 0) return false;
    kavo::clock& clock = kavo::steady_clock();
    // Polls every 50 ms for up to 10 s.
    const int64_t deadline = clock.NowMs() + 10'000;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0 && errno != EINTR) return false;
        // An opener still running at the deadline counts as answered.
        if (clock.NowMs() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Blocks until it exits, so the thread lasts as long as the opener runs.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

bool kavo::ui::ShowInFolder(const std::wstring& path, std::function<void(bool answered)> done) {
    // The path's bytes as the file system has them, whatever its language.
    const std::filesystem::path p(kavo::platform::fs_name(path));
    std::error_code ec;
    // A directory is its own folder; otherwise the parent is used, even for a file that does not
    // exist.
    const std::filesystem::path folder = std::filesystem::is_directory(p, ec) ? p : p.parent_path();
    if (!std::filesystem::is_directory(folder, ec)) return false;
    // A missing file still opens its folder, but the file manager is not asked to select it.
    const bool select = std::filesystem::exists(p, ec);
    // The calling window's thread never waits for the bus or the opener.
    std::thread([item = p.native(), folder = folder.native(), select, done = std::move(done)] {
        bool answered = select && have_session_bus() && show_in_file_manager(item);
        if (!answered) answered = open_with_desktop_answered(folder);
        if (done) done(answered);
    }).detach();
    return true;
}

HINSTANCE ShellExecuteW(HWND, const wchar_t*, const wchar_t* file, const wchar_t* params, const wchar_t* dir, int) {
    if (file == nullptr || *file == 0) return result(2);
    std::wstring f = unquote(file);
    std::vector<std::wstring> args = params ? kavo::ui::SplitCommandLine(params) : std::vector<std::wstring>{};
    std::wstring lower = f;
    // The lower-case copy is only compared; `f` keeps its case for file names.
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    if (lower == L"explorer" || lower == L"explorer.exe") {
        // "/n,/select, \"path\"": show the folder that holds the path.
        std::wstring target;
        for (auto& a : args) {
            std::wstring t = a;
            // Strips "/n," then "/select,", so "/n,/select," alone becomes empty and is skipped;
            // the last non-empty argument is the target.
            for (const wchar_t* prefix : {L"/n,", L"/select,"}) {
                if (t.rfind(prefix, 0) == 0) t = t.substr(wcslen(prefix));
            }
            if (!t.empty()) target = unquote(t);
        }
        if (target.empty()) return result(2);
        // Checked here because ShowInFolder only reports whether the folder exists: 42 when a bus
        // or opener may answer, else 31.
        const bool anyone = have_session_bus() || desktop_opener() != nullptr;
        if (!kavo::ui::ShowInFolder(target, nullptr)) return result(2);
        return result(anyone ? 42 : 31);
    }
    // An address goes straight to the opener, with no file check.
    if (lower.find(L"://") != std::wstring::npos) return open_with_desktop(DuiLib::ToUtf8(f));
    std::string path = kavo::platform::fs_name(f);
    // A relative name is taken from `dir` when one is given.
    if (!path.empty() && path[0] != '/' && dir != nullptr && *dir != 0)
        path = kavo::platform::fs_name(unquote(dir)) + "/" + path;
    std::string program;
    if (executable(path))
        program = path;
    else if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, L".exe") == 0 &&
             executable(path.substr(0, path.size() - 4)))
        program = path.substr(0, path.size() - 4);
    if (!program.empty()) {
        std::vector<std::string> argv;
        argv.reserve(args.size());
        for (auto& a : args) argv.push_back(kavo::platform::fs_name(a));
        // A failed spawn reports 2.
        return result(kavo::platform::spawn_process(program, argv) > 0 ? 42 : 2);
    }
    std::error_code ec;
    // Neither runnable nor present: 2; any other existing file goes to the opener.
    if (!std::filesystem::exists(path, ec)) return result(2);
    return open_with_desktop(path);
}
