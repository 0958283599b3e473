/*
 * Decides at start-up whether to hand over to the updater. It never hands over when the updater's
 * environment variable is set. A package folder that verifies, or a leftover ".applying" folder,
 * leads to copying the updater to a temporary file, making it owner-executable and spawning it
 * with "-overlay" and the directory. A failure after the temporary file name is made removes the
 * copy and returns false.
 */
#include "player/update/pending_update.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "player/temp_file.h"
#include "player/update/update_config.h"
#include "player/update/update_package.h"
#include "ui_toolkit/ini_file.h"

bool RunPendingUpdate(const std::wstring& app_dir) {
    namespace upd = kavo::update;
    const std::string dir = kavo::platform::fs_name(app_dir);
    const std::string folder = dir + std::string(upd::kPendingFolder);
    // Started by the updater: whatever is still pending waits for a later start.
    const std::string started_by_updater(upd::kStartedByUpdaterVariable);
    if (std::getenv(started_by_updater.c_str())) {
        ::unsetenv(started_by_updater.c_str());
        return false;
    }
    std::error_code ec;
    // A leftover ".applying" folder skips verification; the updater is started to deal with it.
    const bool cut_short = std::filesystem::is_directory(folder + ".applying", ec);
    if (!std::filesystem::is_directory(folder, ec) && !cut_short) return false;
    upd::package pkg;
    if (!cut_short &&
        upd::CheckPackageFolder(dir, folder, upd::InstalledVersion(app_dir), L"", &pkg) != upd::package_status::ok) {
        // Nothing in it may ever be installed: drop it so every later start is a normal one.
        std::filesystem::remove_all(folder, ec);
        return false;
    }
    const std::string updater = dir + std::string(upd::kUpdaterName);
    struct stat st {};
    if (::stat(updater.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const std::wstring temp = MakeTempFileName();
    if (temp.empty()) return false;
    const std::string copy = kavo::platform::fs_name(temp);
    std::filesystem::copy_file(updater, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || ::chmod(copy.c_str(), 0700) != 0 || ::stat(copy.c_str(), &st) != 0) {
        RemoveTempFile(temp);
        return false;
    }
    // After a successful spawn the copy is left in place, because the new process runs from it.
    if (kavo::platform::spawn_process(copy, {"-overlay", dir}) <= 0) {
        RemoveTempFile(temp);
        return false;
    }
    return true;
}
