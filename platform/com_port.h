// Windows COM ports, for the Windows links of the client library and of vartap-host (POSIX
// systems use termios in their own link files).
#ifndef VARTAP_COM_PORT_H
#define VARTAP_COM_PORT_H

#include <windows.h>

#include <string>

namespace platform {

// The standard rates a port is opened at: 1200 to 921600.
bool IsStandardComRate(unsigned baud);

// Opens `name` (`COM3`, or a path already in the `\\.\COM10` form, which every port number
// takes) for reading and writing, alone, in 8N1 raw mode at `baud`: no parity, no flow control,
// no character translation. Reads wait at most `readWaitMs` for a first byte and return what has
// come; writes give up after `writeLimitMs`. Returns INVALID_HANDLE_VALUE with `error` set to one
// line saying what failed.
HANDLE OpenComPort(const std::string &name, unsigned baud, DWORD readWaitMs, DWORD writeLimitMs,
                   std::string *error);

// Sets how long a read of `port` waits for a first byte (0: it returns at once), keeping the write
// limit. False when the port refuses.
bool SetComReadWait(HANDLE port, DWORD readWaitMs, DWORD writeLimitMs);

// GetLastError's message for `code`, on one line.
std::string SystemMessage(DWORD code);

} // namespace platform

#endif
