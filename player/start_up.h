#pragma once
// Start-up of the desktop player: its folders, its command line and the
// rule that one player runs at a time (a second start hands its address to
// the running one through the shared block `instance_share` and ends).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ipc/named_object.h"
#include "platform/ui/window.h"

namespace morvid {

// The program's folder, ending in '/'.
std::wstring AppDir();
// AppDir() + "skin/default/".
std::wstring SkinDir();

inline constexpr UINT kFrameMessage = 2028;  // codes below, posted to the main window
inline constexpr WPARAM kCodeHide = 8;
inline constexpr WPARAM kCodeShow = 9;
inline constexpr WPARAM kCodeForwarded = 10;
inline constexpr WPARAM kCodeReloadList = 11;
inline constexpr WPARAM kCodeExplorer = 12;
inline constexpr WPARAM kCodeUpdate = 13;

inline constexpr const char* kInstanceEventName = "{22B0DD16-7DCE-448c-A19D-95EA420907FB}";
inline constexpr const char* kInstanceShareName = "Global\\{BB1A2011-2CD4-4ee8-8E19-A69E27B566AA}";
inline constexpr size_t kInstanceShareSize = 4112;
inline constexpr size_t kShareWindowOffset = 2048;
inline constexpr size_t kSharePidOffset = 2052;
inline constexpr size_t kMaxForwardedChars = 1000;
// Addresses of this length or shorter are not forwarded: the running
// player is only shown.
inline constexpr size_t kMinForwardedChars = 21;

// What the command line asks for. The argument vector is taken as given:
// one argument is one token. Only a vector of exactly one argument is
// acted on; the switches compare without case and "-url:" keeps the
// address's own text (spaces and capitals of a path or a name stay).
struct command_line {
    enum class action { none, install, uninstall, url };
    action what = action::none;
    std::wstring address;  // for action::url
    bool hide = false;     // the one argument is "-hide" exactly (case counts)
};
command_line ParseCommandLine(const std::vector<std::wstring>& args);

// The address text in the block (UTF-16LE, up to its first zero character).
std::wstring ReadShareAddress(const void* block);
// Writes at most kMaxForwardedChars characters of `address` at offset 0,
// zero-filling the rest of those characters.
void WriteShareAddress(void* block, const std::wstring& address);

// The first instance's hold on the single-instance event and the shared block.
class single_instance {
public:
    enum class result {
        first,         // `*self` holds the event and the zeroed block until it is destroyed
        another_runs,  // the address, when long enough, was forwarded to it and it was
                       // shown (or its block could not be opened): the caller ends
        cannot_hold,   // nobody holds the event and this process cannot make it (or
                       // its block): no player can run until that is mended
    };
    [[nodiscard]] static result Check(const std::wstring& address, std::unique_ptr<single_instance>* self);
    // Check() != first.
    [[nodiscard]] static bool CheckSingleInstance(const std::wstring& address, std::unique_ptr<single_instance>* self);
    // After cannot_hold: why, and what to do, for the user.
    static std::string WhyCannotHold();

    // Stores the main window's handle and this process's id in the block.
    void Publish(HWND window);
    // The first instance's own "-url:" address goes through the same road
    // as a forwarded one: written to the block, then code 10 posted.
    void ForwardToSelf(HWND window, const std::wstring& address);
    void* Block() const { return share_->data(); }

private:
    std::unique_ptr<kavo::platform::named_event> event_;
    std::unique_ptr<kavo::platform::shared_mapping> share_;
};

}  // namespace morvid
