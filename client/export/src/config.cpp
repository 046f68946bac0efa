// The exporter's configuration file, device addresses and /probe requests: everything a user or
// a scrape hands in is checked here, with one-line errors naming where the problem is.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vartap/client.h"
#include "vartap/exporter.h"
#include "vartap/json_file.h"

namespace vartap::exporter {
namespace {

using nlohmann::json;

// These caps hold for the whole file: the timeout cap bounds the default, each device's own
// timeout and the probe maximum, and the parallel cap bounds both "parallel" and "probe_parallel".
constexpr long kLongestTimeoutMs = 60000;
constexpr long kMostRetries = 10;
constexpr long kMostParallel = 1024;

// User bytes in a message: made visible (a NUL would end the message where it stands).
std::string Quoted(const std::string &text) { return "'" + EscapeText(text) + "'"; }

// A text shorter than the prefix is compared as it stands and comes out unequal, so no length
// check is needed first.
bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Digits only, in [low, high]; nothing else (no sign, no spaces, no suffix).
bool ParseBounded(const std::string &text, long low, long high, long *value) {
    // Nine digits at most, so the largest value, 999999999, fits even a 32-bit long and strtol
    // cannot overflow. Leading zeros count towards the nine: "000000080" gives 80, while the same
    // number written with ten digits is refused.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    *value = std::strtol(text.c_str(), nullptr, 10);
    // The number is stored before the range is tested, so after a false return *value may hold an
    // out-of-range number and must not be used.
    return *value >= low && *value <= high;
}

uint16_t PortOf(const std::string &text, long low, const std::string &what) {
    long value = 0;
    // The upper bound of 65535 is what makes the narrowing cast below lossless. An empty text
    // fails here too, which is how "9000-" and "-9000" are refused as port ranges.
    if (!ParseBounded(text, low, 65535, &value))
        throw ConfigError(what + ": the port must be a number from " + std::to_string(low) +
                          " to 65535, not " + Quoted(text));
    return static_cast<uint16_t>(value);
}

// An entry name that a Read request can carry.
void CheckEntryName(const std::string &name, const std::string &where) {
    if (name.empty()) throw ConfigError(where + ": an entry name cannot be empty");
    try {
        // The request is built only to see whether it can be, and is then dropped: a FrameError
        // means no Read could carry this name. This refuses the name while the configuration or
        // probe is being read, instead of in the middle of a scrape.
        BuildRequest("0", {"R", name});
    } catch (const FrameError &error) {
        throw ConfigError(where + ": entry " + Quoted(name) + " cannot be read: " + error.what());
    }
}

// A pattern is matched against names a Get listed, which hold no NUL (a field ends at one).
void CheckPattern(const std::string &pattern, const std::string &where) {
    if (pattern.empty()) throw ConfigError(where + ": a pattern cannot be empty");
    // Patterns reach fnmatch through c_str(), which ends at the first NUL. Without this check, a
    // pattern of "ab", a NUL and "cd" would be matched as plain "ab".
    if (pattern.find('\0') != std::string::npos)
        throw ConfigError(where + ": pattern " + Quoted(pattern) +
                          " holds a NUL, which no listed name can");
}

// Typed access to JSON values. Each getter takes the value and its path in the document, such as
// "devices[2].retries", and either returns the converted value or throws a ConfigError that reads
// "where: path: what".
class Reader {
  public:
    explicit Reader(std::string where) : where_(std::move(where)) {}

    // Being noreturn, it lets a getter test, fail and carry on in the next line as if the test had
    // passed, with no else branch.
    [[noreturn]] void Fail(const std::string &path, const std::string &what) const {
        throw ConfigError(where_ + ": " + path + ": " + what);
    }

    // Besides refusing misspelt keys, which would otherwise be ignored silently, this establishes
    // that the value is an object. Call it before contains() or operator[] is used on that object.
    // The set is sorted, so the known keys are listed alphabetically.
    void OnlyKeys(const json &object, const std::string &path,
                  const std::set<std::string> &known) const {
        if (!object.is_object()) Fail(path, "must be an object");
        for (const auto &item : object.items()) {
            if (known.count(item.key()) == 0) {
                std::string list;
                for (const auto &key : known)
                    list += (list.empty() ? "" : ", ") + key;
                Fail(path, "unknown key " + Quoted(item.key()) + " (known: " + list + ")");
            }
        }
    }

    std::string String(const json &value, const std::string &path) const {
        if (!value.is_string()) Fail(path, "must be a string");
        return value.get<std::string>();
    }

