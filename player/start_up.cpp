/*
 * Finds the program's folders, reads a one-token command line and keeps one player running at a
 * time. Check makes the named event and the shared block in the first process; a later process
 * opens the block instead, reads the first one's window handle at kShareWindowOffset, writes its
 * address at the block's start and posts kCodeForwarded. The first process has to call Publish
 * with its main window before any later start can reach that window. Addresses travel as
 * little-endian UTF-16 in kMaxForwardedChars characters.
 */
#include "player/start_up.h"

#include <unistd.h>

#include <cstring>
#include <cwctype>

#include "foundation/file.h"
#include "foundation/text.h"
#include "platform/codepage/codepage.h"

namespace morvid {

std::wstring AppDir() { return path_dir(get_module_path()); }

std::wstring SkinDir() { return AppDir() + L"skin/default/"; }

namespace {

// The lengths are compared first, so "-installx" never matches "-install".
bool equals_no_case(const std::wstring& a, const wchar_t* b) {
    const size_t n = std::wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

}  // namespace

command_line ParseCommandLine(const std::vector<std::wstring>& args) {
    command_line out;
    // With no argument or more than one, the action stays none and hide stays false.
    if (args.size() != 1) return out;
    const std::wstring& token = args[0];
    // Case counts here, so "-HIDE" leaves hide false and, matching no switch, gives action none.
    out.hide = token == L"-hide";
    if (equals_no_case(token, L"-install"))
        out.what = command_line::action::install;
    else if (equals_no_case(token, L"-uninstall"))
        out.what = command_line::action::uninstall;
    else if (token.size() >= 5 && equals_no_case(token.substr(0, 5), L"-url:")) {
        out.what = command_line::action::url;
        out.address = token.substr(5);
    }
    return out;
}

std::wstring ReadShareAddress(const void* block) {
    const auto* p = static_cast<const uint8_t*>(block);
    std::u16string text;
    // Each character is two bytes with the low byte first; a block with no zero character yields
    // 1000 characters.
    for (size_t i = 0; i < kMaxForwardedChars; ++i) {
        const char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        if (c == 0) break;
        text += c;
    }
    // A file name that is not valid UTF-8 keeps its bytes across (see name_decode).
    return kavo::platform::name_from_utf16(text);
}

void WriteShareAddress(void* block, const std::wstring& address) {
    std::u16string text = kavo::platform::name_to_utf16(address);
    // At exactly 1000 units no zero follows, which ReadShareAddress allows by stopping at the same
    // count.
    if (text.size() > kMaxForwardedChars) text.resize(kMaxForwardedChars);
    auto* p = static_cast<uint8_t*>(block);
    std::memset(p, 0, kMaxForwardedChars * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        p[2 * i] = static_cast<uint8_t>(text[i] & 0xff);
        p[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
}

single_instance::result single_instance::Check(const std::wstring& address, std::unique_ptr<single_instance>* self) {
    using kavo::platform::named_event;
    named_event::create_result created{};
    // A null event without a failure is taken to mean that another player holds it.
    auto event = named_event::Create(kInstanceEventName, false, &created);
    // Not made, and nobody holds it: no other player runs, this one cannot
    // be one either (no private folder, say).
    if (created == named_event::create_result::failed) return result::cannot_hold;
    if (event) {
        auto share = kavo::platform::shared_mapping::Create(kInstanceShareName, kInstanceShareSize);
        // The event made just above is released when this returns.
        if (!share) return result::cannot_hold;
        auto me = std::unique_ptr<single_instance>(new single_instance);
        me->event_ = std::move(event);
        me->share_ = std::move(share);
        // With a null `self` the new holder is destroyed here, which drops the event and the
        // block, yet the result is still first.
        if (self) *self = std::move(me);
        return result::first;
    }
    auto share = kavo::platform::shared_mapping::Open(kInstanceShareName, kInstanceShareSize);
    // If the block cannot be opened, nothing is forwarded and the caller still ends.
    if (!share) return result::another_runs;
    uint32_t window = 0;
    std::memcpy(&window, static_cast<const uint8_t*>(share->data()) + kShareWindowOffset, sizeof window);
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
    if (window != 0 && IsWindow(hwnd)) {
        // An address shorter than 21 characters, an empty one included, is not forwarded; the
        // window is only shown.
        if (address.size() >= kMinForwardedChars) {
            WriteShareAddress(share->data(), address);
            PostMessageW(hwnd, kFrameMessage, kCodeForwarded, 0);
        }
        ShowWindow(hwnd, SW_SHOWNORMAL);
        SetForegroundWindow(hwnd);
    }
    return result::another_runs;
}

bool single_instance::CheckSingleInstance(const std::wstring& address, std::unique_ptr<single_instance>* self) {
    return Check(address, self) != result::first;
}

std::string single_instance::WhyCannotHold() {
    // A known folder problem returns its own advice; otherwise a general message names the folder.
    const kavo::platform::object_folder_status folder = kavo::platform::ObjectFolderStatus();
    if (folder.problem != kavo::platform::object_folder_problem::none)
        return kavo::platform::ObjectFolderAdvice(folder);
    return "the single-instance objects cannot be made in " + folder.path +
           " (is the disk full, or are its files not this user's?); remove that folder and start it again";
}

void single_instance::Publish(HWND window) {
    auto* p = static_cast<uint8_t*>(share_->data());
    // The handle is cut to 32 bits, the same width Check reads back.
    const uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    std::memcpy(p + kShareWindowOffset, &handle, sizeof handle);
    std::memcpy(p + kSharePidOffset, &pid, sizeof pid);
}

void single_instance::ForwardToSelf(HWND window, const std::wstring& address) {
    if (address.empty()) return;
    WriteShareAddress(share_->data(), address);
    PostMessageW(window, kFrameMessage, kCodeForwarded, 0);
}

}  // namespace morvid
