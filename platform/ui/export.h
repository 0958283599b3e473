#pragma once
// The window layer, the user-interface library and the shell services are
// one shared library, libkavo_ui.so, so that a process has one window table,
// one set of message queues and one X connection per thread however many of
// the system's libraries it loads. The tree compiles with hidden symbols;
// each public header of the library opens an export region after its
// includes and closes it at its end, so the library shows every declaration
// of its public headers (classes with their type information and vtables,
// functions, variables) and nothing of its .cpp files or private headers.
#define KAVO_UI_BEGIN_EXPORTS _Pragma("GCC visibility push(default)")
#define KAVO_UI_END_EXPORTS _Pragma("GCC visibility pop")
