// The one place where the programs meet the operating system's console and process: how a user's
// stop request arrives (POSIX signals, or the Windows console's Ctrl-C and close), how text
// reaches the console, and which process this is. Each function has one implementation per
// system: console_posix.cpp and console_win32.cpp.
#ifndef VARTAP_CONSOLE_H
#define VARTAP_CONSOLE_H

#include <cstdio>

namespace platform {

// The numbers a stop is reported with, as POSIX numbers its signals; a program ended by one exits
// with 128 plus it.
constexpr int kInterruptSignal = 2;  // SIGINT, Ctrl-C
constexpr int kTerminateSignal = 15; // SIGTERM; on Windows also Ctrl-Break and closing the console

// Calls `onStop(kInterruptSignal)` on Ctrl-C and `onStop(kTerminateSignal)` on SIGTERM (POSIX) or
// on Ctrl-Break and closing, logging off or shutting down (Windows). `onStop` runs in a signal
// handler (POSIX) or on a thread of its own (Windows): it may only set lock-free atomics and
// volatile sig_atomic_t flags. A wait in progress ends at once (no SA_RESTART). On Windows, after a
// close it gives the program up to 4 seconds to finish writing before the system ends it.
void StopOn(void (*onStop)(int signal));

// Makes the console show what the programs print as a POSIX terminal would: on Windows the UTF-8
// output code page, terminal escapes (ENABLE_VIRTUAL_TERMINAL_PROCESSING), and standard output and
// error in binary mode, so a line ends with "\n" alone. Nothing elsewhere.
void UseUtf8Console();

// Whether `stream` is a terminal (a console on Windows).
bool IsTerminal(std::FILE *stream);

// This process's id.
unsigned ProcessId();

} // namespace platform

#endif
