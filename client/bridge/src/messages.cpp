// Topics, command payloads and the checks a command passes before it reaches a device.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fnmatch.h>
#include <limits>

#include <nlohmann/json.hpp>

#include "vartap/bridge.h"
#include "vartap/client.h"
#include "vartap/engine.h"

namespace vartap::bridge {
namespace {

using nlohmann::json;

constexpr size_t kLongestId = 128;

bool Matches(const std::string &pattern, const std::string &name) {
    return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// The rule that lets `name` be commanded: exact names first, then patterns for variables only.
const CommandRule *RuleFor(const std::vector<CommandRule> &rules, const std::string &name,
                           bool patternsAllowed) {
    for (const CommandRule &rule : rules)
        if (rule.Exact() && rule.pattern == name) return &rule;
    if (!patternsAllowed) return nullptr;
    for (const CommandRule &rule : rules)
        if (!rule.Exact() && name.find('\0') == std::string::npos && Matches(rule.pattern, name))
            return &rule;
    return nullptr;
}

// A decimal integer as a user writes it: optional '-', digits, nothing else.
std::optional<long long> WholeNumber(const std::string &text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    for (size_t i = at; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0') return std::nullopt;
    return value;
}

std::optional<double> RealNumber(const std::string &text) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos)
        return std::nullopt;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
    return value;
}

struct IntegerRange {
    long long low, high;
};

std::optional<IntegerRange> RangeOf(int type) {
    switch (type) {
    case VarInt8:
        return IntegerRange{-128, 127};
    case VarInt16:
        return IntegerRange{-32768, 32767};
    case VarInt32:
    case VarLong:
        return IntegerRange{-2147483648LL, 2147483647LL};
    default:
        return std::nullopt;
    }
}

std::string NumberText(double value) {
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == std::floor(value) && std::fabs(value) < 1e15)
        return std::to_string(static_cast<long long>(value));
    return json(value).dump();
}

std::string RangeText(double low, double high) {
    return NumberText(low) + " to " + NumberText(high);
}

std::optional<std::string> CheckRange(const CommandRule &rule, double value) {
    if ((rule.minimum && value < *rule.minimum) || (rule.maximum && value > *rule.maximum))
        return "out of range: allowed " +
               RangeText(rule.minimum.value_or(-HUGE_VAL), rule.maximum.value_or(HUGE_VAL));
    return std::nullopt;
}

std::optional<std::string> CheckWriteValue(const Command &command, const EntryInfo &entry,
                                           const CommandRule &rule) {
    const std::string &value = command.value;
    if (value.find('\0') != std::string::npos || value.find('\n') != std::string::npos)
        return "the value holds a NUL or a line feed";
    if (entry.type == VarBool) {
        if (value != "True" && value != "False" && value != "true" && value != "false" &&
            value != "1" && value != "0")
            return "not a Boolean: send true, false, 1 or 0";
        return std::nullopt;
    }
    if (const auto range = RangeOf(entry.type)) {
        const auto number = WholeNumber(value);
        if (!number) return "not a whole number: '" + EscapeText(value) + "'";
        if (*number < range->low || *number > range->high)
            return "out of range for the entry's type: " + std::to_string(range->low) + " to " +
                   std::to_string(range->high);
        return CheckRange(rule, static_cast<double>(*number));
    }
    if (entry.type == VarString) {
        if (entry.maxLength > 0 && value.size() > static_cast<size_t>(entry.maxLength))
            return "longer than the entry's " + std::to_string(entry.maxLength) + " bytes";
        if (rule.minimum || rule.maximum) return "a text entry has no range";
        return std::nullopt;
    }
    // An entry whose type the device did not say: only a range given by the rule is checked.
    if (rule.minimum || rule.maximum) {
        const auto number = RealNumber(value);
        if (!number) return "not a number: '" + EscapeText(value) + "'";
        return CheckRange(rule, *number);
    }
    return std::nullopt;
}

} // namespace

std::string EncodeLevel(const std::string &bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string level;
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
            if (i + 2 >= level.size()) return std::nullopt;
            const int high = digit(level[i + 1]), low = digit(level[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            const char byte = static_cast<char>(high * 16 + low);
            // One spelling per name: a byte that passes as itself is never encoded.
            if (std::isalnum(static_cast<unsigned char>(byte)) || byte == '_' || byte == '-' ||
                byte == '.')
                return std::nullopt;
            bytes += byte;
            i += 2;
        } else if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
            bytes += static_cast<char>(c);
        } else {
            return std::nullopt;
        }
    }
    return bytes;
}

std::optional<CommandTopic> ParseCommandTopic(const std::string &prefix, const std::string &topic) {
    if (topic.compare(0, prefix.size() + 1, prefix + "/") != 0) return std::nullopt;
    const std::string rest = topic.substr(prefix.size() + 1);
    const size_t first = rest.find('/');
    if (first == std::string::npos) return std::nullopt;
    const size_t second = rest.find('/', first + 1);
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

Command ParseCommand(const CommandTopic &topic, const std::string &payload) {
    Command command;
    command.topic = topic;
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
    if (topic.verb == CommandTopic::Verb::Call) {
        if (object.contains("value")) throw ConfigError("a call takes no value");
        return command;
    }
    if (!object.contains("value")) throw ConfigError("no 'value' in the command");
    const json &value = object["value"];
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

std::optional<std::string> Refusal(const DeviceConfig &device, const Command &command,
                                   const EntryInfo &entry) {
    const std::string name = "'" + EscapeText(command.topic.entry) + "'";
    if (command.topic.verb == CommandTopic::Verb::Call) {
        if (entry.kind == Kind::Variable || entry.kind == Kind::ReadOnly)
            return name + " is a variable, not a function: nothing to call";
        // Functions and entries of unknown kind only by exact name.
        if (!RuleFor(device.call, command.topic.entry, false))
            return "calling " + name + " is not allowed on device '" + device.name + "'";
        return std::nullopt;
    }
    if (entry.kind == Kind::ReadOnly) return name + " is read-only";
    if (entry.kind == Kind::Function || entry.kind == Kind::TextFunction)
        return name + " is a function: call it on its call topic";
    const CommandRule *rule =
        RuleFor(device.write, command.topic.entry, entry.kind == Kind::Variable);
    if (!rule) return "writing " + name + " is not allowed on device '" + device.name + "'";
    if (auto problem = CheckWriteValue(command, entry, *rule)) return name + ": " + *problem;
    return std::nullopt;
}

bool SameValue(const std::string &written, const std::string &readBack, int type) {
    if (type == VarBool) {
        const bool on = written == "True" || written == "true" || written == "1";
        return readBack == (on ? "True" : "False");
    }
    if (RangeOf(type)) {
        const auto a = WholeNumber(written), b = WholeNumber(readBack);
        return a && b && *a == *b;
    }
    if (type == VarString) return written == readBack;
    // Unknown type: the same text, or the same number written another way.
    if (written == readBack) return true;
    const auto a = RealNumber(written), b = RealNumber(readBack);
    return a && b && *a == *b;
}

} // namespace vartap::bridge
