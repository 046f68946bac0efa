// The exporter's configuration file, device addresses and /probe requests: everything a user or
// a scrape hands in is checked here, with one-line errors naming where the problem is.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vartap/client.h"
#include "vartap/exporter.h"

namespace vartap::exporter {
namespace {

using nlohmann::json;

constexpr long kLongestTimeoutMs = 60000;
constexpr long kMostRetries = 10;
constexpr long kMostParallel = 1024;

bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Digits only, in [low, high]; nothing else (no sign, no spaces, no suffix).
bool ParseBounded(const std::string &text, long low, long high, long *value) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *value = std::strtol(text.c_str(), nullptr, 10);
    return *value >= low && *value <= high;
}

bool ValidHost(const std::string &host) {
    return !host.empty() && host.find_first_of("/?#@[] \t\r\n") == std::string::npos;
}

// HOST, HOST:PORT, [V6] or [V6]:PORT. `what` names the text in messages.
std::pair<std::string, std::string> SplitHostPort(const std::string &text,
                                                  const std::string &what) {
    std::string host, port;
    if (StartsWith(text, "[")) {
        const size_t close = text.find(']');
        if (close == std::string::npos) throw ConfigError(what + ": no ']' after the IPv6 address");
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw ConfigError(what + ": expected ':PORT' after ']'");
            port = rest.substr(1);
            if (port.empty()) throw ConfigError(what + ": no port after ':'");
        }
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            throw ConfigError(what + ": '" + host + "' is not an IPv6 address");
        return {host, port};
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        if (text.find(':', colon + 1) != std::string::npos)
            throw ConfigError(what + ": an IPv6 address goes in brackets, as [::1]:10000");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) throw ConfigError(what + ": no port after ':'");
    } else {
        host = text;
    }
    if (!ValidHost(host))
        throw ConfigError(what + ": '" + host + "' is not a host name or address");
    return {host, port};
}

uint16_t PortOf(const std::string &text, long low, const std::string &what) {
    long value = 0;
    if (!ParseBounded(text, low, 65535, &value))
        throw ConfigError(what + ": the port must be a number from " + std::to_string(low) +
                          " to 65535, not '" + text + "'");
    return static_cast<uint16_t>(value);
}

// An entry name that a Read request can carry.
void CheckEntryName(const std::string &name, const std::string &where) {
    if (name.empty()) throw ConfigError(where + ": an entry name cannot be empty");
    try {
        BuildRequest("0", {"R", name});
    } catch (const FrameError &error) {
        throw ConfigError(where + ": entry '" + name + "' cannot be read: " + error.what());
    }
}

class Reader {
  public:
    explicit Reader(std::string where) : where_(std::move(where)) {}

    [[noreturn]] void Fail(const std::string &path, const std::string &what) const {
        throw ConfigError(where_ + ": " + path + ": " + what);
    }

    void OnlyKeys(const json &object, const std::string &path,
                  const std::set<std::string> &known) const {
        if (!object.is_object()) Fail(path, "must be an object");
        for (const auto &item : object.items()) {
            if (known.count(item.key()) == 0) {
                std::string list;
                for (const auto &key : known)
                    list += (list.empty() ? "" : ", ") + key;
                Fail(path, "unknown key '" + item.key() + "' (known: " + list + ")");
            }
        }
    }

    std::string String(const json &value, const std::string &path) const {
        if (!value.is_string()) Fail(path, "must be a string");
        return value.get<std::string>();
    }

