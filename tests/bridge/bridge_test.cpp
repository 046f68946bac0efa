// The bridge's configuration, topic names and the checks every command passes before it is sent.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vartap/bridge.h"
#include "vartap/engine.h"

namespace {

using namespace vartap::bridge;

// A whole device object, spliced into larger configs as one element of "devices". It is a char
// array, so wherever it would follow a bare literal it is wrapped in std::string first: two arrays
// cannot be added with +.
const char kDevice[] = R"({"name": "pump", "address": "udp://127.0.0.1:10400",
                           "entries": ["count"]})";

// Builds a config with one device whose name and address are already given and are followed by a
// comma. The caller therefore passes at least one field, without a trailing comma, and brings its
// own "entries" because none is added here.
std::string WithDevice(const std::string &deviceFields) {
    return R"({"devices": [{"name": "pump", "address": "udp://127.0.0.1:10400", )" + deviceFields +
           "}]}";
}

// Gives almost every key a value that differs from what an absent key would leave, so a field the
// parser forgot to copy shows up. The exception is the MQTT version, which is left out to see its
// default.
TEST(BridgeConfig, DefaultsAndAFullDevice) {
    const Config config = ParseConfig(
        R"({"broker": {"host": "localhost", "port": 1884, "client_id": "b1"}, "prefix": "site/a",
            "devices": [{"name": "pump-1", "address": "udp://127.0.0.1:10400",
                         "entries": ["count"], "patterns": ["t*"], "rate": 10,
                         "rates": {"count": 2}, "write": [{"entry": "count", "min": 0, "max": 9},
                         "flag"], "call": ["reset"]}]})",
        "cfg.json");
    EXPECT_EQ(config.broker.host, "localhost");
    EXPECT_EQ(config.broker.port, 1884);
    EXPECT_EQ(config.prefix, "site/a");
    ASSERT_EQ(config.devices.size(), 1u);
    const DeviceConfig &device = config.devices[0];
    EXPECT_EQ(device.address.ToString(), "udp://127.0.0.1:10400");
    // The device is const, so at() is the way to look up the rate. A missing key throws and fails
    // the test, where operator[] on a mutable map would have inserted a zero.
    EXPECT_EQ(device.rates.at("count"), 2);
    // Fatal on purpose: the next two checks index the list and would read past its end if a rule
    // were missing.
    ASSERT_EQ(device.write.size(), 2u);
    EXPECT_EQ(device.write[0].maximum, 9);
    // The second rule was written as the bare string "flag", the short form without a range, while
    // the first was an object. Both forms land in the one list in the order of the JSON.
    EXPECT_TRUE(device.write[1].Exact());
    // No "mqtt_version" appears in the text above, so 5 is the default.
    EXPECT_EQ(config.mqttVersion, 5);
}

// The config names where the password is found, either a file or an environment variable, and the
// parser fetches it. A password written directly in the config has to be refused.
TEST(BridgeConfig, SecretsComeFromAFileOrTheEnvironmentNeverTheConfig) {
    const std::string path = ::testing::TempDir() + "bridge-secret";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ParseConfig opens it. The second line is there to show that the password ends at
    // the first line feed.
    std::ofstream(path) << "s3cret\nignored\n";
    EXPECT_EQ(ParseConfig(R"({"broker": {"username": "u", "password_file": ")" + path +
                              R"("}, "devices": [)" + kDevice + "]}",
                          "c")
                  .broker.password,
              "s3cret");
    // The last argument lets the call replace a value the environment already holds. The variable
    // stays set for the rest of the test process, hence the distinctive name.
    setenv("VARTAP_TEST_MQTT_PASSWORD", "from-env", 1);
    EXPECT_EQ(ParseConfig(R"({"broker": {"password_env": "VARTAP_TEST_MQTT_PASSWORD"},
                              "devices": [)" +
                              std::string(kDevice) + "]}",
                          "c")
                  .broker.password,
              "from-env");
    try {
        ParseConfig(
            R"({"broker": {"password": "plain"}, "devices": [)" + std::string(kDevice) + "]}", "c");
        FAIL() << "a password in the config was taken";
    } catch (const ConfigError &error) {
        // The refusal may not repeat the password, since error texts end up on terminals and in
        // logs. This is why the exception is caught here and not merely expected with
        // EXPECT_THROW.
        EXPECT_EQ(std::string(error.what()).find("plain"), std::string::npos) << error.what();
    }
}

