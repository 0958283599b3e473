#pragma once
// Temporary files of the desktop player.
#include <string>

// A new, empty file that nobody else can have named or replaced: it is
// created exclusively (O_EXCL) inside a directory of its own, made for this
// call with mode 0700 under $TMPDIR (or /tmp when that is unset or not a
// directory). The name is therefore never a guessable path in the shared
// temporary folder, and whatever the caller writes next to or over the file
// stays private to this user. Returns the file's path, or empty text when
// the directory or the file could not be made. The caller removes the file
// and its directory (RemoveTempFile) when done with them.
std::wstring MakeTempFileName();

// Removes a file made by MakeTempFileName and its private directory, when
// the directory then holds nothing else. Other paths are left alone.
void RemoveTempFile(const std::wstring& path);