    long Integer(const json &value, const std::string &path, long low, long high) const {
        if (!value.is_number_integer() || value.get<long long>() < low ||
            value.get<long long>() > high)
            Fail(path, "must be a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high));
        return static_cast<long>(value.get<long long>());
    }

    bool Bool(const json &value, const std::string &path) const {
        if (!value.is_boolean()) Fail(path, "must be true or false");
        return value.get<bool>();
    }

    std::vector<std::string> Strings(const json &value, const std::string &path) const {
        if (!value.is_array()) Fail(path, "must be a list of strings");
        std::vector<std::string> out;
        for (size_t i = 0; i < value.size(); ++i)
            out.push_back(String(value[i], path + "[" + std::to_string(i) + "]"));
        return out;
    }

    const std::string &where() const { return where_; }

  private:
    std::string where_;
};

void AddUnique(std::vector<std::string> &list, const std::string &item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

} // namespace

std::string Address::ToString() const {
    if (kind == Kind::Serial) return "serial://" + path;
    const bool v6 = host.find(':') != std::string::npos;
    return "udp://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Address ParseAddress(const std::string &text) {
    const std::string what = "address '" + text + "'";
    Address address;
    if (StartsWith(text, "udp://")) {
        const auto [host, port] = SplitHostPort(text.substr(6), what);
        address.host = host;
        if (!port.empty()) address.port = PortOf(port, 1, what);
        return address;
    }
    if (StartsWith(text, "serial://")) {
        address.kind = Address::Kind::Serial;
        address.path = text.substr(9);
        if (!StartsWith(address.path, "/"))
            throw ConfigError(what + ": a serial address is serial:// and an absolute path, as "
                                     "serial:///dev/ttyUSB0");
        if (address.path.find_first_of("?#\n") != std::string::npos)
            throw ConfigError(what + ": the path holds '?', '#' or a line feed");
        return address;
    }
    throw ConfigError(what + ": use udp://HOST:PORT or serial:///dev/PATH");
}

std::pair<std::string, uint16_t> ParseListen(const std::string &text) {
    const std::string what = "listen address '" + text + "'";
    const auto [host, port] = SplitHostPort(text, what);
    if (port.empty()) throw ConfigError(what + ": give the port too, as 127.0.0.1:9910");
    return {host, PortOf(port, 0, what)};
}

Config ParseConfig(const std::string &text, const std::string &where) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::parse_error &error) {
        std::string message = error.what();
        const size_t end = message.find("] ");
        if (StartsWith(message, "[json.exception") && end != std::string::npos)
            message = message.substr(end + 2);
        throw ConfigError(where + ": not valid JSON: " + message);
    }
    const Reader r(where);
    r.OnlyKeys(root, "the top level",
               {"listen", "parallel", "timeout_ms", "retries", "allow_serial", "probe", "devices"});
    Config config;
    if (root.contains("listen")) {
        config.listen = r.String(root["listen"], "listen");
        try {
            ParseListen(config.listen);
        } catch (const ConfigError &error) {
            r.Fail("listen", error.what());
        }
    }
    if (root.contains("parallel"))
        config.parallel =
            static_cast<unsigned>(r.Integer(root["parallel"], "parallel", 1, kMostParallel));
    if (root.contains("timeout_ms"))
        config.timeout = std::chrono::milliseconds(
            r.Integer(root["timeout_ms"], "timeout_ms", 1, kLongestTimeoutMs));
    if (root.contains("retries"))
        config.retries = static_cast<int>(r.Integer(root["retries"], "retries", 0, kMostRetries));
    if (root.contains("allow_serial")) {
        for (const auto &path : r.Strings(root["allow_serial"], "allow_serial")) {
            if (path.empty() || path[0] != '/')
                r.Fail("allow_serial", "'" + path + "' is not an absolute path");
            config.allowSerial.push_back(path);
        }
    }
    if (root.contains("probe")) config.probe = r.Bool(root["probe"], "probe");
    if (root.contains("devices")) {
        const json &devices = root["devices"];
        if (!devices.is_array()) r.Fail("devices", "must be a list of devices");
        std::set<std::string> names;
        for (size_t i = 0; i < devices.size(); ++i) {
            const std::string path = "devices[" + std::to_string(i) + "]";
            const json &d = devices[i];
            r.OnlyKeys(d, path,
                       {"name", "address", "entries", "patterns", "text", "timeout_ms", "retries",
                        "baud"});
            Device device;
            device.timeout = config.timeout;
            device.retries = config.retries;
            if (!d.contains("address"))
                r.Fail(path, "no \"address\" (udp://HOST:PORT or serial:///dev/PATH)");
            try {
                device.address = ParseAddress(r.String(d["address"], path + ".address"));
            } catch (const ConfigError &error) {
                r.Fail(path + ".address", error.what());
            }
            device.name = d.contains("name") ? r.String(d["name"], path + ".name")
                                             : device.address.ToString();
            if (device.name.empty()) r.Fail(path + ".name", "cannot be empty");
            if (!names.insert(device.name).second)
                r.Fail(path + ".name", "'" + device.name + "' names two devices");
            if (d.contains("entries")) {
                for (const auto &name : r.Strings(d["entries"], path + ".entries")) {
                    try {
                        CheckEntryName(name, path + ".entries");
                    } catch (const ConfigError &error) {
                        throw ConfigError(where + ": " + error.what());
                    }
                    AddUnique(device.entries, name);
                }
            }
            if (d.contains("patterns")) {
                for (const auto &pattern : r.Strings(d["patterns"], path + ".patterns")) {
                    if (pattern.empty()) r.Fail(path + ".patterns", "a pattern cannot be empty");
                    AddUnique(device.patterns, pattern);
                }
            }
            if (device.entries.empty() && device.patterns.empty())
                r.Fail(path, "names no \"entries\" or \"patterns\": the exporter reads only the "
                             "entries it is told to");
            if (d.contains("text")) device.text = r.Bool(d["text"], path + ".text");
            if (d.contains("timeout_ms"))
                device.timeout = std::chrono::milliseconds(
                    r.Integer(d["timeout_ms"], path + ".timeout_ms", 1, kLongestTimeoutMs));
            if (d.contains("retries"))
                device.retries =
                    static_cast<int>(r.Integer(d["retries"], path + ".retries", 0, kMostRetries));
            if (d.contains("baud"))
                device.baud = static_cast<int>(r.Integer(d["baud"], path + ".baud", 50, 4000000));
            config.devices.push_back(std::move(device));
        }
    }
    return config;
}

