// The links vartap-host serves its table on: UDP, a serial line and a pseudo-terminal. Each Serve
// function runs until SIGINT or SIGTERM (then prints what it did and returns 0) or until the
// link fails (then prints one line and returns 1). POSIX only.
#ifndef VARTAP_HOST_LINKS_H
#define VARTAP_HOST_LINKS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "vartap/engine.h"

namespace host {

// Replies waiting for a byte link are held up to this many bytes; past it, a new reply is dropped
// (and counted), so a peer that writes and never reads costs the host nothing but those replies.
constexpr size_t kMaxQueuedBytes = 4096;

// The rates a serial line is opened at: 1200 to 921600.
bool IsStandardBaud(unsigned baud);

// Makes SIGINT and SIGTERM end the Serve functions at once, whatever they are waiting for. Call
// once, before serving; false (errno set) when its pipe cannot be made.
bool StopOnSignals();

int ServeUdp(const VariableEntry *table, const std::string &bindAddress, uint16_t port);
int ServeSerial(const VariableEntry *table, const std::string &device, unsigned baud);
int ServePty(const VariableEntry *table);

} // namespace host

#endif
