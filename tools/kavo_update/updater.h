#pragma once
// The updater stand-in, installed beside the player as the program
// "update". The player starts a private copy of it (update_run.h,
// pending_update.h) with one of two command lines:
//
//   update -down DIR VERSION -hide|-show
//       Fetches the package of VERSION and its signature from the update
//       server of DIR (update_config.h) and, when they verify and VERSION is
//       newer than [system] ver, leaves them in DIR/morvupdate (made beside
//       and renamed into place, so the folder is whole or absent). "-show"
//       shows the progress in a small window and starts the player when the
//       download is done, since the player quit for it; "-hide" is silent.
//       With "-show", a download that gives up (no package on the server,
//       a package refused, no room for it) says so in the window, in the
//       player's language ([system] language, section "update_form" of
//       DIR/language/morvid/), and the installed player is started again
//       all the same; nothing was installed, so its next check may offer
//       the update again.
//
//   update -overlay DIR
//       Installs DIR/morvupdate: claims it (renamed to
//       DIR/morvupdate.applying, so no later start sees it again), checks it
//       once more, writes every file beside its target ("NAME.kavo-new"),
//       then renames each old file to "NAME.kavo-old" and the new one into
//       place, and starts the player DIR/morvid. The new player counts as
//       started when its single-instance object appears while it runs,
//       within KAVO_UPDATE_START_MS milliseconds (default 20000). Then the
//       old files are removed and [system] ver becomes the package's
//       version; otherwise the new player is ended, every old file is put
//       back, and the old player is started. A refused package changes
//       nothing and the old player is started. While another player runs,
//       nothing is installed and the folder waits for the next start.
//       An install cut short (the updater killed while files were being
//       swapped) is undone by the next "-overlay" from its journal, as far
//       as the disk shows: the log says "undone" only when every path holds
//       what it held before, and names each one that does not. One cut
//       short before any file was swapped has the new files and folders it
//       had made removed (each is noted before it is made), and its
//       package is installed again.
//
// Every step is logged to DIR/log/update.log. Exit status 0 when the
// download or the install was done, 1 when not, 2 for a wrong command line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ui/window.h"

namespace DuiLib {
class CPaintManagerUI;
}

namespace kavo::updater {

// The single-instance object of the player (its presence means a player runs).
inline constexpr const char* kPlayerInstanceObject = "{22B0DD16-7DCE-448c-A19D-95EA420907FB}";
inline constexpr const char* kPlayerProgram = "morvid";

[[nodiscard]] int Download(const std::string& dir, const std::wstring& version, bool show);
[[nodiscard]] int Overlay(const std::string& dir);

// Bytes of a download so far, written by the downloading thread.
struct progress_state {
    std::atomic<int64_t> have{0};
    std::atomic<int64_t> total{0};
};

// What the progress window says.
struct window_texts {
    std::wstring title = L"Sarvello";
    std::wstring downloading;  // above the bar
    std::wstring ok;           // the button under a message
};

// How long a message stays up when nobody dismisses it.
inline constexpr std::chrono::milliseconds kMessageLimit{30000};

// Runs `work` on a thread of its own while a small window of the UI library
// shows `progress`; closing the window clears `running` (work is expected
// to end then). When work ends, the window closes; but when work left a
// message in its argument, the window shows it with an OK button until it
// is dismissed (OK, Enter, Esc, closed) or for kMessageLimit. Returns
// work's result.
int RunWithProgressWindow(const window_texts& texts, progress_state& progress, std::atomic<bool>& running,
                          const std::function<int(std::wstring* message)>& work);

// Called on the window's thread once the window shows a message, with its
// paint manager (the message is the control "message", its button
// "okbtn"): tests read and answer it. Null: none.
void SetMessageHook(std::function<void(HWND, DuiLib::CPaintManagerUI&)> hook);

}  // namespace kavo::updater
