#include "tools/kavo_update/updater.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/mini_log.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"
#include "platform/fs/fs.h"
#include "platform/ipc/named_object.h"
#include "platform/time/clock.h"
#include "player/update/http_fetch.h"
#include "player/update/update_config.h"
#include "player/update/update_package.h"
#include "ui_toolkit/ini_file.h"
#include "ui_toolkit/language.h"

extern char** environ;

namespace kavo::updater {

namespace fs = std::filesystem;
namespace upd = kavo::update;
using kavo::platform::from_fs_name;
using kavo::platform::fs_name;

namespace {

using upd::kNewSuffix;
using upd::kOldSuffix;
// In the claimed folder while files are being swapped, one line a file:
// "1 OLD NEW PATH" for a file that had an old version, "0 - NEW PATH" for
// one new to the install; OLD and NEW name the old file and the new one
// written beside it as "DEV:INODE:SIZE:MTIME_NS". A rename keeps all four,
// so the next start can tell from the disk which file is which before it
// puts anything back; size and time tell a file apart from a newer one
// that took over a freed inode.
constexpr const char* kJournal = "journal";
// In the claimed folder from before the first file is written beside its
// target, one line a path the install is about to make, noted before it is
// made: "d PATH" for a folder, "f PATH" for a new file beside its target.
// An install cut short before its journal was whole leaves these behind,
// and the next start removes exactly them.
constexpr const char* kStaged = "staged";
// The claimed folder is renamed so once the new player has started: the
// install is done, whatever the next start finds of it.
constexpr const char* kDoneSuffix = ".done";

struct file_id {
    uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0;
    bool operator==(const file_id&) const = default;
};

std::optional<file_id> id_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return file_id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size),
                   static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

std::string id_text(const std::optional<file_id>& id) {
    if (!id) return "-";
    return std::to_string(id->dev) + ":" + std::to_string(id->ino) + ":" + std::to_string(id->size) + ":" +
           std::to_string(id->mtime_ns);
}

std::optional<file_id> parse_id(std::string_view text) {
    uint64_t v[4];
    for (int i = 0; i < 4; ++i) {
        const size_t colon = i < 3 ? text.find(':') : text.size();
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        const std::string part(text.substr(0, colon));
        char* end = nullptr;
        errno = 0;
        v[i] = std::strtoull(part.c_str(), &end, 10);
        if (*end != '\0' || errno != 0 || part[0] == '-') return std::nullopt;
        text.remove_prefix(i < 3 ? colon + 1 : colon);
    }
    return file_id{v[0], v[1], v[2], v[3]};
}

std::unique_ptr<mini_log> open_log(const std::string& dir) {
    return std::make_unique<mini_log>(from_fs_name(dir + "log/update.log"), false);
}

std::wstring installed_version(const std::string& dir) { return upd::InstalledVersion(from_fs_name(dir)); }

// Writes a file whole and flushes it to the disk.
bool write_synced(int fd, std::string_view bytes, mode_t mode) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
}

bool write_synced(const std::string& path, std::string_view bytes, mode_t mode) {
    kavo::platform::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    return fd && write_synced(fd.get(), bytes, mode);
}

// The bytes of VERSION's package an earlier run received before it was cut
// off or stopped, kept beside the install so the next run asks only for
// the rest. The package's signature is checked whole as always, so these
// bytes need no trust of their own.
std::string partial_path(const std::string& dir, const std::wstring& version) {
    return dir + std::string(upd::kPendingFolder) + "." + fs_name(version) + ".part";
}

// Opens VERSION's part file to go on appending to it (made when missing),
// and drops the parts of other versions. Only a regular file of ours is
// taken; anything else is removed and made afresh.
kavo::platform::unique_fd open_partial(const std::string& dir, const std::string& path) {
    std::error_code ec;
    const std::string prefix = std::string(upd::kPendingFolder) + ".";
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".part") && dir + name != path) ::unlink(e.path().c_str());
    }
    for (int i = 0; i < 2; ++i) {
        kavo::platform::unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            static_cast<uint64_t>(st.st_size) < upd::kMaxPackageBytes)
            return fd;
        ::unlink(path.c_str());
    }
    return {};
}

