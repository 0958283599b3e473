#pragma once
// The start of a pending update: a player that finds the folder
// "morvupdate" in its application directory hands over to the updater.
#include <string>

// When "<app_dir>morvupdate" holds a package that verifies (signature, and
// newer than the installed version; update_package.h), copies the updater
// "update" to a private temporary file and starts it there with the
// argument vector "-overlay <app_dir>", and returns true: the player then
// ends without starting. A folder whose package does not verify is removed
// and the result is false, as it is without an updater: the player starts
// normally. `app_dir` ends with '/'.
bool RunPendingUpdate(const std::wstring& app_dir);
