#include "console.h"

#include <atomic>
#include <fcntl.h>
#include <initializer_list>
#include <io.h>
#include <windows.h>

namespace platform {
namespace {

std::atomic<void (*)(int)> gOnStop{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    void (*onStop)(int) = gOnStop.load();
    if (onStop == nullptr) return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
        onStop(kInterruptSignal);
        return TRUE;
    case CTRL_BREAK_EVENT:
        onStop(kTerminateSignal);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process when this handler returns (or 5 s after the event): the
        // wait gives the program's own ending its time; its exit ends this thread too.
        onStop(kTerminateSignal);
        Sleep(4000);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void StopOn(void (*onStop)(int signal)) {
    gOnStop.store(onStop);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void UseUtf8Console() {
    SetConsoleOutputCP(CP_UTF8);
    // The progress line's "\r\x1b[K" clears the line in the console as in a POSIX terminal.
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE console = GetStdHandle(which);
        DWORD mode = 0;
        if (GetConsoleMode(console, &mode))
            SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool IsTerminal(std::FILE *stream) { return _isatty(_fileno(stream)) != 0; }

unsigned ProcessId() { return static_cast<unsigned>(GetCurrentProcessId()); }

} // namespace platform