// Writes a member of the package whole to `path` and flushes it.
bool write_member(const upd::package& pkg, const upd::package_member& m, const std::string& path) {
    kavo::platform::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, m.mode));
    return fd && upd::CopyMember(pkg, m, fd.get()) && ::fchmod(fd.get(), m.mode) == 0 && ::fsync(fd.get()) == 0;
}

void sync_dir(const std::string& dir) {
    kavo::platform::unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Makes the missing folders of `dir` (below `root`), noting each one made;
// `note` is told of each before it is made, and a false from it stops.
bool make_dirs_noted(const std::string& root, const std::string& rel, std::vector<std::string>& made,
                     const std::function<bool(const std::string&)>& note) {
    std::string path = root;
    size_t start = 0;
    while (start <= rel.size()) {
        const size_t slash = rel.find('/', start);
        path += rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (!note(path) || ::mkdir(path.c_str(), 0755) != 0) return false;
            made.push_back(path);
        } else if (!S_ISDIR(st.st_mode)) {
            return false;
        }
        if (slash == std::string::npos) break;
        path += '/';
        start = slash + 1;
    }
    return true;
}

// Starts a program with no arguments; its pid or -1. The player learns from
// its environment that the updater started it, so that a pending update the
// updater could not clear never sends it back here (update_config.h).
pid_t start_program(const std::string& path) {
    std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
    std::string mark = std::string(upd::kStartedByUpdaterVariable) + "=1";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind(upd::kStartedByUpdaterVariable, 0) != 0) env.push_back(*e);
    env.push_back(mark.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
    return pid;
}