    long Integer(const json &value, const std::string &path, long low, long high) const {
        // A number written with a fraction, even 5.0, is no integer to the library and is refused.
        // An unsigned value too large for long long turns negative in the conversion:
        // 18446744073709551615 becomes -1, which falls below the low bounds of 0 or 1 used in this
        // file.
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

    // A wrong element is named by its index, as in "entries[3]: must be a string". An empty list
    // is accepted and gives an empty vector, so callers that need an element check for one
    // themselves.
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

// The first occurrence keeps its place and later duplicates are dropped, so the order the user
// gave survives, as it would not in a set. The search is linear in the length of the list.
void AddUnique(std::vector<std::string> &list, const std::string &item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// A `call` list: names or shell patterns of the functions that may be read.
std::vector<std::string> CallList(const Reader &r, const json &value, const std::string &path) {
    std::vector<std::string> call;
    for (const auto &item : r.Strings(value, path)) {
        try {
            CheckPattern(item, path);
        } catch (const ConfigError &error) {
            throw ConfigError(r.where() + ": " + error.what());
        }
        AddUnique(call, item);
    }
    return call;
}

// A profile named by the config, read strictly now: a relative path starts at the config's folder.
std::shared_ptr<const Profile> ProfileAt(const Reader &r, const json &value,
                                         const std::string &path, const std::string &folder) {
    const std::string file = r.String(value, path);
    if (file.empty()) r.Fail(path, "cannot be empty");
    try {
        const bool relative = file.front() != '/' && !folder.empty();
        return std::make_shared<const Profile>(
            LoadProfile(!relative ? file : folder + (folder.back() == '/' ? "" : "/") + file));
    } catch (const ProfileError &error) {
        r.Fail(path, error.what());
    }
}

} // namespace

// The device address grammar's, with its message as a ConfigError.
Address AddressOf(const std::string &text) {
    try {
        return ParseAddress(text);
    } catch (const AddressError &error) {
        throw ConfigError(error.what());
    }
}

UdpRange ParseUdpRange(const std::string &text) {
    const std::string what = "UDP range " + Quoted(text);
    UdpRange range;
    range.text = text;
    std::string network, ports;
    if (StartsWith(text, "[")) {
        const size_t close = text.find(']');
        if (close == std::string::npos) throw ConfigError(what + ": no ']' after the IPv6 network");
        // The length close - 1 stops just before the bracket: in "[::1]" the bracket is at 4, so
        // three characters from position 1 give "::1".
        network = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            throw ConfigError(what + ": expected ':PORTS' after ']'");
        if (!rest.empty()) ports = rest.substr(1);
        range.family = AF_INET6;
    } else {
        // An IPv6 address without brackets is cut at its first colon: "fd00::1" leaves "fd00" as
        // the network. The address check then refuses it, and its message mentions the brackets.
        // That check has to stay ahead of the port parsing, or the user would be told about a bad
        // port instead.
        const size_t colon = text.find(':');
        network = text.substr(0, colon);
        if (colon != std::string::npos) ports = text.substr(colon + 1);
        range.family = AF_INET;
    }
    const size_t slash = network.find('/');
    const std::string address = network.substr(0, slash);
    const int width = range.family == AF_INET ? 32 : 128;
    // The full width stands for a single host and is replaced only when a slash is present. A
    // slash with nothing after it is refused, since ParseBounded takes no empty text.
    range.prefix = width;
    if (slash != std::string::npos) {
        long prefix = 0;
        if (!ParseBounded(network.substr(slash + 1), 0, width, &prefix))
            throw ConfigError(what + ": the prefix length must be a number from 0 to " +
                              std::to_string(width));
        range.prefix = static_cast<int>(prefix);
    }
    if (inet_pton(range.family, address.c_str(), range.bytes.data()) != 1 ||
        address.find('\0') != std::string::npos)
        throw ConfigError(what + ": " + Quoted(address) + " is not an " +
                          (range.family == AF_INET ? "IPv4 address (an IPv6 one goes in brackets)"
                                                   : "IPv6 address"));
    if (!ports.empty() || (text.find(':') != std::string::npos && range.family == AF_INET)) {
        const size_t dash = ports.find('-');
        range.firstPort = PortOf(ports.substr(0, dash), 1, what);
        // A single port is a range of one: "9000" sets both ends to 9000.
        range.lastPort =
            dash == std::string::npos ? range.firstPort : PortOf(ports.substr(dash + 1), 1, what);
        if (range.lastPort < range.firstPort)
            throw ConfigError(what + ": the last port is below the first");
    }
    return range;
}

// True when family, port and the leading prefix bits all agree. The stored length is checked
// before the address is read as the larger family-specific structure, and an endpoint of the other
// family or with too short a length is simply outside the range.
bool InRange(const UdpRange &range, const UdpEndpoint &endpoint) {
    const void *address = &endpoint.address;
    const socklen_t length = endpoint.length;
    const auto *any = static_cast<const sockaddr *>(address);
    const uint8_t *bytes = nullptr;
    uint16_t port = 0;
    if (any->sa_family == AF_INET && range.family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto *v4 = static_cast<const sockaddr_in *>(address);
        bytes = reinterpret_cast<const uint8_t *>(&v4->sin_addr);
        port = ntohs(v4->sin_port);
    } else if (any->sa_family == AF_INET6 && range.family == AF_INET6 &&
               length >= sizeof(sockaddr_in6)) {
        const auto *v6 = static_cast<const sockaddr_in6 *>(address);
        bytes = reinterpret_cast<const uint8_t *>(&v6->sin6_addr);
        port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    if (port < range.firstPort || port > range.lastPort) return false;
    for (int bit = 0; bit < range.prefix; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        if ((bytes[bit / 8] & mask) != (range.bytes[static_cast<size_t>(bit / 8)] & mask))
            return false;
    }
    return true;
}

std::vector<UdpRange> LoopbackRanges() {
    return {ParseUdpRange("127.0.0.0/8"), ParseUdpRange("[::1]")};
}

// Judges the address a target resolved to, not only its text. The order matters: addresses that
// are never one device are refused first, even if configured; then a configured device is accepted
// whatever the ranges say; the ranges decide the rest.
bool ProbeAllowed(const Config &config, const Address &target, const UdpEndpoint &endpoint) {
    const auto *address = reinterpret_cast<const sockaddr *>(&endpoint.address);
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        const uint32_t ip = ntohl(v4->sin_addr.s_addr);
        // Unspecified, broadcast and multicast are never one device.
        if (ip == 0 || ip == 0xFFFFFFFFu || (ip >> 28) == 0xE) return false;
    } else if (address->sa_family == AF_INET6) {
        // A V4-mapped address names an IPv4 host in IPv6 form. It would be compared with the IPv6
        // ranges and miss the IPv4 tests above, so it is refused outright.
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) || IN6_IS_ADDR_MULTICAST(&v6->sin6_addr) ||
            IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
            return false;
    } else {
        return false;
    }
    // Either spelling will do: the target's text may equal the configured address, as when both
    // use the same host name, or the resolved endpoint may equal it, as when a name is probed that
    // leads to an address configured in numbers.
    for (const auto &device : config.devices) {
        if (device.address.kind == Address::Kind::Udp &&
            (device.address.ToString() == target.ToString() ||
             device.address.ToString() == endpoint.ToString()))
            return true;
    }
    // Loopback is only the default for an empty list. Once any range is configured, loopback has
    // to be listed as well to remain allowed.
    const auto ranges = config.allowUdp.empty() ? LoopbackRanges() : config.allowUdp;
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const UdpRange &range) { return InRange(range, endpoint); });
}

const ProbeRule *ProbeRuleFor(const Config &config, const Address &target,
                              const std::optional<UdpEndpoint> &endpoint) {
    for (const ProbeRule &rule : config.probeRules) {
        if (target.kind == Address::Kind::Serial
                ? rule.serial == target.path
                : rule.udp && endpoint && InRange(*rule.udp, *endpoint))
            return &rule;
    }
    return nullptr;
}

std::pair<std::string, uint16_t> ParseListen(const std::string &text) {
    const std::string what = "listen address " + Quoted(text);
    HostPort hostPort;
    try {
        hostPort = ParseHostPort(text, what, 0);
    } catch (const AddressError &error) {
        throw ConfigError(error.what());
    }
    // Tests whether a port was given at all, not whether it is zero, and so guards the dereference
    // below.
    if (!hostPort.port) throw ConfigError(what + ": give the port too, as 127.0.0.1:9910");
    return {hostPort.host, *hostPort.port};
}

Config ParseConfig(const std::string &text, const std::string &where, const std::string &folder) {
    json root;
    try {
        root = ParseStrictJson(text, where);
    } catch (const JsonFileError &error) {
        throw ConfigError(error.what());
    }
    const Reader r(where);
    r.OnlyKeys(root, "the top level",
               {"listen", "parallel", "timeout_ms", "retries", "allow_serial", "allow_udp", "probe",
                "probe_parallel", "probe_timeout_max_ms", "profile", "probe_rules", "devices"});
    Config config;
    if (root.contains("profile")) config.profile = ProfileAt(r, root["profile"], "profile", folder);
    if (root.contains("probe_rules")) {
        const json &rules = root["probe_rules"];
        if (!rules.is_array()) r.Fail("probe_rules", "must be a list of rules");
        for (size_t i = 0; i < rules.size(); ++i) {
            const std::string path = "probe_rules[" + std::to_string(i) + "]";
            const json &item = rules[i];
            r.OnlyKeys(item, path, {"udp", "serial", "call", "profile"});
            ProbeRule rule;
            if (item.contains("udp") == item.contains("serial"))
                r.Fail(path, "give one of \"udp\" (a UDP range) and \"serial\" (a path)");
            if (item.contains("udp")) {
                try {
                    rule.udp = ParseUdpRange(r.String(item["udp"], path + ".udp"));
                } catch (const ConfigError &error) {
                    r.Fail(path + ".udp", error.what());
                }
            } else {
                rule.serial = r.String(item["serial"], path + ".serial");
                if (rule.serial.empty() || rule.serial[0] != '/')
                    r.Fail(path + ".serial", Quoted(rule.serial) + " is not an absolute path");
            }
            if (item.contains("call")) rule.call = CallList(r, item["call"], path + ".call");
            if (item.contains("profile"))
                rule.profile = ProfileAt(r, item["profile"], path + ".profile", folder);
            if (rule.call.empty() && !rule.profile)
                r.Fail(path, "gives no \"call\" and no \"profile\": it would change nothing");
            config.probeRules.push_back(std::move(rule));
        }
    }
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
                r.Fail("allow_serial", Quoted(path) + " is not an absolute path");
            config.allowSerial.push_back(path);
        }
    }
    if (root.contains("probe")) config.probe = r.Bool(root["probe"], "probe");
    if (root.contains("allow_udp")) {
        const auto ranges = r.Strings(root["allow_udp"], "allow_udp");
        for (size_t i = 0; i < ranges.size(); ++i) {
            try {
                config.allowUdp.push_back(ParseUdpRange(ranges[i]));
            } catch (const ConfigError &error) {
                r.Fail("allow_udp[" + std::to_string(i) + "]", error.what());
            }
        }
    }
    if (root.contains("probe_parallel"))
        config.probeParallel = static_cast<unsigned>(
            r.Integer(root["probe_parallel"], "probe_parallel", 1, kMostParallel));
    if (root.contains("probe_timeout_max_ms"))
        config.probeTimeoutMax = std::chrono::milliseconds(
            r.Integer(root["probe_timeout_max_ms"], "probe_timeout_max_ms", 1, kLongestTimeoutMs));
    if (root.contains("devices")) {
        const json &devices = root["devices"];
        if (!devices.is_array()) r.Fail("devices", "must be a list of devices");
        std::set<std::string> names;
        for (size_t i = 0; i < devices.size(); ++i) {
            const std::string path = "devices[" + std::to_string(i) + "]";
            const json &d = devices[i];
            r.OnlyKeys(d, path,
                       {"name", "address", "entries", "patterns", "text", "timeout_ms", "retries",
                        "baud", "call", "profile"});
            Device device;
            device.timeout = config.timeout;
            device.retries = config.retries;
            device.profile = config.profile;
            if (d.contains("call")) device.call = CallList(r, d["call"], path + ".call");
            if (d.contains("profile"))
                device.profile = ProfileAt(r, d["profile"], path + ".profile", folder);
            if (!d.contains("address"))
                r.Fail(path, "no \"address\" (udp://HOST:PORT or serial:///dev/PATH)");
            try {
                device.address = AddressOf(r.String(d["address"], path + ".address"));
            } catch (const ConfigError &error) {
                r.Fail(path + ".address", error.what());
            }
            device.name = d.contains("name") ? r.String(d["name"], path + ".name")
                                             : device.address.ToString();
            if (device.name.empty()) r.Fail(path + ".name", "cannot be empty");
            if (!names.insert(device.name).second)
                r.Fail(path + ".name", Quoted(device.name) + " names two devices");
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
                    try {
                        CheckPattern(pattern, path + ".patterns");
                    } catch (const ConfigError &error) {
                        throw ConfigError(where + ": " + error.what());
                    }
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
            if (d.contains("baud")) {
                const long baud = r.Integer(d["baud"], path + ".baud", 1, 4000000);
                if (!IsSupportedBaud(static_cast<int>(baud)))
                    r.Fail(path + ".baud", "must be a standard rate from 1200 to 921600");
                if (device.address.kind != Address::Kind::Serial)
                    r.Fail(path + ".baud", "is for a serial address");
                device.address.baud = static_cast<int>(baud);
            }
            config.devices.push_back(std::move(device));
        }
    }
    return config;
}

