// The bridge's configuration file: every key checked, one-line errors naming the file and the key.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vartap/bridge.h"
#include "vartap/client.h"
#include "vartap/json_file.h"

namespace vartap::bridge {
namespace {

using nlohmann::json;

// Throws ConfigError with `where` in front. Callers grow `where` as they descend, so a message can
// read "bridge.json: devices[2]: 'name' must be ...". [[noreturn]] lets the callers carry on after
// a failed check without a return of their own.
[[noreturn]] void Fail(const std::string &where, const std::string &what) {
    throw ConfigError(where + ": " + what);
}

// `object` must already be known to be a JSON object, which callers check first. The key comes
// from the user's file, so it is escaped before it goes into the one-line message.
void OnlyKeys(const json &object, const std::set<std::string> &known, const std::string &where) {
    for (const auto &item : object.items())
        if (known.count(item.key()) == 0)
            Fail(where, "unknown key '" + EscapeText(item.key()) + "'");
}

// Only an absent key gives `fallback`. A key that is present but null is refused as not a string,
// and a present "" is returned as it is, so callers that need text test for empty themselves.
std::string Text(const json &object, const std::string &key, const std::string &where,
                 const std::string &fallback) {
    if (!object.contains(key)) return fallback;
    // Indexing a const json with a key it lacks is undefined, so the contains() test above has to
    // come first.
    if (!object[key].is_string()) Fail(where, "'" + key + "' must be a string");
    return object[key].get<std::string>();
}

// Both bounds are inclusive and whole numbers are accepted too. `fallback` is returned without a
// range check, so the caller must pass one that suits it.
double Number(const json &object, const std::string &key, const std::string &where, double fallback,
              double low, double high) {
    if (!object.contains(key)) return fallback;
    const json &value = object[key];
    if (!value.is_number()) Fail(where, "'" + key + "' must be a number");
    const double number = value.get<double>();
    // NaN compares false with both bounds, so it needs the isfinite test; so does infinity when a
    // caller passes HUGE_VAL as a bound.
    if (!std::isfinite(number) || number < low || number > high) {
        // A stream prints the bounds briefly, 0.001 as "0.001", where std::to_string would give
        // "0.001000".
        std::ostringstream range;
        range << "'" << key << "' must be from " << low << " to " << high;
        Fail(where, range.str());
    }
    return number;
}

// Like Number, but for counts and ports: 5 passes, while 5.0 is refused because the JSON parser
// holds it as a floating-point value.
long Integer(const json &object, const std::string &key, const std::string &where, long fallback,
             long low, long high) {
    if (!object.contains(key)) return fallback;
    const json &value = object[key];
    if (!value.is_number_integer()) Fail(where, "'" + key + "' must be a whole number");
    const long number = value.get<long>();
    if (number < low || number > high)
        Fail(where,
             "'" + key + "' must be from " + std::to_string(low) + " to " + std::to_string(high));
    return number;
}

// An absent key gives an empty list, the same as []. Order and duplicates are kept as written.
std::vector<std::string> Names(const json &object, const std::string &key,
                               const std::string &where) {
    std::vector<std::string> names;
    if (!object.contains(key)) return names;
    if (!object[key].is_array()) Fail(where, "'" + key + "' must be a list of names");
    for (const json &name : object[key]) {
        if (!name.is_string() || name.get<std::string>().empty())
            Fail(where, "'" + key + "' must hold non-empty strings");
        names.push_back(name.get<std::string>());
    }
    return names;
}

// Each list item is either a plain string, which leaves both bounds unset, or an object such as
// {"entry": "speed", "min": 0, "max": 10}. An absent key gives no rules, and AllowingRule then
// finds nothing that permits a command.
std::vector<CommandRule> Rules(const json &object, const std::string &key,
                               const std::string &where) {
    std::vector<CommandRule> rules;
    if (!object.contains(key)) return rules;
    if (!object[key].is_array()) Fail(where, "'" + key + "' must be a list");
    for (const json &item : object[key]) {
        CommandRule rule;
        if (item.is_string()) {
            rule.pattern = item.get<std::string>();
        } else if (item.is_object()) {
            const std::string at = where + " '" + key + "'";
            OnlyKeys(item, {"entry", "min", "max"}, at);
            rule.pattern = Text(item, "entry", at, "");
            // Number's fallback of 0 is never used here: without the contains() test a missing
            // bound would become a real limit of 0 instead of staying unset. The infinite range
            // leaves only the finite check.
            if (item.contains("min"))
                rule.minimum = Number(item, "min", at, 0, -HUGE_VAL, HUGE_VAL);
            if (item.contains("max"))
                rule.maximum = Number(item, "max", at, 0, -HUGE_VAL, HUGE_VAL);
            // Equal bounds are allowed and permit a single value; "min" 5 with "max" 2 is refused.
            if (rule.minimum && rule.maximum && *rule.minimum > *rule.maximum)
                Fail(at, "'min' is above 'max' for '" + EscapeText(rule.pattern) + "'");
        } else {
            Fail(where, "'" + key + "' must hold names or {\"entry\", \"min\", \"max\"} objects");
        }
        // Catches both forms at once: an empty string, and an object whose "entry" is missing or
        // empty.
        if (rule.pattern.empty()) Fail(where, "'" + key + "' names an empty entry");
        rules.push_back(rule);
    }
    return rules;
}

// The name is used as one topic level, so '/', '+' and '#' must not get in. The narrow character
// set also lets later messages quote the name without escaping it.
bool ValidDeviceName(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

// A secret from a file (its first line) or an environment variable; never from the file itself.
std::string Secret(const json &broker, const std::string &where) {
    // Refused even when one of the other two keys is given. The message leaves out the value, so
    // the password does not end up in an error line.
    if (broker.contains("password"))
        Fail(where, "'password' is not read from the configuration: use 'password_file' or "
                    "'password_env'");
    const std::string file = Text(broker, "password_file", where, "");
    const std::string env = Text(broker, "password_env", where, "");
    if (!file.empty() && !env.empty())
        Fail(where, "give 'password_file' or 'password_env', not both");
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) Fail(where, "'password_file' " + EscapeText(file) + " cannot be read");
        std::string line;
        std::getline(in, line);
        // getline removes only the '\n', so a file with CRLF line ends would otherwise leave a
        // '\r' at the end of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (!env.empty()) {
        const char *value = std::getenv(env.c_str());
        // Only an unset variable is an error; one that is set but empty gives an empty password.
        if (value == nullptr) Fail(where, "'password_env': " + EscapeText(env) + " is not set");
        return value;
    }
    return {};
}

} // namespace