// Waits for the player to have started: its single-instance object exists
// while the process still runs.
bool player_started(pid_t pid, std::chrono::milliseconds limit) {
    kavo::clock& clock = kavo::steady_clock();
    const int64_t end = clock.NowMs() + limit.count();
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;  // ended first
        if (kavo::platform::named_object_exists(kPlayerInstanceObject)) {
            // Still running once the object is there: not one that handed over and left.
            return ::waitpid(pid, &status, WNOHANG) == 0;
        }
        if (clock.NowMs() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::chrono::milliseconds start_limit() {
    const char* env = std::getenv("KAVO_UPDATE_START_MS");
    if (env && *env) {
        char* end = nullptr;
        const long v = std::strtol(env, &end, 10);
        if (end && *end == '\0' && v > 0 && v <= 600000) return std::chrono::milliseconds(v);
    }
    return std::chrono::milliseconds(20000);
}

// One line of the journal; false when it is none.
struct journal_entry {
    bool had_old = false;
    std::optional<file_id> old_id, new_id;
    std::string target;
};

bool parse_journal_line(std::string_view line, journal_entry* e) {
    if (line.size() < 3 || (line[0] != '0' && line[0] != '1') || line[1] != ' ') return false;
    e->had_old = line[0] == '1';
    line.remove_prefix(2);
    const size_t a = line.find(' ');
    if (a == std::string_view::npos) return false;
    const size_t b = line.find(' ', a + 1);
    if (b == std::string_view::npos) return false;
    e->old_id = parse_id(line.substr(0, a));
    e->new_id = parse_id(line.substr(a + 1, b - a - 1));
    e->target = std::string(line.substr(b + 1));
    return !e->target.empty() && e->target[0] == '/' && e->new_id && (e->had_old == e->old_id.has_value());
}

// Appends lines to the staged list, each on the disk before the path it
// names is made.
class staged_list {
public:
    explicit staged_list(const std::string& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) {}
    bool Note(char kind, const std::string& path) {
        if (!fd_) return false;
        std::string line(1, kind);
        line += ' ';
        line += path;
        line += '\n';
        return ::write(fd_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               ::fdatasync(fd_.get()) == 0;
    }

private:
    kavo::platform::unique_fd fd_;
};

// Removes what a staged list names: the new files beside their targets,
// then the folders, last made first (only empty ones: a folder that holds
// anything holds someone's files). The paths left, each with why; `removed`
// counts what went.
std::vector<std::pair<std::string, const wchar_t*>> clean_staged(const std::string& list, size_t* removed) {
    std::vector<std::pair<std::string, const wchar_t*>> left;
    std::string text;
    if (!kavo::platform::read_file(list, text)) return left;
    std::vector<std::string> folders;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without its end was cut while it was written: its
        // path was never made.
        if (end == std::string::npos) break;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (line.size() < 4 || line[1] != ' ' || line[2] != '/') continue;
        const std::string path(line.substr(2));
        if (line[0] == 'd') {
            folders.push_back(path);
        } else if (line[0] == 'f' && path.ends_with(kNewSuffix)) {
            if (::unlink(path.c_str()) == 0)
                ++*removed;
            else if (errno != ENOENT)
                left.emplace_back(path, L"it could not be removed");
        }
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (::rmdir(it->c_str()) == 0)
            ++*removed;
        else if (errno != ENOENT)
            left.emplace_back(*it, errno == ENOTEMPTY || errno == EEXIST ? L"the folder the install made holds files"
                                                                         : L"the folder could not be removed");
    }
    return left;
}

// The claimed package back as the one waiting, unless a newer one came
// meanwhile. Its journal files go: the next claim writes its own.
bool put_back(const std::string& claimed, const std::string& pending) {
    struct stat st {};
    if (::lstat(pending.c_str(), &st) == 0) return false;
    ::unlink((claimed + "/" + kStaged).c_str());
    ::unlink((claimed + "/" + kJournal).c_str());
    if (::rename(claimed.c_str(), pending.c_str()) != 0) return false;
    sync_dir(pending.substr(0, pending.rfind('/') + 1));
    return true;
}

// An install that was done when it was cut short: the old files it set
// aside go (those the disk shows to be them), then its folder.
void finish_done(const std::string& done, mini_log& log) {
    struct stat st {};
    if (::lstat(done.c_str(), &st) != 0) return;
    std::string journal;
    if (kavo::platform::read_file(done + "/" + kJournal, journal)) {
        size_t start = 0;
        while (start < journal.size()) {
            size_t end = journal.find('\n', start);
            if (end == std::string::npos) end = journal.size();
            journal_entry e;
            if (parse_journal_line(std::string_view(journal).substr(start, end - start), &e) && e.had_old) {
                const std::string aside = e.target + kOldSuffix;
                if (id_of(aside) == e.old_id) ::unlink(aside.c_str());
            }
            start = end + 1;
        }
    }
    std::error_code ec;
    fs::remove_all(done, ec);
    log.Write(L"update: the files an earlier install set aside are removed");
}

// Undoes an install that was cut short (its journal is still there), then
// removes the claimed folder. Only what the disk shows is put back: an old
// file comes back when the file set aside is the one the install set aside,
// and a new file goes when it is the one the install wrote; the log says
// "undone" only when every path holds again what it held before.
void recover(const std::string& claimed, const std::string& pending, mini_log& log) {
    finish_done(claimed + kDoneSuffix, log);
    struct stat st {};
    if (::lstat(claimed.c_str(), &st) != 0) return;
    const std::string staged = claimed + "/" + kStaged;
    std::string journal;
    if (kavo::platform::read_file(claimed + "/" + kJournal, journal)) {
        std::vector<std::pair<std::string, const wchar_t*>> left;
        size_t start = 0;
        while (start < journal.size()) {
            size_t end = journal.find('\n', start);
            if (end == std::string::npos) end = journal.size();
            const std::string_view line = std::string_view(journal).substr(start, end - start);
            start = end + 1;
            journal_entry e;
            if (!parse_journal_line(line, &e)) {
                if (line.size() > 2 && line[1] == ' ' && line[2] == '/' && (line[0] == '0' || line[0] == '1')) {
                    // An earlier updater's line names no files: put back as it
                    // would have, and say that nothing of it was checked.
                    const std::string t(line.substr(2));
                    if (line[0] == '1')
                        ::rename((t + kOldSuffix).c_str(), t.c_str());
                    else
                        ::unlink(t.c_str());
                    ::unlink((t + kNewSuffix).c_str());
                    left.emplace_back(t, L"put back without a check (the journal of an earlier updater)");
                } else if (!line.empty()) {
                    left.emplace_back(std::string(line), L"a journal line that is not understood");
                }
                continue;
            }
            const std::string& t = e.target;
            const std::string aside = t + kOldSuffix, beside = t + kNewSuffix;
            const wchar_t* why = nullptr;
            if (e.had_old) {
                if (id_of(aside) == e.old_id && ::rename(aside.c_str(), t.c_str()) != 0)
                    why = L"the old file could not be put back";
                else if (id_of(t) != e.old_id)
                    why = L"it does not hold the file it held before the install";
            } else if (const auto now = id_of(t); now && now == e.new_id) {
                if (::unlink(t.c_str()) != 0) why = L"the new file could not be removed";
            } else if (now) {
                why = L"it holds a file the install did not write";
            }
            if (id_of(beside) == e.new_id && ::unlink(beside.c_str()) != 0 && !why)
                why = L"the new file beside it could not be removed";
            if (why) left.emplace_back(t, why);
        }
        // The folders the install made, now empty again.
        size_t removed = 0;
        const auto more = clean_staged(staged, &removed);
        left.insert(left.end(), more.begin(), more.end());
        if (left.empty()) {
            log.Write(L"update: an install cut short was undone");
        } else {
            log.Write(L"update: an install cut short was undone but for %zu paths:", left.size());
            for (const auto& [p, why] : left) log.Write(L"update:   %ls: %ls", from_fs_name(p).c_str(), why);
        }
    } else if (::lstat(staged.c_str(), &st) == 0) {
        // Cut short before anything was swapped: the install is as it was,
        // but for the files and folders it was making, which go.
        size_t removed = 0;
        const auto left = clean_staged(staged, &removed);
        if (left.empty()) {
            log.Write(L"update: an install cut short before any file was swapped had made %zu paths; all removed",
                      removed);
            if (put_back(claimed, pending)) {
                log.Write(L"update: its package is installed again");
                return;
            }
        } else {
            log.Write(L"update: an install cut short before any file was swapped left %zu paths:", left.size());
            for (const auto& [p, why] : left) log.Write(L"update:   %ls: %ls", from_fs_name(p).c_str(), why);
        }
    } else if (put_back(claimed, pending)) {
        log.Write(L"update: an install cut short before it wrote anything; its package is installed again");
        return;
    }
    std::error_code ec;
    fs::remove_all(claimed, ec);
}

// Starts the installed player and does not wait for it.
void restart_player(const std::string& dir, mini_log& log) {
    const std::string player = dir + kPlayerProgram;
    if (::access(player.c_str(), X_OK) != 0) {
        log.Write(L"update: no player to start again at %ls", from_fs_name(player).c_str());
        return;
    }
    if (start_program(player) < 0) log.Write(L"update: the player did not start again");
}

// Why a download gave up.
enum class download_failure { none, not_newer, fetch, refused, local };

// The window's texts and its message for a failure, in the player's
// language; the built-in texts are the Chinese ones, as the player's.
struct download_texts {
    window_texts window;
    std::wstring message;

    download_texts(const std::string& dir, download_failure why) {
        const std::wstring app = from_fs_name(dir);
        CLanguage lang(LanguageFilePath(app + L"language/morvid/", upd::SystemIniPath(app)));
        auto text = [&](const wchar_t* name, const wchar_t* fallback) {
            std::wstring t = lang.GetText(L"update_form", name);
            return t.empty() ? std::wstring(fallback) : t;
        };
        window.downloading = text(L"downloading", L"正在下载更新…");
        window.ok = text(L"okbtn", L"确定");
        if (why == download_failure::none) return;
        // By download_failure, after none.
        static const wchar_t* const kReasons[] = {L"fail_not_newer", L"fail_fetch", L"fail_refused", L"fail_local"};
        const wchar_t* reason = kReasons[static_cast<int>(why) - 1];
        message = text(reason, L"更新失败。") + L"\n" + text(L"restart", L"播放器将以原版本重新启动。");
    }
};

}  // namespace

int Download(const std::string& dir, const std::wstring& version, bool show) {
    auto log = open_log(dir);
    const std::wstring app = from_fs_name(dir);
    const std::wstring installed = installed_version(dir);
    log->Write(L"update: download %ls (installed %ls)", version.c_str(), installed.c_str());
    std::atomic<bool> running{true};
    progress_state progress;
    download_failure why = download_failure::none;
    auto download = [&]() -> int {
        if (!upd::IsNewerVersion(version, installed)) {
            log->Write(L"update: %ls is not newer than the installed version; nothing to do", version.c_str());
            why = download_failure::not_newer;
            return 1;
        }
        http_fetch::options o;
        o.max_size = static_cast<int64_t>(upd::kMaxPackageBytes);
        o.attempt_limit = std::chrono::minutes(30);
        o.progress = [&](int64_t have, int64_t total) {
            progress.have = have;
            progress.total = total;
        };
        o.total_limit = std::chrono::minutes(60);
        o.min_rate = 1024;
        o.rate_window = std::chrono::seconds(60);
        const std::string part = partial_path(dir, version);
        // The body goes straight to the part file: a package is never held
        // in memory, and a run cut short leaves what it received.
        kavo::platform::unique_fd part_fd = open_partial(dir, part);
        if (!part_fd) {
            log->Write(L"update: cannot write %ls", from_fs_name(part).c_str());
            why = download_failure::local;
            return 1;
        }
        file_body tar(part_fd.get());
        if (tar.size() > 0)
            log->Write(L"update: going on from %lld bytes of an earlier run", static_cast<long long>(tar.size()));
        http_fetch fetch(o);
        const std::wstring address = upd::PackageAddress(app, version);
        if (fetch.Resume(&running, address, tar, 15) != 0) {
            log->Write(L"update: fetch of %ls failed, code: %d, txt:%ls", address.c_str(), fetch.result(),
                       http_fetch::ResultName(fetch.result()).c_str());
            ::fsync(part_fd.get());
            why = download_failure::fetch;
            return 1;
        }
        std::string sig;
        http_fetch sig_fetch;
        if (sig_fetch.Get(&running, address + L".sig", sig, 15) != 0) {
            log->Write(L"update: fetch of the signature failed, code: %d, txt:%ls", sig_fetch.result(),
                       http_fetch::ResultName(sig_fetch.result()).c_str());
            why = download_failure::fetch;
            return 1;
        }
        upd::package pkg;
        auto archive = upd::FileArchive(part);
        const auto status = archive ? upd::CheckPackage(dir, std::move(archive), sig, installed, version, &pkg)
                                    : upd::package_status::missing;
        if (status != upd::package_status::ok) {
            // Whole but refused: the next run starts from nothing.
            ::unlink(part.c_str());
            log->Write(L"update: package %ls refused: %ls", version.c_str(),
                       to_wide(upd::PackageStatusText(status)).c_str());
            why = download_failure::refused;
            return 1;
        }
        // Made whole beside, then renamed into place.
        std::string staging = dir + std::string(upd::kPendingFolder) + ".part.XXXXXX";
        if (!::mkdtemp(staging.data())) {
            log->Write(L"update: cannot make a folder in %ls", from_fs_name(dir).c_str());
            why = download_failure::local;
            return 1;
        }
        std::error_code ec;
        // The checked part file moves in whole; no second copy of it is made.
        if (::fsync(part_fd.get()) != 0 || ::fchmod(part_fd.get(), 0600) != 0 ||
            ::rename(part.c_str(), (staging + "/" + std::string(upd::kPackageFile)).c_str()) != 0 ||
            !write_synced(staging + "/" + std::string(upd::kSignatureFile), sig, 0600)) {
            fs::remove_all(staging, ec);
            log->Write(L"update: cannot write the package into %ls", from_fs_name(staging).c_str());
            why = download_failure::local;
            return 1;
        }
        const std::string pending = dir + std::string(upd::kPendingFolder);
        if (fs::exists(pending, ec)) {
            std::string old = pending + ".old.XXXXXX";
            if (::mkdtemp(old.data()) && ::rename(pending.c_str(), (old + "/x").c_str()) == 0) fs::remove_all(old, ec);
        }
        if (::rename(staging.c_str(), pending.c_str()) != 0) {
            fs::remove_all(staging, ec);
            log->Write(L"update: cannot move the package into %ls", from_fs_name(pending).c_str());
            why = download_failure::local;
            return 1;
        }
        sync_dir(dir);
        log->Write(L"update: %ls downloaded, installed at the next start", version.c_str());
        return 0;
    };
    if (!show) {
        // Nobody sees a window: the reason goes to the standard error too.
        const int rc = download();
        if (rc != 0) {
            static const char* const kWhy[] = {"", "it is not newer than the installed version",
                                               "the package or its signature could not be fetched",
                                               "the package was refused", "it could not be written into the folder"};
            std::fprintf(stderr, "update: the download of %s failed: %s (see %slog/update.log)\n",
                         fs_name(version).c_str(), kWhy[static_cast<int>(why)], dir.c_str());
        }
        return rc;
    }
    const int rc = RunWithProgressWindow(download_texts(dir, download_failure::none).window, progress, running,
                                         [&](std::wstring* message) {
                                             const int r = download();
                                             // A download the user stopped needs no message.
                                             if (r != 0 && why != download_failure::none && running) {
                                                 *message = download_texts(dir, why).message;
                                                 log->Write(L"update: the user is told: %ls", message->c_str());
                                             }
                                             return r;
                                         });
    // The player quit for this download: it comes back whatever came of it
    // (a package that came whole is installed at its start).
    restart_player(dir, *log);
    return rc;
}

int Overlay(const std::string& dir) {
    auto log = open_log(dir);
    const std::string pending = dir + std::string(upd::kPendingFolder);
    const std::string claimed = pending + ".applying";
    std::error_code ec;
    // Without the user's private folder no player can be seen (nor run):
    // whether one runs is unknown, so nothing is installed.
    if (const auto folder = kavo::platform::ObjectFolderStatus();
        folder.problem != kavo::platform::object_folder_problem::none) {
        const std::string why = kavo::platform::ObjectFolderAdvice(folder);
        log->Write(L"update: the update waits: %ls", kavo::platform::name_decode(why).c_str());
        std::fprintf(stderr, "update: the update waits: %s\n", why.c_str());
        return 1;
    }
    if (kavo::platform::named_object_exists(kPlayerInstanceObject)) {
        log->Write(L"update: a player runs; the update waits for the next start");
        return 1;
    }
    recover(claimed, pending, *log);
    if (::rename(pending.c_str(), claimed.c_str()) != 0) {
        log->Write(L"update: nothing to install in %ls", from_fs_name(pending).c_str());
        restart_player(dir, *log);
        return 1;
    }
    upd::package pkg;
    const auto status = upd::CheckPackageFolder(dir, claimed, installed_version(dir), L"", &pkg);
    if (status != upd::package_status::ok) {
        log->Write(L"update: package refused: %ls", to_wide(upd::PackageStatusText(status)).c_str());
        fs::remove_all(claimed, ec);
        restart_player(dir, *log);
        return 1;
    }
    log->Write(L"update: installing %ls", pkg.version.c_str());

    // 1. Every new file beside its target, each path noted before it is made.
    std::vector<std::string> files;
    std::vector<std::string> made_dirs;
    staged_list staged(claimed + "/" + kStaged);
    const auto note_dir = [&](const std::string& path) { return staged.Note('d', path); };
    bool ok = true;
    for (const auto& m : pkg.members) {
        const size_t slash = m.path.rfind('/');
        const std::string folder = m.directory ? m.path : (slash == std::string::npos ? "" : m.path.substr(0, slash));
        if (!folder.empty() && !make_dirs_noted(dir, folder, made_dirs, note_dir)) {
            log->Write(L"update: cannot make the folder %ls", from_fs_name(dir + folder).c_str());
            ok = false;
            break;
        }
        if (m.directory) continue;
        const std::string target = dir + m.path;
        if (!staged.Note('f', target + kNewSuffix)) {
            log->Write(L"update: cannot note %ls in %ls", from_fs_name(target + kNewSuffix).c_str(),
                       from_fs_name(claimed).c_str());
            ok = false;
            break;
        }
        if (!write_member(pkg, m, target + kNewSuffix)) {
            log->Write(L"update: cannot write %ls", from_fs_name(target + kNewSuffix).c_str());
            ::unlink((target + kNewSuffix).c_str());
            ok = false;
            break;
        }
        files.push_back(target);
    }
    // 2. Old files aside, new ones into place, after a journal of what is
    // about to change, so that an install cut short is undone at the next start.
    struct swapped {
        std::string target;
        bool had_old;
    };
    std::vector<swapped> plan;
    std::string journal;
    for (const auto& t : files) {
        const auto old_id = id_of(t);
        plan.push_back({t, old_id.has_value()});
        journal += old_id ? "1 " : "0 ";
        journal += id_text(old_id);
        journal += ' ';
        journal += id_text(id_of(t + kNewSuffix));
        journal += ' ';
        journal += t;
        journal += '\n';
    }
    // Whole or absent: made beside and renamed into place.
    const std::string journal_path = claimed + "/" + kJournal;
    if (ok && (!write_synced(journal_path + ".tmp", journal, 0600) ||
               ::rename((journal_path + ".tmp").c_str(), journal_path.c_str()) != 0))
        ok = false;
    if (ok) sync_dir(claimed);
    std::vector<swapped> done;
    // Puts the old files back and removes what the install added; the paths
    // that could not be given back, so the log says what is on disk.
    auto roll_back = [&] {
        std::vector<std::string> left;
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            if (it->had_old ? ::rename((it->target + kOldSuffix).c_str(), it->target.c_str()) != 0
                            : ::unlink(it->target.c_str()) != 0 && errno != ENOENT)
                left.push_back(it->target);
        }
        for (const auto& f : files)
            if (::unlink((f + kNewSuffix).c_str()) != 0 && errno != ENOENT) left.push_back(f + kNewSuffix);
        for (auto it = made_dirs.rbegin(); it != made_dirs.rend(); ++it)
            if (::rmdir(it->c_str()) != 0 && errno != ENOENT) left.push_back(*it);
        sync_dir(dir);
        return left;
    };
    auto report_roll_back = [&](const std::wstring& what) {
        const auto left = roll_back();
        if (left.empty()) {
            log->Write(L"update: %ls; the old files are back", what.c_str());
            return;
        }
        log->Write(L"update: %ls; %zu paths could not be put back as they were:", what.c_str(), left.size());
        for (const auto& p : left) log->Write(L"update:   %ls", from_fs_name(p).c_str());
    };
    for (size_t i = 0; ok && i < plan.size(); ++i) {
        const std::string& t = plan[i].target;
        if (plan[i].had_old && ::rename(t.c_str(), (t + kOldSuffix).c_str()) != 0) {
            ok = false;
            break;
        }
        if (::rename((t + kNewSuffix).c_str(), t.c_str()) != 0) {
            // Its old file counts as swapped, so the roll-back puts it back.
            if (plan[i].had_old) done.push_back({t, true});
            ok = false;
            break;
        }
        done.push_back(plan[i]);
    }
    sync_dir(dir);
    if (!ok) {
        report_roll_back(L"install of " + pkg.version + L" failed");
        fs::remove_all(claimed, ec);
        restart_player(dir, *log);
        return 1;
    }
    // 3. The new player must start; else the old files come back.
    const std::string player = dir + kPlayerProgram;
    const pid_t pid = start_program(player);
    if (pid < 0 || !player_started(pid, start_limit())) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        report_roll_back(L"the player of " + pkg.version + L" did not start");
        fs::remove_all(claimed, ec);
        restart_player(dir, *log);
        return 1;
    }
    // Committed: from here on nothing is undone.
    const std::string finished = claimed + kDoneSuffix;
    if (::rename(claimed.c_str(), finished.c_str()) != 0) {
        // Undone at the next start would be wrong: the journal goes.
        ::unlink((claimed + "/" + kStaged).c_str());
        ::unlink(journal_path.c_str());
        sync_dir(claimed);
    }
    sync_dir(dir);
    for (const auto& s : done)
        if (s.had_old) ::unlink((s.target + kOldSuffix).c_str());
    CIniFile ini(upd::SystemIniPath(from_fs_name(dir)));
    if (!ini.WriteString(system_ini::kSystem, system_ini::kVersion, pkg.version))
        log->Write(L"update: [system] ver not written");
    fs::remove_all(finished, ec);
    fs::remove_all(claimed, ec);
    log->Write(L"update: %ls installed and started", pkg.version.c_str());
    return 0;
}

}  // namespace kavo::updater
