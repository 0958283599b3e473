#pragma once
// The start of a pending update: a player that finds the folder
// "morvupdate" in its application directory hands over to the updater.
#include <string>

// Call it at every start (it looks for the folders itself). When
// "<app_dir>morvupdate" holds a package that verifies (signature, and
// newer than the installed version; update_package.h), copies the updater
// "update" to a private temporary file and starts it there with the
// argument vector "-overlay <app_dir>", and returns true: the player then
// ends without starting. A folder whose package does not verify is removed
// and the result is false, as it is without an updater: the player starts
// normally. An install that was cut short ("morvupdate.applying" left
// behind) is handed to the updater the same way, which undoes it first.
// A player the updater started (KAVO_UPDATER_STARTED in its environment,
// update_config.h) never hands over: false, and the variable is cleared.
// `app_dir` ends with '/'.
bool RunPendingUpdate(const std::wstring& app_dir);
