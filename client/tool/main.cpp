// vartap: talks to a device that serves a vartap table, over UDP or a serial line.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vartap/client.h"

namespace {

using vartap::Client;
using vartap::Reply;
using vartap::ReplyKind;

constexpr int kOk = 0, kDeviceError = 1, kUsage = 2, kNoAnswer = 3, kCorrupt = 4;

const char *const kUsageText = R"(NAME
    vartap - read, write and watch the variables a running program exposes

SYNOPSIS
    vartap [--udp HOST[:PORT] | --serial DEVICE [--baud N]] [--timeout MS] [--retries N]
           [--tag TEXT] [--json] COMMAND [ARGS...]

DESCRIPTION
    Sends vartap requests to a device (any program that serves a vartap table) and prints the
    replies. Every reply is checked: its checksum, its tag and that it answers the request.

COMMANDS
    list                   every entry: index, name and code (Get 0, 1, 2, ... to the end)
    get INDEX              the entry at INDEX
    read NAME...           the value of each NAME
    write NAME VALUE       store VALUE (as text) in NAME
    watch NAME... [--interval MS] [--count N]
                           read the NAMEs every MS milliseconds (default 1000), one timestamped
                           line per sample, N samples or until Ctrl-C
    raw FIELD...           send the tag and FIELDs as one request and print the reply, with NUL
                           shown as \0 and line feed as \n
    checksum TEXT          the checksum of TEXT, signed as on the wire (\0, \n, \\ and \xHH
                           in TEXT stand for those bytes)

OPTIONS
    --udp HOST[:PORT]      the device's UDP address (default 127.0.0.1, port 10000)
    --serial DEVICE        a serial line or pseudo-terminal, set to raw 8N1
    --baud N               the serial line's speed (default 115200)
    --timeout MS           how long to wait for each reply (default 1000)
    --retries N            how often to resend when no reply came at all (default 2)
    --tag TEXT             the tag of every request (default: a fresh number each)
    --json                 one JSON object per line instead of text
    --help                 this text

    Retries resend a request only when nothing came back, so a lost reply makes the device
    see the request twice: a Read of a function entry may then run the function twice.

EXIT STATUS
    0  success
    1  the device answered with an error (E, INVALID or CHECKSUM_ERROR)
    2  usage error
    3  no answer, or the transport failed
    4  a malformed or corrupted reply

EXAMPLES
    vartap list
    vartap read count uptime
    vartap --udp 192.0.2.7 write label hello
    vartap --serial /dev/ttyUSB0 --baud 115200 watch count --interval 200
)";

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop = true; }

struct Failure {
    int status;
    std::string message;
};

struct Settings {
    std::string udp = "127.0.0.1";
    std::string serial;
    int baud = 115200;
    int timeoutMs = 1000;
    int retries = 2;
    std::optional<std::string> tag;
    bool json = false;
    int intervalMs = 1000;
    long count = -1;
    std::vector<std::string> words;
};

std::string Visible(const std::string &bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c == 0)
            out += "\\0";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::string Unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == '0')
            out += '\0';
        else if (c == 'n')
            out += '\n';
        else if (c == '\\')
            out += '\\';
        else if (c == 'x' && i + 2 < text.size() &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += '\\';
            out += c;
        }
    }
    return out;
}

std::string Json(const std::string &text) {
    std::string out = "\"";
    char escaped[8];
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

int ParseNumber(const std::string &text, const char *what, long low, long high) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
        throw Failure{kUsage, std::string("vartap: ") + what + " must be a number from " +
                                  std::to_string(low) + " to " + std::to_string(high) + ", not '" +
                                  text + "'"};
    }
    return static_cast<int>(value);
}

Settings ParseArguments(int argc, char **argv) {
    Settings s;
    bool sawUdp = false;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char *name) -> std::string {
            if (i + 1 >= argc)
                throw Failure{kUsage, std::string("vartap: ") + name + " needs a value"};
            return argv[++i];
        };
        if (options && arg == "--")
            options = false;
        else if (options && (arg == "--help" || arg == "-h"))
            throw Failure{kOk, ""};
        else if (options && arg == "--udp")
            sawUdp = true, s.udp = value("--udp");
        else if (options && arg == "--serial")
            s.serial = value("--serial");
        else if (options && arg == "--baud")
            s.baud = ParseNumber(value("--baud"), "--baud", 50, 4000000);
        else if (options && arg == "--timeout")
            s.timeoutMs = ParseNumber(value("--timeout"), "--timeout", 1, 3600000);
        else if (options && arg == "--retries")
            s.retries = ParseNumber(value("--retries"), "--retries", 0, 100);
        else if (options && arg == "--tag")
            s.tag = value("--tag");
        else if (options && arg == "--json")
            s.json = true;
        else if (options && arg == "--interval")
            s.intervalMs = ParseNumber(value("--interval"), "--interval", 1, 86400000);
        else if (options && arg == "--count")
            s.count = ParseNumber(value("--count"), "--count", 1, 2147483647);
        else if (options && arg.size() > 2 && arg.rfind("--", 0) == 0)
            throw Failure{kUsage, "vartap: unknown option " + arg + " (see vartap --help)"};
        else
            s.words.push_back(arg);
    }
    if (sawUdp && !s.serial.empty())
        throw Failure{kUsage, "vartap: use either --udp or --serial, not both"};
    if (s.words.empty()) throw Failure{kUsage, "vartap: no command given (see vartap --help)"};
    return s;
}

