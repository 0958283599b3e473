#pragma once
// A filled-in request for the shell's open-file dialog, for tests that
// only need it to come up (and answer through a dialog hook).
#include "platform/ui/shell/shell.h"

namespace kavo_test {

struct open_file_request {
    explicit open_file_request(HWND owner, const wchar_t* title = nullptr) {
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = owner;
        ofn.lpstrFile = file;
        ofn.nMaxFile = 260;
        ofn.lpstrTitle = title;
    }
    open_file_request(const open_file_request&) = delete;
    open_file_request& operator=(const open_file_request&) = delete;
    OPENFILENAMEW ofn{};
    wchar_t file[260] = {};
};

}  // namespace kavo_test
