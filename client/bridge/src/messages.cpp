// Topics, command payloads and the checks a command passes before it reaches a device.
#include <fnmatch.h>

#include <nlohmann/json.hpp>

#include "vartap/bridge.h"
#include "vartap/client.h"

namespace vartap::bridge {
namespace {

using nlohmann::json;

// Counted in bytes, not characters; an id of exactly 128 bytes is accepted.
constexpr size_t kLongestId = 128;

// With no flags set, '*' also matches '/' and a leading '.'. Both strings are passed as C strings,
// so a name must not hold a NUL byte.
bool Matches(const std::string &pattern, const std::string &name) {
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

} // namespace

// Exact rules are tried first, wherever they stand in the list. With "*" unbounded and then
// "speed" limited to 0 to 10, "speed" gets the limited rule. Among patterns the first match wins.
// The result points into `rules` and is valid only while that vector is unchanged; nullptr means
// no rule allows the name.
const CommandRule *AllowingRule(const std::vector<CommandRule> &rules, const std::string &name,
                                bool patternsAllowed) {
    for (const CommandRule &rule : rules)
        if (rule.Exact() && rule.pattern == name) return &rule;
    if (!patternsAllowed) return nullptr;
    // fnmatch would stop at a NUL byte and judge only the part before it, so a name holding one
    // can be allowed by an exact rule alone.
    for (const CommandRule &rule : rules)
        if (!rule.Exact() && name.find('\0') == std::string::npos && Matches(rule.pattern, name))
            return &rule;
    return nullptr;
}

// Makes one topic level from any bytes: "a/b" becomes "a%2Fb". '%' is encoded too, which keeps the
// result reversible by DecodeLevel.
std::string EncodeLevel(const std::string &bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string level;
    // Unsigned, so that bytes from 0x80 up index kHex correctly: 0xC3 gives 12 and 3, written
    // "%C3".
    for (unsigned char c : bytes) {
        if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            level += static_cast<char>(c);
        } else {
            level += '%';
            level += kHex[c >> 4];
            level += kHex[c & 15];
        }
    }
    return level;
}

// Accepts only the spelling EncodeLevel writes, so two different topics cannot name the same
// entry. Lower-case hex such as "%2f" gives nullopt.
std::optional<std::string> DecodeLevel(const std::string &level) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (size_t i = 0; i < level.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(level[i]);
        if (c == '%') {
            // Both digits must be there: "%2F" has size 3 and passes at i = 0, "%2" has size 2 and
            // fails.
            if (i + 2 >= level.size()) return std::nullopt;
            const int high = digit(level[i + 1]), low = digit(level[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            const char byte = static_cast<char>(high * 16 + low);
            // One spelling per name: a byte that passes as itself is never encoded.
            if (std::isalnum(static_cast<unsigned char>(byte)) || byte == '_' || byte == '-' ||
                byte == '.')
                return std::nullopt;
            bytes += byte;
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            bytes += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

// Takes PREFIX/DEVICE/VERB/ENTRY apart. For "vartap/pump/set/speed" the rest is "pump/set/speed"
// with slashes at 4 and 8, giving device "pump", verb "set" and entry "speed". A topic of another
// shape gives nullopt, not an exception.
std::optional<CommandTopic> ParseCommandTopic(const std::string &prefix, const std::string &topic) {
    // Comparing with the slash included keeps a prefix "vartap" from matching "vartap2/...".
    if (topic.compare(0, prefix.size() + 1, prefix + "/") != 0) return std::nullopt;
    const std::string rest = topic.substr(prefix.size() + 1);
    const size_t first = rest.find('/');
    if (first == std::string::npos) return std::nullopt;
    const size_t second = rest.find('/', first + 1);
    // A third slash is refused, so an entry name that contains '/' has to arrive as "%2F".
    if (second == std::string::npos || rest.find('/', second + 1) != std::string::npos)
        return std::nullopt;
    CommandTopic parsed;
    parsed.device = rest.substr(0, first);
    const std::string verb = rest.substr(first + 1, second - first - 1);
    const auto entry = DecodeLevel(rest.substr(second + 1));
    if (!entry || entry->empty() || parsed.device.empty()) return std::nullopt;
    parsed.entry = *entry;
    if (verb == "set")
        parsed.verb = CommandTopic::Verb::Write;
    else if (verb == "call")
        parsed.verb = CommandTopic::Verb::Call;
    else
        return std::nullopt;
    return parsed;
}

// A payload is either plain text, taken as the value unchanged, or a JSON object that may also
// carry an id. Throws ConfigError when it fits neither form or does not suit the verb.
Command ParseCommand(const CommandTopic &topic, const std::string &payload) {
    Command command;
    command.topic = topic;
    // Only the very first byte decides. A text value that itself starts with '{' therefore has to
    // be sent inside an object, as "value".
    const bool looksJson = !payload.empty() && payload.front() == '{';
    if (!looksJson) {
        if (topic.verb == CommandTopic::Verb::Call && !payload.empty())
            throw ConfigError("a call takes an empty payload or a JSON object");
        command.value = payload;
        if (topic.verb == CommandTopic::Verb::Write && payload.empty())
            throw ConfigError("no value to write");
        return command;
    }
    json object;
    try {
        // A successful parse of text starting with '{' can only be an object, so its members are
        // read below without another type check.
        object = json::parse(payload);
    } catch (const json::exception &) {
        throw ConfigError("the payload starts with '{' but is not a JSON object");
    }
    for (const auto &item : object.items())
        if (item.key() != "value" && item.key() != "id")
            throw ConfigError("unknown key '" + EscapeText(item.key()) + "' in the command");
    if (object.contains("id")) {
        if (!object["id"].is_string()) throw ConfigError("'id' must be a string");
        command.id = object["id"].get<std::string>();
        if (command.id.size() > kLongestId)
            throw ConfigError("'id' is longer than " + std::to_string(kLongestId) + " bytes");
    }
    // The id is read before this, so a call may carry one; a plain {} is also a valid call.
    if (topic.verb == CommandTopic::Verb::Call) {
        if (object.contains("value")) throw ConfigError("a call takes no value");
        return command;
    }
    if (!object.contains("value")) throw ConfigError("no 'value' in the command");
    const json &value = object["value"];
    // Everything becomes text: true turns into "True", 21.5 into "21.5". Numbers are written out
    // anew, so 1e3 becomes "1000.0".
    if (value.is_string())
        command.value = value.get<std::string>();
    else if (value.is_boolean())
        command.value = value.get<bool>() ? "True" : "False";
    else if (value.is_number())
        command.value = value.dump();
    else
        throw ConfigError("'value' must be a string, a number or a Boolean");
    if (command.value.empty()) throw ConfigError("no value to write");
    return command;
}

// Returns the reason a command is refused, or nullopt when it may go ahead. The entry's kind is
// checked first, then the device's rules, then the value. `profile` may be null.
std::optional<std::string> Refusal(const DeviceConfig &device, const Command &command,
                                   const EntryDescription &entry, const EntryProfile *profile) {
    const std::string name = "'" + EscapeText(command.topic.entry) + "'";
    if (command.topic.verb == CommandTopic::Verb::Call) {
        if (entry.IsValue()) return name + " is a variable, not a function: nothing to call";
        // Functions and entries of unknown kind only by exact name.
        if (!AllowingRule(device.call, command.topic.entry, false))
            return "calling " + name + " is not allowed on device '" + device.name + "'";
        return std::nullopt;
    }
    if (entry.kind == EntryKind::ReadOnly) return name + " is read-only";
    if (entry.IsFunction()) return name + " is a function: call it on its call topic";
    // Patterns count only for an entry known to be a variable; any other kind that gets this far
    // needs a rule with its exact name.
    const CommandRule *rule =
        AllowingRule(device.write, command.topic.entry, entry.kind == EntryKind::Variable);
    if (!rule) return "writing " + name + " is not allowed on device '" + device.name + "'";
    // The narrower of the rule's range and the profile's.
    std::optional<double> minimum = rule->minimum, maximum = rule->maximum;
    // A missing bound on one side leaves the other's in force. A rule of 0 to 100 and a profile of
    // 10 to 150 give 10 to 100.
    if (profile != nullptr && profile->minimum && (!minimum || *profile->minimum > *minimum))
        minimum = profile->minimum;
    if (profile != nullptr && profile->maximum && (!maximum || *profile->maximum < *maximum))
        maximum = profile->maximum;
    if (auto problem = ValueRefusal(entry, command.value, minimum, maximum))
        return name + ": " + *problem;
    return std::nullopt;
}

} // namespace vartap::bridge
