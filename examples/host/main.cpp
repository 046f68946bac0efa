// vartap-host: an example host that serves a table of one entry of each kind, over UDP or over a
// byte link (a serial line or a pseudo-terminal). Copy it and put your own variables in the table.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "console.h"
#include "increment_a.h"
#include "links.h"
#include "signal.h"
#include "socket_platform.h"
#include "vartap/engine.h"

namespace {

// The exposed variables. The engine reads and writes them while it answers a request, on this
// program's one thread.
uint8_t flag = 1;
int8_t level = -3;
int16_t offset = 1200;
int32_t count = 42;
int32_t total = 100000; // a VarLong is 32-bit on every target
char label[16] = "hello";
int32_t version = 3; // read-only: a peer can read it, and a Write of it gets E "Read-only entry"
float gain = 0.5f;   // a float: Read gives its shortest text, a Write is rounded to the nearest
uint8_t mode = 2;    // unsigned 8-bit: a Write of 300 or -1 gets E "Out of range", nothing stored
int64_t position = -5000000000; // 64-bit

const auto startTime = std::chrono::steady_clock::now();

// A VarTextFunction: the text must stay valid until the reply is built, hence the static buffer.
const char *Uptime() {
    static char text[24];
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - startTime)
                             .count();
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
    return text;
}

// The metaCode is free for the host: here 0 means read-only for a user interface, 1 writable,
// 2 an action. VarReadOnly makes the engine itself refuse every Write of a row, whoever sends it.
// A peer learns each row's type and access with the describe request, which the engine answers.
const VariableEntry table[] = {
    {"flag", &flag, VarBool, 1, 0},
    {"level", &level, VarInt8, 1, 0},
    {"offset", &offset, VarInt16, 1, 0},
    {"count", &count, VarInt32, 1, 0},
    {"total", &total, VarLong, 1, 0},
    {"label", label, VarString, 1, sizeof label - 1},
    {"IncrementA", &IncrementA, VarAction, 2, 0},
    {"uptime", &Uptime, VarTextFunction, 0, 0},
    {"version", &version, VarInt32 | VarReadOnly, 0, 0},
    {"gain", &gain, VarFloat, 1, 0},
    {"mode", &mode, VarUInt8, 1, 0},
    {"position", &position, VarInt64, 1, 0},
    {nullptr, nullptr, 0, 0, 0},
};

// A number as a user types it: decimal digits only, so `10000x`, `0x10`, ` 5` and `-1` are refused
// instead of read as something else; leading zeros go, so that `010` is ten and not octal eight.
const CLI::Validator kDecimal(
    [](std::string &text) -> std::string {
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return "needs a decimal number, not '" + text + "'";
        text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
        return {};
    },
    "");

const CLI::Validator kStandardBaud(
    [](std::string &text) -> std::string {
        // kDecimal ran first: digits only, so a short text always converts.
        if (text.size() <= 9 && host::IsStandardBaud(static_cast<unsigned>(std::stoul(text))))
            return {};
        return "needs a standard rate from 1200 to 921600 (1200, 2400, ..., 115200, 230400, "
               "460800, 921600), not " +
               text;
    },
    "");

const CLI::Validator kIpv4(
    [](std::string &text) -> std::string {
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) == 1) return {};
        return "needs an IPv4 address such as 127.0.0.1 or 0.0.0.0, not '" + text + "'";
    },
    "");

const CLI::Validator kNotEmpty(
    [](std::string &text) -> std::string {
        return text.empty() ? "needs a device path such as /dev/ttyUSB0" : std::string{};
    },
    "");

int Run(int argc, char **argv) {
    CLI::App app{"vartap-host: an example host serving a table of one entry of each kind over UDP "
                 "(the default), a serial line (--serial) or a new pseudo-terminal (--pty).",
                 "vartap-host"};
    app.footer("It runs until SIGINT or SIGTERM, then prints how many replies it sent and how many "
               "it dropped.\nExit status: 0 after a signal, 1 when the link fails, 2 on a usage "
               "error.");
    std::string bindAddress = "127.0.0.1";
    unsigned port = 10000;
    std::string serial;
    unsigned baud = 115200;
    auto *bindOption =
        app.add_option("--bind", bindAddress, "UDP: the local IPv4 address to serve on")
            ->type_name("ADDR")
            ->check(kIpv4)
            ->capture_default_str();
    auto *portOption =
        app.add_option("--port", port, "UDP: the port to serve on (0 picks a free one)")
            ->type_name("N")
            ->transform(kDecimal)
            ->check(CLI::Range(0U, 65535U).description(""))
            ->capture_default_str();
    auto *serialOption =
        app.add_option("--serial", serial, "serve this serial device instead of UDP")
            ->type_name("DEVICE")
            ->check(kNotEmpty);
    app.add_option("--baud", baud, "the serial line's rate: 1200 to 921600, a standard rate")
        ->type_name("N")
        ->transform(kDecimal)
        ->check(kStandardBaud)
        ->needs(serialOption)
        ->capture_default_str();
    auto *ptyFlag = app.add_flag("--pty", "serve a new pseudo-terminal instead of UDP; its path is "
                                          "printed");
    auto *recorderFlag = app.add_flag(
        "--recorder", "also serve tick and wave, a known signal sampled at 10 kHz into a recorder, "
                      "and the recorder's rec.* rows (for vartap capture)");
    serialOption->excludes(ptyFlag);
    for (CLI::Option *udpOnly : {bindOption, portOption}) {
        udpOnly->excludes(serialOption);
        udpOnly->excludes(ptyFlag);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &help) {
        app.exit(help);
        std::cout.flush();
        return std::cout ? 0 : 1; // a help that could not be written is no success

    } catch (const CLI::ParseError &error) {
        std::fprintf(stderr, "vartap-host: %s (see --help)\n", error.what());
        return 2;
    }

    if (!host::StopOnSignals()) {
        std::printf("vartap-host: cannot set up the stop on signals: %s\n", std::strerror(errno));
        return 1;
    }
    std::optional<host::SampledSignal> signal;
    if (*recorderFlag) signal.emplace(table);
    const VariableEntry *served = signal ? signal->Table() : table;
    if (*ptyFlag) return host::ServePty(served);
    if (*serialOption) return host::ServeSerial(served, serial, baud);
    return host::ServeUdp(served, bindAddress, static_cast<uint16_t>(port));
}

} // namespace

int main(int argc, char **argv) {
    platform::UseUtf8Console();
    try {
        return Run(argc, argv);
    } catch (const std::exception &error) { // only building the command line can throw
        std::fprintf(stderr, "vartap-host: %s\n", error.what());
        return 1;
    }
}