Config LoadConfig(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw ConfigError(path + ": cannot open it: " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw ConfigError(path + ": cannot read it");
    return ParseConfig(text.str(), path);
}

Device ProbeDevice(const std::multimap<std::string, std::string> &params, const Config &config) {
    Device device;
    device.timeout = config.timeout;
    device.retries = config.retries;
    for (const auto &[key, value] : params) {
        if (key != "target" && key != "entry" && key != "pattern" && key != "text" &&
            key != "timeout_ms")
            throw ConfigError("unknown parameter '" + key +
                              "' (known: target, entry, pattern, text, timeout_ms)");
    }
    if (params.count("target") != 1)
        throw ConfigError("give one target, as target=udp://HOST:PORT");
    device.address = ParseAddress(params.find("target")->second);
    device.name = device.address.ToString();
    if (device.address.kind == Address::Kind::Serial) {
        bool allowed = std::find(config.allowSerial.begin(), config.allowSerial.end(),
                                 device.address.path) != config.allowSerial.end();
        for (const auto &configured : config.devices) {
            if (configured.address.kind == Address::Kind::Serial &&
                configured.address.path == device.address.path) {
                allowed = true;
                device.baud = configured.baud;
            }
        }
        if (!allowed)
            throw ConfigError("serial target " + device.address.path +
                              " is not allowed: start the exporter with --allow-serial " +
                              device.address.path);
    }
    const auto [entryBegin, entryEnd] = params.equal_range("entry");
    for (auto it = entryBegin; it != entryEnd; ++it) {
        CheckEntryName(it->second, "entry");
        AddUnique(device.entries, it->second);
    }
    const auto [patternBegin, patternEnd] = params.equal_range("pattern");
    for (auto it = patternBegin; it != patternEnd; ++it) {
        if (it->second.empty()) throw ConfigError("pattern: a pattern cannot be empty");
        AddUnique(device.patterns, it->second);
    }
    if (device.entries.empty() && device.patterns.empty())
        throw ConfigError("give entry=NAME or pattern=GLOB: the exporter reads only the entries "
                          "it is told to");
    if (params.count("text") > 1) throw ConfigError("text: give it once");
    if (params.count("text") == 1) {
        const std::string &text = params.find("text")->second;
        if (text != "0" && text != "1" && text != "true" && text != "false")
            throw ConfigError("text: must be 0, 1, true or false, not '" + text + "'");
        device.text = text == "1" || text == "true";
    }
    if (params.count("timeout_ms") > 1) throw ConfigError("timeout_ms: give it once");
    if (params.count("timeout_ms") == 1) {
        long ms = 0;
        const std::string &text = params.find("timeout_ms")->second;
        if (!ParseBounded(text, 1, kLongestTimeoutMs, &ms))
            throw ConfigError("timeout_ms: must be a number from 1 to " +
                              std::to_string(kLongestTimeoutMs) + ", not '" + text + "'");
        device.timeout = std::chrono::milliseconds(ms);
    }
    return device;
}

} // namespace vartap::exporter
