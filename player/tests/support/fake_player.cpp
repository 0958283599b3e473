/*
 * Registers a factory under the player control's class id. Each control it builds reports the
 * host's calls into one process-wide fake_player_log. Opened addresses, modes, the host window and
 * stops are recorded there, and IsPlaying answers from it. With with_window, the control also gets
 * a key hook, so it makes a window of its own that logs each key it receives.
 */
#include "support/fake_player.h"

#include "platform/ui/duilib/UIActiveX.h"
#include "support/scripted_server.h"

namespace morvid_test {

fake_player_log& player_log() {
    // A function-local static, so every control built shares this one log.
    static fake_player_log log;
    return log;
}

void RegisterFakePlayer(bool with_window) {
    DuiLib::RegisterControlClass(CLSID_WebPlayerWnd, [with_window] {
        fake_player_hooks hooks;
        hooks.open = [](const std::wstring& url) { player_log().opened.push_back(url); };
        hooks.mode = [](LONG val) {
            player_log().mode = val;
            ++player_log().set_mode_calls;
        };
        hooks.activate = [](HWND parent) { player_log().host = parent; };
        hooks.playing = [] { return player_log().playing; };
        hooks.stop = [] {
            // A stop also clears the playing value, so a later IsPlaying answers 0.
            ++player_log().stops;
            player_log().playing = 0;
        };
        if (with_window)
            hooks.key = [](WPARAM vk) {
                player_log().keys.push_back(vk);
                // Every key is logged first. True, meaning the player took the key, is returned
                // only for Space, Enter, Page Up, Page Down and the four arrows.
                return vk == VK_SPACE || vk == VK_RETURN || vk == VK_PRIOR || vk == VK_NEXT ||
                       (vk >= VK_LEFT && vk <= VK_DOWN);
            };
        auto* p = new fake_player(std::move(hooks));
        // The reference count starts at zero, so this reference is the one the caller owns.
        p->AddRef();
        return static_cast<IUnknown*>(static_cast<IWebPlayerWnd*>(p));
    });
}

}  // namespace morvid_test
