/*
 * Passes SIGINT and SIGTERM straight to the caller's function, and answers the terminal and
 * process queries from POSIX calls.
 */
#include "console.h"

#include <csignal>
#include <unistd.h>

namespace platform {

void StopOn(void (*onStop)(int signal)) {
    struct sigaction action {};
    action.sa_handler = onStop; // no SA_RESTART: a wait ends at once
    // Empty mask: one stop signal can interrupt the other's handler.
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void UseUtf8Console() {}

bool IsTerminal(std::FILE *stream) { return isatty(fileno(stream)) == 1; }

unsigned ProcessId() { return static_cast<unsigned>(getpid()); }

} // namespace platform