// Works from the top level down to the devices and throws at the first problem, so a caller gets a
// complete Config or none. `folder` is used only to find profiles with relative paths. Keys left
// out keep Config's own defaults or the fallbacks given here.
Config ParseConfig(const std::string &text, const std::string &where, const std::string &folder) {
    json root;
    try {
        root = ParseStrictJson(text, where);
    } catch (const JsonFileError &error) {
        // `where` was already handed to the parser, so its message is passed on as it is and not
        // through Fail, which would add the prefix again.
        throw ConfigError(error.what());
    }
    if (!root.is_object()) Fail(where, "must be a JSON object");
    // Runs before any value is read, so a misspelt key is reported and not quietly replaced by its
    // default.
    OnlyKeys(root,
             {"broker", "prefix", "devices", "keepalive_s", "counters_s", "queue_limit",
              "offline_after", "retain_values", "home_assistant"},
             where);
    Config config;
    if (root.contains("broker")) {
        const json &broker = root["broker"];
        const std::string at = where + ": broker";
        if (!broker.is_object()) Fail(at, "must be an object");
        OnlyKeys(broker,
                 {"host", "port", "client_id", "username", "password", "password_file",
                  "password_env", "ca_file", "keepalive_s", "mqtt_version"},
                 at);
        config.broker.host = Text(broker, "host", at, config.broker.host);
        if (config.broker.host.empty()) Fail(at, "'host' is empty");
        // The range check comes before the cast: 65536 would otherwise wrap to port 0.
        config.broker.port = static_cast<uint16_t>(Integer(broker, "port", at, 1883, 1, 65535));
        config.broker.clientId = Text(broker, "client_id", at, config.broker.clientId);
        if (config.broker.clientId.empty() || config.broker.clientId.size() > 64)
            Fail(at, "'client_id' must be 1 to 64 bytes");
        config.broker.username = Text(broker, "username", at, "");
        config.broker.password = Secret(broker, at);
        config.broker.caFile = Text(broker, "ca_file", at, "");
        // This whole number of seconds belongs to the broker settings; the top-level key of the
        // same name is a separate setting that takes fractions.
        config.broker.keepAliveS =
            static_cast<int>(Integer(broker, "keepalive_s", at, 30, 5, 3600));
        config.mqttVersion = static_cast<int>(Integer(broker, "mqtt_version", at, 5, 3, 5));
        // The range 3 to 5 above lets 4 through, so it is refused on its own here.
        if (config.mqttVersion == 4) Fail(at, "'mqtt_version' is 5 or 3 (for 3.1.1)");
    }
    config.prefix = Text(root, "prefix", where, config.prefix);
    // A slash at either end would make an empty topic level. Slashes inside are fine, so
    // "site/vartap" is a valid prefix. The default passes through the same test.
    if (config.prefix.empty() || config.prefix.find_first_of("+#") != std::string::npos ||
        config.prefix.front() == '/' || config.prefix.back() == '/')
        Fail(where, "'prefix' must be topic levels without wildcards, e.g. \"vartap\"");
    config.keepAliveS = Number(root, "keepalive_s", where, config.keepAliveS, 0.01, 86400);
    config.countersS = Number(root, "counters_s", where, config.countersS, 1, 86400);
    config.queueLimit = static_cast<int>(Integer(root, "queue_limit", where, 10000, 1, 1000000));
    config.offlineAfter = static_cast<int>(Integer(root, "offline_after", where, 3, 1, 1000));
    if (root.contains("retain_values")) {
        if (!root["retain_values"].is_boolean())
            Fail(where, "'retain_values' must be true or false");
        config.retainValues = root["retain_values"].get<bool>();
    }
    if (root.contains("home_assistant")) {
        const json &ha = root["home_assistant"];
        const std::string at = where + ": home_assistant";
        if (!ha.is_object()) Fail(at, "must be an object");
        OnlyKeys(ha, {"prefix"}, at);
        // The object's presence matters, not only its content: an empty {} already sets the prefix
        // to "homeassistant", while leaving the key out keeps Config's default.
        config.homeAssistantPrefix = Text(ha, "prefix", at, "homeassistant");
        if (config.homeAssistantPrefix.empty() ||
            config.homeAssistantPrefix.find_first_of("+#") != std::string::npos)
            Fail(at, "'prefix' must be topic levels without wildcards");
    }
    // contains() comes first because `root` is not const, and indexing it with a missing key would
    // add a null member.
    if (!root.contains("devices") || !root["devices"].is_array() || root["devices"].empty())
        Fail(where, "'devices' must be a non-empty list");
    std::set<std::string> seen;
    size_t index = 0;
    for (const json &item : root["devices"]) {
        // Counts from 0, so the first device is reported as devices[0]. The index is used because
        // the name has not been checked yet.
        const std::string at = where + ": devices[" + std::to_string(index++) + "]";
        if (!item.is_object()) Fail(at, "must be an object");
        OnlyKeys(item,
                 {"name", "address", "entries", "patterns", "rate", "rates", "timeout_ms", "window",
                  "write", "call", "profile"},
                 at);
        DeviceConfig device;
        device.name = Text(item, "name", at, "");
        if (!ValidDeviceName(device.name))
            Fail(at, "'name' must be 1 to 64 letters, digits, '_' or '-'");
        if (device.name == "bridge")
            Fail(at, "'bridge' is the bridge's own topic level: give the device another name");
        // insert() reports false in `second` when the name is already there, so the later of two
        // equal names gets the error.
        if (!seen.insert(device.name).second)
            Fail(at, "the name '" + device.name + "' is used twice");
        try {
            device.address = ParseAddress(Text(item, "address", at, ""));
        } catch (const AddressError &error) {
            // Rethrown as ConfigError, so the message also says which device has the bad address.
            Fail(at, error.what());
        }
        device.entries = Names(item, "entries", at);
        device.patterns = Names(item, "patterns", at);
        if (device.entries.empty() && device.patterns.empty())
            Fail(at, "give 'entries' or 'patterns': nothing is read unless named");
        // Must be read before 'rates', which uses it as the upper bound.
        device.rate = Number(item, "rate", at, 1.0, 0.001, 10000);
        if (item.contains("rates")) {
            // An entry's own rate may only be slower than or equal to the device's: with "rate" 2,
            // an entry at 0.5 passes and one at 5 is refused.
            if (!item["rates"].is_object()) Fail(at, "'rates' must map entry names to rates");
            for (const auto &rate : item["rates"].items())
                device.rates[rate.key()] =
                    Number(item["rates"], rate.key(), at + " rates", 1, 0.001, device.rate);
        }
        device.timeout = std::chrono::milliseconds(Integer(item, "timeout_ms", at, 500, 1, 60000));
        device.window = static_cast<int>(Integer(item, "window", at, 4, 1, 256));
        device.write = Rules(item, "write", at);
        device.call = Rules(item, "call", at);
        const std::string profile = Text(item, "profile", at, "");
        if (!profile.empty()) {
            // A relative path counts from the configuration's folder: "conf" and "pump.json" give
            // "conf/pump.json". An absolute path, or one with no folder known, is used as written.
            const std::string path =
                profile.front() == '/' || folder.empty() ? profile : folder + "/" + profile;
            try {
                device.profile = LoadProfile(path);
            } catch (const ProfileError &error) {
                Fail(at, std::string("'profile': ") + error.what());
            }
        }
        config.devices.push_back(std::move(device));
    }
    return config;
}

// The raw path opens the file and gives the folder; the escaped one goes into messages. A path
// without a slash gives an empty folder, so profile paths are then used as written.
Config LoadConfig(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError(EscapeText(path) + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    const size_t slash = path.rfind('/');
    return ParseConfig(text.str(), EscapeText(path),
                       slash == std::string::npos ? std::string() : path.substr(0, slash));
}

} // namespace vartap::bridge
