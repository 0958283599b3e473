/*
 * Runs the updater for a version the check announced. It reads the update style from the system
 * ini, refuses a version that CheckVersion does not return unchanged, and asks first under style
 * 2. It then copies the install's updater to a private temporary file and spawns it with the
 * install's folder put first in LD_LIBRARY_PATH. Each failing step returns its own
 * update_run_result and removes the temporary file once one exists. Message boxes and the quit go
 * only through update_host's two calls.
 */
#include "player/update/update_run.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/fs/fs.h"
#include "platform/process/process.h"
#include "platform/ui/shell/shell.h"
#include "player/temp_file.h"
#include "player/update/update_config.h"
#include "ui_toolkit/ini_file.h"

const wchar_t kUpdateAskText[] =
    L"Sarvello检测到有新的版本可以更新，是否现在更新？\r\n在播放器设置中的常规选项中可以关闭自动检测新版本的功能。";
const wchar_t kUpdateCaption[] = L"Sarvello更新提示";
const wchar_t kUpdaterMissingText[] = L"更新程序不存在，更新失败！";

int window_update_host::UpdateMessageBox(const std::wstring& text, const std::wstring& caption, UINT type) {
    return MessageBoxW(owner_, text.c_str(), caption.c_str(), type);
}

namespace {

// A missing language, or an empty translation, gives the built-in fallback text.
std::wstring text_of(CLanguage* lang, const wchar_t* name, const wchar_t* fallback) {
    std::wstring text = lang ? lang->GetText(kUpdateSection, name) : std::wstring();
    return text.empty() ? fallback : text;
}

// Copies the updater over the empty temporary file, executable by us only.
bool copy_updater(const std::string& from, const std::string& to) {
    // overwrite_existing lets the copy replace the file the temporary name already holds; the
    // error_code form turns a failed copy into false instead of an exception.
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    return ::chmod(to.c_str(), 0700) == 0;
}

}  // namespace

update_run_result RunUpdate(update_host& host, const std::wstring& app_dir, const std::wstring& version, mini_log* log,
                            CLanguage* lang) {
    CSystemIniFile ini(kavo::update::SystemIniPath(app_dir));
    const int style = ini.GetUpdateStyle();
    if (style == 3) return update_run_result::declined;
    const std::wstring checked = kavo::update::CheckVersion(version);
    // Only text that CheckVersion returns unchanged passes; an empty result or one that differs
    // (say, trimmed of white space) stops here, before anything is asked or written.
    if (checked.empty() || checked != version) {
        if (log) log->Write(L"update refused: not a version text<<");
        return update_run_result::bad_version;
    }
    const std::wstring caption = text_of(lang, L"caption", kUpdateCaption);
    if (style == 2 &&
        host.UpdateMessageBox(text_of(lang, L"ask", kUpdateAskText), caption, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return update_run_result::declined;

    const std::string updater = kavo::platform::fs_name(app_dir) + std::string(kavo::update::kUpdaterName);
    struct stat st {};
    // stat follows links, so the updater may be a regular file or a link to one; anything else
    // counts as missing.
    if (::stat(updater.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (style == 2)
            host.UpdateMessageBox(text_of(lang, L"missing", kUpdaterMissingText), caption, MB_OK | MB_ICONEXCLAMATION);
        return update_run_result::updater_missing;
    }
    const std::wstring temp = MakeTempFileName();
    const std::string copy = kavo::platform::fs_name(temp);
    if (temp.empty() || !copy_updater(updater, copy) || ::stat(copy.c_str(), &st) != 0) {
        if (log) log->Write(L"update file not exists<<");
        if (!temp.empty()) RemoveTempFile(temp);
        return update_run_result::copy_failed;
    }
    // A failure to write new_ver is only logged: the updater still starts.
    if (!ini.SetNewVersion(checked) && log) log->Write(L"update: [system] new_ver not written<<");
    if (log) log->Write(L"begin update...<<");
    // The private copy runs outside the install, where its $ORIGIN finds
    // none of the libraries it links: they are the install's.
    std::string libs = "LD_LIBRARY_PATH=" + kavo::platform::fs_name(app_dir);
    // An existing non-empty LD_LIBRARY_PATH is kept after the install's folder, so the install's
    // libraries are found first.
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old != nullptr && *old != '\0')
        libs += ":" + std::string(old);
    const pid_t pid = kavo::platform::spawn_process(
        copy,
        {"-down", kavo::platform::fs_name(app_dir), kavo::platform::fs_name(checked), style == 1 ? "-hide" : "-show"},
        {libs});
    if (pid <= 0) {
        if (log) log->Write(L"update: the updater did not start<<");
        RemoveTempFile(temp);
        return update_run_result::start_failed;
    }
    if (style == 2) host.QuitPlayer();
    return update_run_result::started;
}