// Each case has one fault, and the message must point at it. Some cases also fix which check
// speaks first: with "devices" given twice as an empty list the duplicate key is reported, not the
// emptiness, and a rate of 1e400, too large for a double, counts as bad JSON and not as a rate out
// of range.
TEST(BridgeConfig, BadConfigsNameTheFileAndTheProblem) {
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[", "cfg.json is not JSON"},
        {R"({"devices": [], "devices": []})", "the key \"devices\" is given twice"},
        {"[]", "must be a JSON object"},
        {R"({"devices": []})", "'devices' must be a non-empty list"},
        {R"({"devices": [)" + std::string(kDevice) + R"(], "colour": 1})", "unknown key 'colour'"},
        {WithDevice(R"("entries": [])"), "nothing is read unless named"},
        {WithDevice(R"("entries": ["a"], "rate": 0)"), "'rate' must be from"},
        {WithDevice(R"("entries": ["a"], "rate": 1e400)"), "is not JSON"},
        {WithDevice(R"("entries": ["a"], "timeout_ms": 1.5)"), "'timeout_ms' must be a whole"},
        {WithDevice(R"("entries": ["a"], "write": [{"entry": "a", "min": 5, "max": 1}])"),
         "'min' is above 'max'"},
        {WithDevice(R"("entries": ["a"], "profile": "/nonexistent/device.json")"), "'profile':"},
        {WithDevice(R"("entries": ["a"], "write": [{"entry": "a", "step": 1}])"),
         "unknown key 'step'"},
        {R"({"devices": [{"name": "a/b", "address": "udp://127.0.0.1", "entries": ["x"]}]})",
         "'name' must be"},
        {R"({"devices": [{"name": "bridge", "address": "udp://127.0.0.1", "entries": ["x"]}]})",
         "the bridge's own topic level"},
        {R"({"devices": [{"name": "a", "address": "tcp://x", "entries": ["x"]}]})", "address"},
        {R"({"devices": [)" + std::string(kDevice) + "," + kDevice + "]}", "used twice"},
        {R"({"prefix": "a/#", "devices": [)" + std::string(kDevice) + "]}", "'prefix'"},
        {R"({"broker": {"port": 0}, "devices": [)" + std::string(kDevice) + "]}",
         "'port' must be from 1"},
        {R"({"broker": {"mqtt_version": 4}, "devices": [)" + std::string(kDevice) + "]}",
         "'mqtt_version'"},
    };
    for (const auto &c : cases) {
        try {
            ParseConfig(c.text, "cfg.json");
            // Non-fatal, so one config that is wrongly accepted does not hide the results of the
            // cases after it.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const ConfigError &error) {
            const std::string message = error.what();
            // rfind with position 0 can match only at the very start, so this is a prefix test: 0
            // when the message begins with the file name, npos otherwise.
            EXPECT_EQ(message.rfind("cfg.json", 0), 0u) << message;
            EXPECT_NE(message.find(c.message), std::string::npos) << c.text << " -> " << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

// Bytes outside the plain set become % and two upper-case hex digits: "/" is 0x2F, so "a/b" turns
// into "a%2Fb" and stays one topic level. The percent sign is encoded as well ("50%" gives
// "50%25"), otherwise decoding could not tell it from the start of an escape.
TEST(BridgeTopics, EntryNamesCannotAddLevelsOrWildcards) {
    const struct {
        std::string bytes, level;
    } cases[] = {
        {"count", "count"},
        {"a/b", "a%2Fb"},
        {"+", "%2B"},
        {"#", "%23"},
        {"50%", "50%25"},
        {"two words", "two%20words"},
        {"cr\rtab\t", "cr%0Dtab%09"},
        {std::string("n\0ul", 4), "n%00ul"},
        {"\xff\xfe", "%FF%FE"},
        {"x.y-z_1", "x.y-z_1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(EncodeLevel(c.bytes), c.level);
        // DecodeLevel returns an optional, and an empty one never equals a string, so a refused
        // level fails here without a separate check.
        EXPECT_EQ(DecodeLevel(c.level), c.bytes) << c.level;
    }
    // One spelling per name: an encoded letter, a bad escape or a raw wildcard is no name.
    for (const char *bad : {"%41", "%2", "%zz", "a+b", "a#", "%2f", "a b"})
        EXPECT_FALSE(DecodeLevel(bad).has_value()) << bad;
}

// A command topic is the prefix, the device, "set" or "call", and one encoded entry level. The
// refused topics each break one part: another verb, no entry, an entry spread over two levels,
// another prefix, an empty entry, a prefix with no slash after it ("site/apump"), and an escape
// for a letter that needs none.
TEST(BridgeTopics, CommandTopics) {
    auto write = ParseCommandTopic("site/a", "site/a/pump/set/a%2Fb");
    ASSERT_TRUE(write);
    EXPECT_EQ(write->device, "pump");
    // The entry comes back decoded, so later checks compare the device's own name and not its
    // topic spelling.
    EXPECT_EQ(write->entry, "a/b");
    EXPECT_EQ(write->verb, CommandTopic::Verb::Write);
    auto call = ParseCommandTopic("site/a", "site/a/pump/call/reset");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->verb, CommandTopic::Verb::Call);
    for (const char *other :
         {"site/a/pump/values/count", "site/a/pump/set", "site/a/pump/set/a/b", "site/b/pump/set/x",
          "site/a/pump/set/", "site/apump/set/x", "site/a/pump/set/%41"})
        EXPECT_FALSE(ParseCommandTopic("site/a", other)) << other;
}

// A payload is either bare text, taken as the value, or a JSON object with "value" and an optional
// "id". A Write needs a value and a Call must not have one, which is why the empty payload is good
// for a Call and bad for a Write.
TEST(BridgeCommands, Payloads) {
    const CommandTopic set{"pump", "count", CommandTopic::Verb::Write};
    const CommandTopic call{"pump", "reset", CommandTopic::Verb::Call};
    EXPECT_EQ(ParseCommand(set, "42").value, "42");
    const Command json = ParseCommand(set, R"({"value": -7, "id": "c1"})");
    EXPECT_EQ(json.value, "-7");
    EXPECT_EQ(json.id, "c1");
    // JSON's true is turned into "True", the spelling that Refusal accepts for a Boolean variable
    // in the next test; a lower-case "true" would be refused there.
    EXPECT_EQ(ParseCommand(set, R"({"value": true})").value, "True");
    EXPECT_EQ(ParseCommand(set, R"({"value": "text"})").value, "text");
    EXPECT_EQ(ParseCommand(call, "").value, "");
    EXPECT_EQ(ParseCommand(call, R"({"id": "x"})").id, "x");
    // The first element is a full std::pair and settles the type of the list, which lets the
    // others be plain braces.
    for (const auto &bad : {std::pair{set, std::string("")},
                            {set, R"({"value": [1]})"},
                            {set, R"({"value": null})"},
                            {set, R"({"id": "no value"})"},
                            {set, R"({"value": 1, "extra": 2})"},
                            {set, "{broken"},
                            {set, R"({"value": 1, "id": 5})"},
                            {call, "now"},
                            {call, R"({"value": 1})"},
                            {set, R"({"value": 1, "id": ")" + std::string(129, 'x') + R"("})"}})
        EXPECT_THROW(ParseCommand(bad.first, bad.second), ConfigError) << bad.second;
}

// Refusal takes the device's rules, the command and what is known of the entry, and gives either
// nothing or the reason for refusing. The cases pair one set of rules with entries of different
// kinds and types, so each shows which check decides.
TEST(BridgeCommands, TheAllowListKindsAndTypesDecideBeforeAnythingIsSent) {
    const Config config = ParseConfig(
        WithDevice(R"("entries": ["count"], "write": [{"entry": "count", "min": 0, "max": 100},
                       "mode", "label", "t*", "spare"], "call": ["reset", "r*"])"),
        "c");
    // A reference into config, which therefore has to outlive the whole test body.
    const DeviceConfig &device = config.devices[0];
    auto of = [](vartap::EntryKind kind, int type, int maxLength = 0) {
        vartap::EntryDescription entry;
        entry.kind = kind;
        entry.type = type;
        entry.maxLength = maxLength;
        return entry;
    };
    using vartap::EntryKind;
    const auto int32 = of(EntryKind::Variable, VarInt32);
    const auto int8 = of(EntryKind::Variable, VarInt8);
    const auto boolean = of(EntryKind::Variable, VarBool);
    // The 4 is the longest text in bytes: "abcd" fits exactly and "abcde" is one too long.
    const auto text = of(EntryKind::Variable, VarString, 4);
    const auto readOnly = of(EntryKind::ReadOnly, VarInt32);
    const auto function = of(EntryKind::Function, VarAction);
    const auto gain = of(EntryKind::Variable, VarFloat);
    // Describes nothing, as when the device's kind information is not available. A rule that names
    // the entry exactly, like "spare" or "reset", still allows the command, but the pattern "t*"
    // does not.
    const vartap::EntryDescription unknown{};
    auto write = [](const std::string &entry, const std::string &value) {
        return Command{{"pump", entry, CommandTopic::Verb::Write}, value, ""};
    };
    auto call = [](const std::string &entry) {
        return Command{{"pump", entry, CommandTopic::Verb::Call}, "", ""};
    };
    // The reason is matched as a fragment. Type limits hold without any range in the rule: "mode"
    // has none, yet 300 is refused for an 8-bit variable while -128, its lowest value, passes.
    const struct {
        Command command;
        vartap::EntryDescription entry;
        const char *refusal; // nullptr: allowed
    } cases[] = {
        {write("count", "42"), int32, nullptr},
        {write("count", "101"), int32, "out of range"},
        {write("count", "-1"), int32, "out of range"},
        {write("count", "0.5"), int32, "not a whole number"},
        {write("count", "12abc"), int32, "not a whole number"},
        {write("mode", "300"), int8, "-128 to 127"},
        {write("mode", "-128"), int8, nullptr},
        {write("mode", "off"), boolean, "not a Boolean"},
        {write("mode", "True"), boolean, nullptr},
        {write("mode", "true"), boolean, "not a Boolean"}, // the device would store 1 for "false"
        {write("temp", "0.5"), gain, nullptr},
        {write("temp", "nan"), gain, "not a number"},
        {write("label", "abcd"), text, nullptr},
        {write("label", "abcde"), text, "longer than the entry's 4 bytes"},
        {write("temp", "5"), int32, nullptr},         // a pattern allows a variable
        {write("temp", "5"), unknown, "not allowed"}, // but not an entry of unknown kind
        {write("spare", "anything"), unknown, nullptr},
        {write("count", "5"), readOnly, "read-only"},
        {write("reset", "1"), function, "a function"},
        {write("other", "1"), int32, "not allowed"},
        {write("count", std::string("1\n2")), int32, "line feed"},
        {call("reset"), function, nullptr},
        {call("reset"), unknown, nullptr},
        {call("run"), function, "not allowed"}, // patterns never call
        {call("count"), int32, "not a function"},
        {call("nothing"), function, "not allowed"},
    };
    // A profile's range narrows the rule's: count's rule allows 0 to 100, the profile 10 to 200.
    vartap::EntryProfile profile;
    // The two ranges are intersected: the larger minimum, max(0, 10) = 10, and the smaller
    // maximum, min(100, 200) = 100. So 5 is refused although the rule alone would allow it, and 50
    // passes both.
    profile.minimum = 10;
    profile.maximum = 200;
    EXPECT_EQ(Refusal(device, write("count", "5"), int32, &profile),
              "'count': out of range: allowed 10 to 100");
    EXPECT_FALSE(Refusal(device, write("count", "50"), int32, &profile));
    for (const auto &c : cases) {
        const auto refusal = Refusal(device, c.command, c.entry);
        if (c.refusal == nullptr) {
            EXPECT_FALSE(refusal) << c.command.topic.entry << " " << c.command.value << ": "
                                  << refusal.value_or("");
        } else {
            // Fatal, because the next line dereferences the optional.
            ASSERT_TRUE(refusal) << c.command.topic.entry << " " << c.command.value;
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        }
    }
}

} // namespace
