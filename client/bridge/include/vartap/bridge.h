// The MQTT bridge behind `vartap bridge`: it samples each configured device, publishes what it
// reads to a broker, and takes write and call commands back, each checked against the allow-list
// of its device and the entry's kind before anything is sent. The topics and payloads are a
// stable contract, documented in docs/mqtt.md; this header is the code's side of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vartap/address.h"
#include "vartap/description.h"
#include "vartap/profile.h"

namespace vartap::bridge {

// A configuration that cannot be used, or a command that cannot be carried out. what() is one
// line naming the file or the command and what is wrong.
class ConfigError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Broker {
    std::string host = "127.0.0.1";
    uint16_t port = 1883;
    std::string clientId = "vartap-bridge";
    std::string username;
    std::string password; // from password_file or password_env; never printed
    std::string caFile;   // TLS with this CA when set
    int keepAliveS = 30;
};

// An entry the bridge may command. Read-only entries and functions are commanded only when named
// here exactly, never through a pattern.
struct CommandRule {
    std::string pattern;           // a name or a shell pattern (fnmatch)
    std::optional<double> minimum; // a write outside [minimum, maximum] is refused
    std::optional<double> maximum;
    bool Exact() const { return pattern.find_first_of("*?[") == std::string::npos; }
};

struct DeviceConfig {
    std::string name; // a topic level: letters, digits, '_' and '-'; not "bridge"
    Address address;
    std::vector<std::string> entries;  // read by name
    std::vector<std::string> patterns; // shell patterns over the names the device lists
    double rate = 1.0;                 // samples a second of each entry, at most
    // Publishes a second of single entries or groups: a name, or a pattern for a group (patterns
    // in name order, an exact name first); each at most `rate`. The entries are still read at
    // `rate`: these thin out what is published.
    std::map<std::string, double> rates;
    std::chrono::milliseconds timeout{500};
    int window = 4;                 // Reads in flight over UDP
    std::vector<CommandRule> write; // entries `.../set` may write
    std::vector<CommandRule> call;  // entries `.../call` may call
    // Units, scales, ranges and descriptions of its entries (a path relative to the config's
    // folder); checked against the device's own description before it is used.
    std::optional<Profile> profile;
};

struct Config {
    Broker broker;
    std::string prefix = "vartap"; // the first topic level(s)
    std::vector<DeviceConfig> devices;
    double keepAliveS = 30; // a value that does not change is published again after this
    double countersS = 10;  // counters are published this often
    int queueLimit = 10000; // values waiting for the broker, at most; more are dropped, counted
    int offlineAfter = 3;   // timeouts in a row that make a device offline
    bool retainValues = false;
    std::string homeAssistantPrefix; // discovery messages under this prefix when set
    int mqttVersion = 5;             // 5, or 3 for MQTT 3.1.1 (results on the result topic only)
};

// Reads and checks a JSON configuration. Secrets are read from the files or the environment the
// configuration names. Throws ConfigError naming the file and the key.
Config LoadConfig(const std::string &path);
// `folder` is where relative profile paths start ("" for the working directory).
Config ParseConfig(const std::string &text, const std::string &where,
                   const std::string &folder = "");

// A topic level made of device bytes: letters, digits, '_', '-' and '.' pass, every other byte
// (the MQTT wildcards '+' and '#', '/', '%', spaces, controls, bytes above 0x7F) becomes %HH, so
// no entry name can add levels or subscribe to others. DecodeLevel undoes it (nothing for text
// that is not such an encoding).
std::string EncodeLevel(const std::string &bytes);
std::optional<std::string> DecodeLevel(const std::string &level);

// What a command topic asks: "<prefix>/<device>/set/<entry>" or "<prefix>/<device>/call/<entry>",
// the entry's name encoded by EncodeLevel.
struct CommandTopic {
    std::string device;
    std::string entry; // the device's bytes
    enum class Verb { Write, Call } verb = Verb::Write;
};
std::optional<CommandTopic> ParseCommandTopic(const std::string &prefix, const std::string &topic);

// A command's payload: the value as plain text, or JSON {"value": ..., "id": ...} (a number or
// a string value; "id" any string up to 128 bytes, echoed in the result). A call takes "" or {}
// or {"id": ...}. Throws ConfigError for anything else.
struct Command {
    CommandTopic topic;
    std::string value;
    std::string id;
};
Command ParseCommand(const CommandTopic &topic, const std::string &payload);

// The rule of `rules` that lets `name` be commanded: an exact name first, then, with
// `patternsAllowed` (an entry the device says is a variable), a pattern; nothing when none does.
const CommandRule *AllowingRule(const std::vector<CommandRule> &rules, const std::string &name,
                                bool patternsAllowed);

// Nothing when `command` may be sent to the device; otherwise why not, one line. `profile`, when
// given, narrows the range as the rule does. Checks the
// allow-list (patterns only for entries the device says are variables, exact names for the rest;
// read-only entries and functions are never written), then the value against the entry's type
// and the rule's range (ValueRefusal): text the type cannot hold is refused, never stored as
// something else.
std::optional<std::string> Refusal(const DeviceConfig &device, const Command &command,
                                   const EntryDescription &entry,
                                   const EntryProfile *profile = nullptr);

// Runs the bridge until StopRequested() (a signal). Connects with a back-off, re-publishes the
// retained state after every reconnect, and prints one line per event worth a user's attention.
// Returns the exit status: 0 after a stop, 3 when the broker refused the login.
int Run(const Config &config);

} // namespace vartap::bridge
