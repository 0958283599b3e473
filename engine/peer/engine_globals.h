#pragma once
// Engine-wide values of the library, one each per process: the engine log,
// the context and the NAT record.
#include <cstdarg>
#include <memory>
#include <string>

class context_thread;
class incoming_target;
class mini_log;

// Folder of the running program, ending in '/'.
std::wstring program_dir();

// Replaces the engine log with a fresh, empty one at "<program dir>/log/brannock.log".
void engine_log_restart();
// Deletes it; later writes go nowhere.
void engine_log_close();
// Writes one line when the engine log exists.
void engine_log_write(const wchar_t* format, ...);

// The context the exports use, held for the duration of a call: a context
// torn down meanwhile is freed only when the last holder lets go.
std::shared_ptr<context_thread> current_context();
// The same context as the NAT bridge hands accepted connections to.
std::shared_ptr<incoming_target> current_incoming();
// `incoming` is `context` itself (null with it): the bridge sees only that
// side of it.
void set_current_context(std::shared_ptr<context_thread> context, std::shared_ptr<incoming_target> incoming);