std::string Where(const Settings &s) { return s.serial.empty() ? s.udp : s.serial; }

std::unique_ptr<vartap::Transport> Open(const Settings &s) {
    if (!s.serial.empty()) return vartap::OpenSerial(s.serial, s.baud);
    std::string host = s.udp;
    uint16_t port = 10000;
    std::string portText;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) throw Failure{kUsage, "vartap: bad address " + host};
        if (close + 1 < host.size() && host[close + 1] == ':') portText = host.substr(close + 2);
        host = host.substr(1, close - 1);
    } else if (host.find(':') != std::string::npos && host.find(':') == host.rfind(':')) {
        portText = host.substr(host.find(':') + 1);
        host.resize(host.find(':'));
    }
    if (!portText.empty())
        port = static_cast<uint16_t>(ParseNumber(portText, "the port", 1, 65535));
    return vartap::OpenUdp(host, port);
}

class Session {
  public:
    explicit Session(const Settings &s)
        : settings_(s),
          client_(Open(s),
                  vartap::ClientOptions{std::chrono::milliseconds(s.timeoutMs), s.retries, s.tag}) {
    }

    // The reply of a request, or a Failure saying what happened and what to check.
    Reply Check(const std::optional<Reply> &reply, const std::string &what) const {
        if (!reply) {
            throw Failure{kNoAnswer,
                          "vartap: no answer to " + what + " from " + Where(settings_) +
                              " within " + std::to_string(settings_.timeoutMs) + " ms (" +
                              std::to_string(settings_.retries + 1) +
                              " tries): check that the device is running and its address" +
                              (settings_.serial.empty() ? " and port" : " and baud rate")};
        }
        switch (reply->kind) {
        case ReplyKind::Error:
            throw Failure{kDeviceError, "vartap: the device refused " + what + ": " + reply->text};
        case ReplyKind::Invalid:
            throw Failure{kDeviceError,
                          "vartap: the device answered INVALID to " + what +
                              ": check the name (names are case-sensitive, 'vartap list' shows "
                              "them) and that the entry can be read"};
        case ReplyKind::ChecksumError:
            throw Failure{kDeviceError, "vartap: the device saw a bad checksum in " + what +
                                            ": the request was damaged on the way; check the link"};
        case ReplyKind::BadChecksum:
        case ReplyKind::Malformed:
        case ReplyKind::ForeignTag:
            throw Failure{kCorrupt, "vartap: corrupted reply to " + what + ": " + reply->problem +
                                        "; check the link and that the peer is a vartap device"};
        default:
            return *reply;
        }
    }

    Client &client() { return client_; }

  private:
    const Settings &settings_;
    Client client_;
};

std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

void Need(const Settings &s, size_t least, size_t most, const char *usage) {
    const size_t args = s.words.size() - 1;
    if (args < least || args > most)
        throw Failure{kUsage, std::string("vartap: usage: vartap ") + usage};
}