Config LoadConfig(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    const std::string where = EscapeText(path);
    if (!file) throw ConfigError(where + ": cannot open it: " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) throw ConfigError(where + ": cannot read it");
    const size_t slash = path.rfind('/');
    return ParseConfig(text.str(), where,
                       slash == std::string::npos ? std::string() : path.substr(0, slash + 1));
}

// Builds the one-off device of a /probe request from its query parameters. "entry" and "pattern"
// may repeat, the others may not. A serial target's permission is settled here by path; a UDP
// target's waits for Exporter::Scrape, since ProbeAllowed needs the resolved address.
Device ProbeDevice(const std::multimap<std::string, std::string> &params, const Config &config) {
    Device device;
    device.timeout = config.timeout;
    device.retries = config.retries;
    for (const auto &[key, value] : params) {
        if (key != "target" && key != "entry" && key != "pattern" && key != "text" &&
            key != "timeout_ms")
            throw ConfigError("unknown parameter " + Quoted(key) +
                              " (known: target, entry, pattern, text, timeout_ms)");
    }
    // Refuses a missing target as well as a repeated one, so the find below has exactly one to
    // return.
    if (params.count("target") != 1)
        throw ConfigError("give one target, as target=udp://HOST:PORT");
    device.address = AddressOf(params.find("target")->second);
    device.name = device.address.ToString();
    if (device.address.kind == Address::Kind::Serial) {
        bool allowed = std::find(config.allowSerial.begin(), config.allowSerial.end(),
                                 device.address.path) != config.allowSerial.end();
        // A configured serial device may be probed without being in allowSerial. The loop does not
        // stop at a match, so if several devices share the path, the last one's rate is taken.
        for (const auto &configured : config.devices) {
            if (configured.address.kind == Address::Kind::Serial &&
                configured.address.path == device.address.path) {
                allowed = true;
                // True when the target's text form is just the path and shows no rate; the
                // configured device's rate is then used. A target that shows its own rate keeps
                // it.
                if (device.address.ToString() == "serial://" + device.address.path)
                    device.address.baud = configured.address.baud;
            }
        }
        if (!allowed)
            throw ConfigError("serial target " + EscapeText(device.address.path) +
                              " is not allowed: start the exporter with --allow-serial " +
                              EscapeText(device.address.path));
    }
    // A multimap keeps equal keys in the order they were inserted, so entries stay in that order.
    // Each is checked before it is added, and duplicates are dropped.
    const auto [entryBegin, entryEnd] = params.equal_range("entry");
    for (auto it = entryBegin; it != entryEnd; ++it) {
        CheckEntryName(it->second, "entry");
        AddUnique(device.entries, it->second);
    }
    const auto [patternBegin, patternEnd] = params.equal_range("pattern");
    for (auto it = patternBegin; it != patternEnd; ++it) {
        CheckPattern(it->second, "pattern");
        AddUnique(device.patterns, it->second);
    }
    if (device.entries.empty() && device.patterns.empty())
        throw ConfigError("give entry=NAME or pattern=GLOB: the exporter reads only the entries "
                          "it is told to");
    if (params.count("text") > 1) throw ConfigError("text: give it once");
    if (params.count("text") == 1) {
        const std::string &text = params.find("text")->second;
        if (text != "0" && text != "1" && text != "true" && text != "false")
            throw ConfigError("text: must be 0, 1, true or false, not " + Quoted(text));
        device.text = text == "1" || text == "true";
    }
    if (params.count("timeout_ms") > 1) throw ConfigError("timeout_ms: give it once");
    // The maximum treats the two sources of a timeout differently. With a default of 20000 and a
    // maximum of 10000, a probe without timeout_ms is quietly lowered to 10000, while one that
    // asks for 20000 is refused with an error.
    const long most = static_cast<long>(config.probeTimeoutMax.count());
    if (params.count("timeout_ms") == 1) {
        long ms = 0;
        const std::string &text = params.find("timeout_ms")->second;
        if (!ParseBounded(text, 1, most, &ms))
            throw ConfigError("timeout_ms: must be a number from 1 to " + std::to_string(most) +
                              " (the exporter's probe_timeout_max_ms), not " + Quoted(text));
        device.timeout = std::chrono::milliseconds(ms);
    } else if (device.timeout.count() > most) {
        device.timeout = config.probeTimeoutMax;
    }
    return device;
}

} // namespace vartap::exporter