int Run(const Settings &s) {
    const std::string &command = s.words[0];
    const std::vector<std::string> args(s.words.begin() + 1, s.words.end());
    if (command == "checksum") {
        Need(s, 1, 1, "checksum TEXT");
        const std::string text = Unescape(args[0]);
        if (text.size() > 65535)
            throw Failure{kUsage, "vartap: the text is longer than 65535 bytes"};
        const int16_t sum = vartap::WireChecksum(text);
        if (s.json) {
            std::cout << "{\"text\":" << Json(text) << ",\"checksum\":" << sum
                      << ",\"unsigned\":" << static_cast<uint16_t>(sum) << "}\n";
        } else {
            std::cout << sum << "\n";
        }
        return kOk;
    }
    Session session(s);
    if (command == "list") {
        Need(s, 0, 0, "list");
        if (!s.json) std::cout << "INDEX  NAME                              CODE\n";
        for (int index = 0; index < 256; ++index) {
            const auto reply = session.client().Get(index);
            if (reply && reply->kind == ReplyKind::Error && reply->text == "Index out of range")
                break;
            const Reply r = session.Check(reply, "Get " + std::to_string(index));
            if (s.json) {
                std::cout << "{\"index\":" << index << ",\"name\":" << Json(r.name)
                          << ",\"code\":" << r.code << "}\n";
            } else {
                char line[128];
                std::snprintf(line, sizeof line, "%-6d %-33s %d\n", index, Visible(r.name).c_str(),
                              r.code);
                std::cout << line;
            }
            std::cout.flush();
        }
        return kOk;
    }
    if (command == "get") {
        Need(s, 1, 1, "get INDEX");
        const int index = ParseNumber(args[0], "INDEX", 0, 32767);
        const Reply r = session.Check(session.client().Get(index), "Get " + args[0]);
        if (s.json) {
            std::cout << "{\"index\":" << index << ",\"name\":" << Json(r.name)
                      << ",\"code\":" << r.code << "}\n";
        } else {
            std::cout << index << " " << Visible(r.name) << " " << r.code << "\n";
        }
        return kOk;
    }
    if (command == "read") {
        Need(s, 1, 1000, "read NAME...");
        for (const std::string &name : args) {
            const Reply r = session.Check(session.client().Read(name), "Read " + name);
            if (s.json)
                std::cout << "{\"name\":" << Json(name) << ",\"value\":" << Json(r.text) << "}\n";
            else
                std::cout << Visible(name) << " = " << Visible(r.text) << "\n";
            std::cout.flush();
        }
        return kOk;
    }
    if (command == "write") {
        Need(s, 2, 2, "write NAME VALUE");
        session.Check(session.client().Write(args[0], args[1]), "Write " + args[0]);
        if (s.json)
            std::cout << "{\"name\":" << Json(args[0]) << ",\"written\":" << Json(args[1]) << "}\n";
        else
            std::cout << Visible(args[0]) << " = " << Visible(args[1]) << " (written)\n";
        return kOk;
    }
    if (command == "watch") {
        Need(s, 1, 1000, "watch NAME... [--interval MS] [--count N]");
        for (long sample = 0; s.count < 0 || sample < s.count; ++sample) {
            if (sample > 0) {
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(s.intervalMs);
                while (!gStop && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (gStop) break;
            std::string line =
                s.json ? "{\"time\":" + Json(Timestamp()) + ",\"values\":{" : Timestamp();
            for (size_t i = 0; i < args.size(); ++i) {
                const Reply r = session.Check(session.client().Read(args[i]), "Read " + args[i]);
                line += s.json ? (i ? "," : "") + Json(args[i]) + ":" + Json(r.text)
                               : " " + Visible(args[i]) + "=" + Visible(r.text);
            }
            std::cout << line << (s.json ? "}}\n" : "\n");
            std::cout.flush();
        }
        return kOk;
    }
    if (command == "raw") {
        Need(s, 1, 4, "raw FIELD... (1 to 4 fields after the tag)");
        std::string bytes;
        const auto reply = session.client().Raw(args, &bytes);
        if (!reply) session.Check(reply, "the request");
        if (s.json) {
            std::cout << "{\"reply\":" << Json(bytes) << ",\"kind\":\""
                      << vartap::KindName(reply->kind) << "\"}\n";
        } else {
            std::cout << Visible(bytes) << "\n";
        }
        std::cout.flush();
        session.Check(reply, "the request");
        return kOk;
    }
    throw Failure{kUsage, "vartap: unknown command '" + command + "' (see vartap --help)"};
}

} // namespace

int main(int argc, char **argv) {
    struct sigaction action {};
    action.sa_handler = OnSignal; // no SA_RESTART: a wait ends at once on Ctrl-C
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    try {
        return Run(ParseArguments(argc, argv));
    } catch (const Failure &failure) {
        if (failure.status == kOk && failure.message.empty()) {
            std::cout << kUsageText;
            return kOk;
        }
        const bool hint =
            failure.status == kUsage && failure.message.find("--help") == std::string::npos;
        std::cerr << failure.message << (hint ? " (see vartap --help)" : "") << "\n";
        return failure.status;
    } catch (const vartap::FrameError &error) {
        std::cerr << "vartap: cannot send that request: " << error.what() << "\n";
        return kUsage;
    } catch (const vartap::TransportError &error) {
        if (gStop) return kOk;
        std::cerr << "vartap: " << error.what() << ": check the device path or address\n";
        return kNoAnswer;
    }
}
