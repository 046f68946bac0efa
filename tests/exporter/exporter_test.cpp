// The exporter as a library: its configuration and /probe checks, the exposition text, and
// scrapes of fake devices on loopback that stay silent, answer late or answer with errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_device.h"
#include "vartap/exporter.h"

namespace {

using namespace vartap::exporter;
using std::chrono::milliseconds;
using vartap::Address;
using vartap::ParseAddress;
using Clock = std::chrono::steady_clock;

// Returns the error's text, or an empty string when the JSON is accepted. Only ConfigError is
// caught: any other exception leaves the function and fails the test, so the callers also check
// the kind of exception.
std::string ConfigErrorOf(const std::string &json) {
    try {
        ParseConfig(json, "test.json");
    } catch (const ConfigError &error) {
        return error.what();
    }
    return "";
}

// The first device sets neither timeout nor retries and takes both from the top level, while the
// second overrides both with its own values.
TEST(Config, ReadsDevicesWithDefaultsFromTheTopLevel) {
    const Config c = ParseConfig(R"({
        "listen": "0.0.0.0:9999", "parallel": 4, "timeout_ms": 250, "retries": 1,
        "allow_serial": ["/dev/ttyUSB0"],
        "devices": [
            {"name": "pump", "address": "udp://10.0.0.5:10001", "entries": ["count", "level", "count"]},
            {"address": "udp://[::1]", "patterns": ["temp_*"], "text": true, "timeout_ms": 50,
             "retries": 0},
            {"address": "serial:///dev/ttyACM0", "entries": ["flag"], "baud": 9600}
        ]})",
                                 "test.json");
    EXPECT_EQ(c.listen, "0.0.0.0:9999");
    EXPECT_EQ(c.parallel, 4u);
    ASSERT_EQ(c.devices.size(), 3u);
    EXPECT_EQ(c.devices[0].name, "pump");
    EXPECT_EQ(c.devices[0].address.ToString(), "udp://10.0.0.5:10001");
    // The list names count twice. The repeat is dropped and the order of first mention is kept.
    EXPECT_EQ(c.devices[0].entries, (std::vector<std::string>{"count", "level"}));
    EXPECT_EQ(c.devices[0].timeout, milliseconds(250));
    EXPECT_EQ(c.devices[0].retries, 1);
    EXPECT_FALSE(c.devices[0].text);
    // A device without a name is called by its address in canonical form, which adds the default
    // port 10000.
    EXPECT_EQ(c.devices[1].name, "udp://[::1]:10000");
    EXPECT_EQ(c.devices[1].patterns, (std::vector<std::string>{"temp_*"}));
    EXPECT_TRUE(c.devices[1].text);
    EXPECT_EQ(c.devices[1].timeout, milliseconds(50));
    EXPECT_EQ(c.devices[1].retries, 0);
    EXPECT_EQ(c.devices[2].address.kind, Address::Kind::Serial);
    EXPECT_EQ(c.devices[2].address.path, "/dev/ttyACM0");
    EXPECT_EQ(c.devices[2].address.baud, 9600);
    // The list holds just what allow_serial gave. The configured device's own path, /dev/ttyACM0,
    // is not added to it.
    EXPECT_EQ(c.allowSerial, (std::vector<std::string>{"/dev/ttyUSB0"}));
}

TEST(Config, DefaultsListenOnLoopback) {
    const Config c = ParseConfig("{}", "x");
    // Only the host is compared, so the default port can change without breaking this test.
    EXPECT_EQ(ParseListen(c.listen).first, "127.0.0.1");
    EXPECT_TRUE(c.devices.empty());
    EXPECT_TRUE(c.probe);
    EXPECT_FALSE(ParseConfig(R"({"probe": false})", "x").probe);
}

struct BadConfig {
    const char *json;
    const char *message; // a part of the one-line error
};

// The fixture holds no state and only carries the table's rows to the test body.
class BadConfigs : public testing::TestWithParam<BadConfig> {};

TEST_P(BadConfigs, AreRefusedWithOneLineNamingThePlace) {
    const std::string message = ConfigErrorOf(GetParam().json);
    // Stops when the JSON was accepted, since the checks below would then search an empty message.
    ASSERT_FALSE(message.empty()) << GetParam().json;
    EXPECT_NE(message.find(GetParam().message), std::string::npos) << message;
    // Each error must begin with the file name that was passed to ParseConfig.
    EXPECT_EQ(message.rfind("test.json", 0), 0u) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadConfigs,
    testing::Values(
        BadConfig{"{", "test.json is not JSON"},
        BadConfig{"[]", "the top level: must be an object"},
        BadConfig{R"({"devicez": []})", "unknown key 'devicez'"},
        BadConfig{R"({"devices": {}})", "devices: must be a list"},
        BadConfig{R"({"devices": [{"entries": ["a"]}]})", "devices[0]: no \"address\""},
        BadConfig{R"({"devices": [{"address": "tcp://h:1", "entries": ["a"]}]})",
                  "devices[0].address: address 'tcp://h:1': use udp://"},
        BadConfig{R"({"devices": [{"address": "udp://h:0", "entries": ["a"]}]})",
                  "the port must be a number from 1 to 65535, not '0'"},
        BadConfig{R"({"devices": [{"address": "udp://h:70000", "entries": ["a"]}]})",
                  "not '70000'"},
        BadConfig{R"({"devices": [{"address": "udp://h:1x", "entries": ["a"]}]})", "not '1x'"},
        BadConfig{R"({"devices": [{"address": "udp://::1", "entries": ["a"]}]})", "in brackets"},
        BadConfig{R"({"devices": [{"address": "udp://", "entries": ["a"]}]})", "not a host name"},
        BadConfig{R"({"devices": [{"address": "serial://dev/tty", "entries": ["a"]}]})",
                  "absolute path"},
        BadConfig{R"({"devices": [{"address": "udp://h"}]})",
                  "reads only the entries it is told to"},
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": []}]})",
                  "reads only the entries"},
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": [""]}]})", "cannot be empty"},
        BadConfig{
            R"({"devices": [{"address": "udp://h", "entries": ["0123456789012345678901234567890123456789"]}]})",
            "devices[0].entries: entry '0123456789012345678901234567890123456789' cannot be read"},
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": [7]}]})",
                  "devices[0].entries[0]: must be a string"},
        BadConfig{R"({"devices": [{"address": "udp://h", "patterns": [""]}]})",
                  "a pattern cannot be empty"},
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": ["a"], "colour": 1}]})",
                  "devices[0]: unknown key 'colour'"},
        BadConfig{
            R"({"devices": [{"address": "udp://h", "entries": ["a"]}, {"address": "udp://h:10000", "entries": ["b"]}]})",
            "devices[1].name: 'udp://h:10000' names two devices"},
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": ["a"], "text": "yes"}]})",
                  "devices[0].text: must be true or false"},
        BadConfig{R"({"timeout_ms": 0})", "timeout_ms: must be a whole number from 1 to 60000"},
        BadConfig{R"({"timeout_ms": 1.5})", "timeout_ms: must be a whole number"},
        BadConfig{R"({"retries": -1})", "retries: must be a whole number from 0"},
        BadConfig{R"({"parallel": 0})", "parallel: must be a whole number from 1"},
        BadConfig{R"({"probe": 0})", "probe: must be true or false"},
        BadConfig{R"({"listen": "127.0.0.1"})",
                  "listen: listen address '127.0.0.1': give the port"},
        BadConfig{R"({"allow_serial": ["ttyUSB0"]})",
                  "allow_serial: 'ttyUSB0' is not an absolute path"},
        // Strict JSON: what nlohmann would throw as another kind of exception, or take silently.
        BadConfig{R"({"timeout_ms": 1e400})", "test.json is not JSON: number overflow"},
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": [1e400]}]})", "is not JSON"},
        BadConfig{R"({"probe": true, "probe": false})", "the key \"probe\" is given twice"},
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": ["a"], "entries": ["b"]}]})",
                  "the key \"entries\" is given twice"},
        BadConfig{
            "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]"
            "]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
            "nests lists and objects deeper than 64"},
        BadConfig{R"({"name": "\ud800"})", "is not JSON"},
        // A NUL is shown, not an end to the message.
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": ["a\u0000b"]}]})",
                  "entry 'a\\0b' cannot be read"},
        BadConfig{R"({"devices": [{"address": "udp://h", "patterns": ["t\u0000*"]}]})",
                  "pattern 't\\0*' holds a NUL"},
        BadConfig{R"({"devices": [{"address": "udp://h\u0000x", "entries": ["a"]}]})",
                  "'h\\0x' is not a host name"},
        BadConfig{R"({"devices": [{"address": "udp://h", "entries": ["a"], "c\u0000d": 1}]})",
                  "unknown key 'c\\0d'"},
        BadConfig{R"({"allow_udp": ["10.0.0.0/33"]})", "allow_udp[0]: UDP range '10.0.0.0/33'"},
        BadConfig{R"({"allow_udp": ["::1"]})", "goes in brackets"},
        BadConfig{R"({"allow_udp": ["10.0.0.1:9-8"]})", "the last port is below the first"},
        BadConfig{R"({"probe_parallel": 0})", "probe_parallel: must be a whole number from 1"},
        BadConfig{R"({"probe_timeout_max_ms": 60001})", "probe_timeout_max_ms: must be"}));

TEST(Config, AConfigFileWithANumberTooLargeIsAConfigErrorNamingTheFile) {
    const std::string path = testing::TempDir() + "exporter-1e400.json";
    {
        // The inner block closes the stream, so the text is on disk before LoadConfig opens the
        // file.
        std::ofstream file(path);
        file << R"({"timeout_ms": 1e400})";
    }
    try {
        LoadConfig(path);
        // ADD_FAILURE records the failure without leaving the test, so the temporary file is still
        // removed.
        ADD_FAILURE() << "1e400 was taken";
    } catch (const ConfigError &error) {
        // The error must start with the full path, as the fixed name test.json does in the table
        // above.
        EXPECT_EQ(std::string(error.what()).rfind(path + " is not JSON", 0), 0u) << error.what();
    }
    std::remove(path.c_str());
}

// The hosts passed in are numeric addresses, so resolving them needs no name server.
vartap::UdpEndpoint Endpoint(const std::string &host, uint16_t port) {
    return vartap::ResolveUdp(host, port);
}

TEST(UdpRanges, MatchAddressesAndPorts) {
    struct Case {
        const char *range;
        const char *host;
        uint16_t port;
        bool in;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.0.0.1", 10000, true},
        {"127.0.0.0/8", "127.255.1.2", 1, true},
        {"127.0.0.0/8", "128.0.0.1", 10000, false},
        {"10.0.0.5", "10.0.0.5", 7, true},
        {"10.0.0.5", "10.0.0.6", 7, false},
        {"10.0.0.0/24:10000", "10.0.0.200", 10000, true},
        {"10.0.0.0/24:10000", "10.0.0.200", 10001, false},
        {"10.0.0.0/24:10000-10099", "10.0.0.1", 10099, true},
        {"10.0.0.0/24:10000-10099", "10.0.0.1", 10100, false},
        {"10.0.0.0/23", "10.0.1.9", 5, true},
        {"10.0.0.0/23", "10.0.2.9", 5, false},
        {"0.0.0.0/0", "192.0.2.1", 5, true},
        {"[::1]", "::1", 10000, true},
        {"[::1]", "127.0.0.1", 10000, false},
        {"127.0.0.0/8", "::1", 10000, false},
        {"[fd00::/8]:10000", "fd12::5", 10000, true},
        {"[fd00::/8]:10000", "fe80::5", 10000, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(InRange(ParseUdpRange(c.range), Endpoint(c.host, c.port)), c.in)
            << c.range << " " << c.host << ":" << c.port;
}

TEST(UdpRanges, ProbesGoToLoopbackOnlyUnlessAllowedAndNeverToGroupsOrUnspecified) {
    // The default configuration has no UDP list, which leaves loopback as the only permitted
    // target.
    Config loopback;
    // These ranges cover every IPv4 and IPv6 address, so a target that is still refused is refused
    // for being a group, broadcast or unspecified address and not for being outside the list.
    Config wide = ParseConfig(R"({"allow_udp": ["0.0.0.0/0", "[::/0]"],
        "devices": [{"address": "udp://192.0.2.7:10005", "entries": ["a"]}]})",
                              "x");
    // The list names one loopback address. The configured device lies outside it and is reachable
    // only through its own entry, and only at port 10005.
    Config narrow = ParseConfig(R"({"allow_udp": ["127.0.0.2"],
        "devices": [{"address": "udp://192.0.2.7:10005", "entries": ["a"]}]})",
                                "x");
    struct Case {
        // A pointer lets many rows refer to the same three configurations.
        const Config *config;
        const char *target;
        bool allowed;
    };
    const Case cases[] = {
        {&loopback, "udp://127.0.0.1:10000", true},
        {&loopback, "udp://127.3.4.5:1", true},
        {&loopback, "udp://[::1]:10000", true},
        {&loopback, "udp://192.0.2.1:10000", false},
        {&loopback, "udp://0.0.0.0:10000", false},
        {&wide, "udp://192.0.2.1:10000", true},
        {&wide, "udp://224.0.0.1:10000", false},
        {&wide, "udp://239.1.2.3:10000", false},
        {&wide, "udp://255.255.255.255:10000", false},
        {&wide, "udp://0.0.0.0:10000", false},
        {&wide, "udp://[ff02::1]:10000", false},
        {&wide, "udp://[::]:10000", false},
        {&narrow, "udp://127.0.0.1:10000", false}, // a list replaces the loopback default
        {&narrow, "udp://127.0.0.2:10000", true},
        {&narrow, "udp://192.0.2.7:10005", true}, // a configured device's address
        {&narrow, "udp://192.0.2.7:10006", false},
    };
    for (const auto &c : cases) {
        const Address target = ParseAddress(c.target);
        // The check is given both the written target and the endpoint it resolves to.
        EXPECT_EQ(ProbeAllowed(*c.config, target, Endpoint(target.host, target.port)), c.allowed)
            << c.target;
    }
}

TEST(Address, CanonicalForms) {
    // A missing UDP port becomes 10000, an IPv6 host keeps its brackets and a serial path passes
    // through unchanged.
    const std::pair<const char *, const char *> cases[] = {
        {"udp://localhost", "udp://localhost:10000"},
        {"udp://127.0.0.1:7", "udp://127.0.0.1:7"},
        {"udp://[::1]:5", "udp://[::1]:5"},
        {"udp://[fe80::1]", "udp://[fe80::1]:10000"},
        {"serial:///dev/ttyUSB0", "serial:///dev/ttyUSB0"},
    };
    for (const auto &[text, canonical] : cases)
        EXPECT_EQ(ParseAddress(text).ToString(), canonical);
}

TEST(Listen, TakesHostAndPortOrAFreePort) {
    // Port 0 asks the system for a free port when listening. A device address refuses it, as the
    // table of bad configurations shows.
    EXPECT_EQ(ParseListen("127.0.0.1:0"), (std::pair<std::string, uint16_t>{"127.0.0.1", 0}));
    EXPECT_EQ(ParseListen("[::1]:9910"), (std::pair<std::string, uint16_t>{"::1", 9910}));
    // A listen address needs a host before the colon, and its port must fit in 65535.
    EXPECT_THROW(ParseListen(":9910"), ConfigError);
    EXPECT_THROW(ParseListen("localhost:99999"), ConfigError);
}

using Params = std::multimap<std::string, std::string>;

// Works like ConfigErrorOf for a probe's parameters: an empty string means that they were
// accepted. Without a second argument the default configuration applies.
std::string ProbeErrorOf(const Params &params, const Config &config = Config{}) {
    try {
        ProbeDevice(params, config);
    } catch (const ConfigError &error) {
        return error.what();
    }
    return "";
}

TEST(Probe, BuildsTheDeviceFromItsParameters) {
    Config config;
    config.timeout = milliseconds(300);
    // Params is a multimap, so entry can be repeated. Equal keys keep their insertion order, which
    // is why count comes before level below.
    const Device d = ProbeDevice({{"target", "udp://127.0.0.1:10001"},
                                  {"entry", "count"},
                                  {"entry", "level"},
                                  {"pattern", "t*"},
                                  {"text", "1"}},
                                 config);
    EXPECT_EQ(d.name, "udp://127.0.0.1:10001");
    EXPECT_EQ(d.entries, (std::vector<std::string>{"count", "level"}));
    EXPECT_EQ(d.patterns, (std::vector<std::string>{"t*"}));
    EXPECT_TRUE(d.text);
    // No timeout_ms was given, so the configuration's 300 ms applies. The next check shows a
    // parameter overriding it.
    EXPECT_EQ(d.timeout, milliseconds(300));
    EXPECT_EQ(
        ProbeDevice({{"target", "udp://h"}, {"entry", "a"}, {"timeout_ms", "20"}}, config).timeout,
        milliseconds(20));
}

TEST(Probe, RefusesBadRequests) {
    // A target has to appear exactly once, so both none and two give the same message. Strings
    // with a NUL inside are built with an explicit length: 15 characters of address, the NUL and 5
    // more make 21. The value 10001 is one above the default limit for a probe's timeout.
    const std::pair<Params, const char *> cases[] = {
        {{{"entry", "a"}}, "give one target"},
        {{{"target", "udp://a"}, {"target", "udp://b"}, {"entry", "a"}}, "give one target"},
        {{{"target", "http://a"}, {"entry", "a"}}, "use udp://HOST:PORT"},
        {{{"target", "udp://a:0"}, {"entry", "a"}}, "the port must be"},
        {{{"target", "udp://a"}}, "reads only the entries it is told to"},
        {{{"target", "udp://a"}, {"entry", ""}}, "cannot be empty"},
        {{{"target", "udp://a"}, {"entry", "a"}, {"entries", "b"}}, "unknown parameter 'entries'"},
        {{{"target", "udp://a"}, {"entry", "a"}, {"text", "yes"}}, "text: must be 0, 1"},
        {{{"target", "udp://a"}, {"entry", "a"}, {"timeout_ms", "0"}}, "timeout_ms: must be"},
        {{{"target", "udp://a"}, {"entry", "a"}, {"timeout_ms", "-5"}}, "timeout_ms: must be"},
        {{{"target", "serial:///dev/ttyS0"}, {"entry", "a"}}, "is not allowed"},
        {{{"target", "udp://a"}, {"entry", "a"}, {"timeout_ms", "10001"}},
         "timeout_ms: must be a number from 1 to 10000"},
        {{{"target", "udp://a"}, {"entry", std::string("x\0y", 3)}}, "entry 'x\\0y'"},
        {{{"target", "udp://a"}, {"pattern", std::string("x\0*", 3)}}, "pattern 'x\\0*'"},
        {{{"target", std::string("udp://127.0.0.1\0.evil", 21)}, {"entry", "a"}},
         "'127.0.0.1\\0.evil' is not a host name"},
        {{{"target", "udp://a"}, {"entry", "a"}, {std::string("x\0y", 3), "1"}},
         "unknown parameter 'x\\0y'"},
    };
    for (const auto &[params, message] : cases) {
        const std::string error = ProbeErrorOf(params);
        EXPECT_NE(error.find(message), std::string::npos) << "got: " << error;
    }
}

TEST(Probe, TimeoutsAreBoundedByTheProbeLimit) {
    Config config;
    config.probeTimeoutMax = milliseconds(500);
    // The limit itself is allowed: 500 passes and 501 is refused, not shortened.
    EXPECT_EQ(
        ProbeDevice({{"target", "udp://h"}, {"entry", "a"}, {"timeout_ms", "500"}}, config).timeout,
        milliseconds(500));
    EXPECT_NE(ProbeErrorOf({{"target", "udp://h"}, {"entry", "a"}, {"timeout_ms", "501"}}, config),
              "");
    // The config's default is cut to the limit too.
    config.timeout = milliseconds(2000);
    // No timeout was asked for here, so the 2000 ms default becomes 500 ms without an error.
    EXPECT_EQ(ProbeDevice({{"target", "udp://h"}, {"entry", "a"}}, config).timeout,
              milliseconds(500));
}

TEST(Probe, OpensOnlySerialPathsTheConfigAllows) {
    const Config c = ParseConfig(R"({"allow_serial": ["/dev/ttyUSB0"],
        "devices": [{"address": "serial:///dev/ttyACM0", "entries": ["a"], "baud": 9600}]})",
                                 "x");
    // This path is permitted by allow_serial alone and gets the default speed of 115200.
    EXPECT_EQ(ProbeDevice({{"target", "serial:///dev/ttyUSB0"}, {"entry", "a"}}, c).address.baud,
              115200);
    // A configured device's path is permitted without being listed, and the probe takes over that
    // device's speed of 9600.
    EXPECT_EQ(ProbeDevice({{"target", "serial:///dev/ttyACM0"}, {"entry", "a"}}, c).address.baud,
              9600);
    // This path is in neither place, so the probe is refused.
    EXPECT_NE(ProbeErrorOf({{"target", "serial:///dev/ttyUSB1"}, {"entry", "a"}}, c), "");
}

TEST(Values, NumbersAndBoolsBecomeSamplesAndNothingElse) {
    // A number is an optional minus, digits, an optional point with digits after it and an
    // optional exponent with digits. It must fill the whole text, so a space at either end gives
    // an empty result. Accepted numbers keep their spelling, so 2E+10 is not rewritten. The
    // booleans count only with their capital letter.
    const std::pair<const char *, const char *> cases[] = {
        {"True", "1"},
        {"False", "0"},
        {"42", "42"},
        {"-3", "-3"},
        {"0", "0"},
        {"1.25", "1.25"},
        {"-0.5", "-0.5"},
        {"", ""},
        {"-", ""},
        {"1.", ""},
        {".5", ""},
        {"1e5", "1e5"},
        {"-1.5e-07", "-1.5e-07"},
        {"2E+10", "2E+10"},
        {"1e", ""},
        {"1e-", ""},
        {"e5", ""},
        {"0x10", ""},
        {"inf", ""},
        {"NaN", ""},
        {" 1", ""},
        {"1 ", ""},
        {"--1", ""},
        {"hello", ""},
        {"void", ""},
        {"true", ""},
        {"12s", ""},
    };
    for (const auto &[value, number] : cases)
        EXPECT_EQ(NumberText(value), number) << value;
}

TEST(Labels, EscapeDeviceBytesThenTheExpositionCharacters) {
    // Two escapes follow each other. The first makes unprintable bytes visible and doubles a
    // backslash, and the second escapes backslashes and quotes for the label. One backslash
    // therefore becomes two and then four, while a quote is printable and gains a single backslash
    // in the second step. Bytes that do not form valid UTF-8 are shown one by one.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\\\\\b"}, // \ -> \\ (visible) -> \\\\ (exposition)
        {"a\nb", "a\\\\nb"},    // line feed -> \n (visible) -> \\n
        {std::string("a\0b", 3), "a\\\\0b"},
        {"\x01\x7f", "\\\\x01\\\\x7f"},
        {"\xff", "\\\\xff"},                       // not UTF-8
        {"caf\xc3\xa9", "caf\xc3\xa9"},            // U+00E9 passes
        {"\xc2\x85", "\\\\xc2\\\\x85"},            // U+0085, a C1 control
        {"\xc0\x80", "\\\\xc0\\\\x80"},            // an overlong NUL
        {"\xed\xa0\x80", "\\\\xed\\\\xa0\\\\x80"}, // a surrogate
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // U+1F600 passes
        {"\xe2\x82", "\\\\xe2\\\\x82"},            // cut short
    };
    for (const auto &[bytes, label] : cases)
        EXPECT_EQ(LabelValue(bytes), label) << bytes;
}

// getline drops the line feeds, and a line feed at the very end adds no empty line.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Compares whole lines, so a right name with another value or an extra label does not count as
// found.
bool Has(const std::string &text, const std::string &line) {
    const auto lines = Lines(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Exposition, EachFamilyOnceWithHelpAndTypeBeforeItsSamples) {
    DeviceScrape a;
    a.device = "pump \"1\"";
    a.up = true;
    a.text = true;
    a.duration = 0.25;
    // Each sample is an entry, its value as the device sent it and the round trip in seconds. The
    // three cover a number, a boolean and text with a line feed.
    a.samples = {{"count", "42", 0.001}, {"flag", "True", 0.002}, {"label", "hi\n", 0.003}};
    // The array is indexed by the error kind. The kinds left at 0 are still written, as the
    // INVALID line checked below shows.
    a.errors[static_cast<size_t>(ErrorKind::Timeout)] = 3;
    // This device leaves up and text at their defaults, which are expected to print vartap_up 0
    // and to hide its text value.
    DeviceScrape b;
    b.device = "udp://127.0.0.1:10001";
    b.samples = {{"label", "hidden", 0.004}};
    const std::string text = Exposition({a, b});

    EXPECT_TRUE(Has(text, "vartap_up{device=\"pump \\\"1\\\"\"} 1"));
    EXPECT_TRUE(Has(text, "vartap_up{device=\"udp://127.0.0.1:10001\"} 0"));
    EXPECT_TRUE(Has(text, "vartap_value{device=\"pump \\\"1\\\"\",entry=\"count\"} 42"));
    EXPECT_TRUE(Has(text, "vartap_value{device=\"pump \\\"1\\\"\",entry=\"flag\"} 1"));
    // The line feed in the value is first made visible as a backslash and n, and then its
    // backslash is doubled.
    EXPECT_TRUE(Has(
        text, "vartap_text_info{device=\"pump \\\"1\\\"\",entry=\"label\",value=\"hi\\\\n\"} 1"));
    EXPECT_TRUE(Has(text, "vartap_errors_total{device=\"pump \\\"1\\\"\",kind=\"timeout\"} 3"));
    EXPECT_TRUE(
        Has(text, "vartap_errors_total{device=\"udp://127.0.0.1:10001\",kind=\"INVALID\"} 0"));
    EXPECT_TRUE(Has(text, "vartap_scrape_duration_seconds{device=\"pump \\\"1\\\"\"} 0.25"));
    EXPECT_TRUE(
        Has(text, "vartap_round_trip_seconds{device=\"pump \\\"1\\\"\",entry=\"count\"} 0.001"));
    // Text is neither a value nor, on a device without text turned on, an info sample.
    for (const auto &line : Lines(text))
        EXPECT_FALSE(line.rfind("vartap_value{", 0) == 0 && line.find("label") != std::string::npos)
            << line;
    // The second device's text must not appear under any family.
    EXPECT_EQ(text.find("value=\"hidden\""), std::string::npos);

    // Every sample line belongs to the family announced last, and each family is announced once.
    std::map<std::string, int> helps, types;
    // HELP opens a family, TYPE must name the same one, and every sample up to the next HELP must
    // carry that name. A sample written under another family's heading fails at its own line.
    std::string family;
    for (const auto &line : Lines(text)) {
        std::istringstream words(line);
        std::string first, second, name;
        words >> first >> second >> name;
        if (first == "#" && second == "HELP") {
            ++helps[name];
            family = name;
        } else if (first == "#" && second == "TYPE") {
            ++types[name];
            EXPECT_EQ(name, family);
        } else {
            // A sample's name ends at the brace that opens its labels.
            EXPECT_EQ(line.substr(0, line.find('{')), family) << line;
        }
    }
    // The six are up, value, text_info, errors_total, scrape_duration_seconds and
    // round_trip_seconds.
    EXPECT_EQ(helps.size(), 6u);
    for (const auto &[name, count] : helps)
        EXPECT_EQ(count, 1) << name;
    for (const auto &[name, count] : types)
        EXPECT_EQ(count, 1) << name;
}

TEST(Exposition, LabelsMadeOnceGiveTheSameTextAsLabelsEscapedEachTime) {
    DeviceScrape a;
    a.device = "pump \"1\" \\ \xff";
    a.up = true;
    a.text = true;
    // The last number of each sample is its position in the list of names given to MakeLabels
    // below, so the two orders must stay the same.
    a.samples = {{"count", "42", 0.001, 0},
                 {std::string("we\0ird\n", 7), "7", 0.002, 1},
                 {"label", "hi", 0.003, 2}};
    a.errors[2] = 5;
    // This text is made while the labels are still unset, and serves as the reference for the
    // labels made in advance.
    const std::string escaped = Exposition({a});
    a.labels = MakeLabels(a.device, {"count", std::string("we\0ird\n", 7), "label"});
    EXPECT_EQ(Exposition({a}), escaped);
    // Comparing the two texts would not notice an error that both share, so the escaped form of
    // the odd name is also checked by itself.
    EXPECT_NE(escaped.find("entry=\"we\\\\0ird\\\\n\""), std::string::npos) << escaped;
}

TEST(Exposition, SecondsAreWrittenToTheNanosecond) {
    // At most nine decimals are written, rounded and without trailing zeros: 1.0000000004 becomes
    // 1 and 59.9999999996 becomes 60. Small values are written out in full, so 1.5083e-05 reads
    // 0.000015083.
    const std::pair<double, const char *> cases[] = {
        {0, "0"},
        {3, "3"},
        {0.25, "0.25"},
        {0.000148132, "0.000148132"},
        {1.5083e-05, "0.000015083"},
        {1.0000000004, "1"},
        {59.9999999996, "60"},
        {12.3456789012, "12.345678901"},
    };
    for (const auto &[seconds, text] : cases) {
        DeviceScrape s;
        s.device = "d";
        s.duration = seconds;
        EXPECT_TRUE(Has(Exposition({s}),
                        std::string("vartap_scrape_duration_seconds{device=\"d\"} ") + text))
            << seconds;
    }
}

// The poller takes a Read's value by QuickValue and everything else by ParseReply: the two must
// agree on every reply QuickValue takes.
TEST(Replies, TheQuickValueCheckTakesOnlyWhatParseReplyTakes) {
    // Completes a body with its checksum in signed decimal and a line feed, which is how a reply
    // ends.
    const auto signed_ = [](const std::string &body) {
        return body + std::to_string(vartap::WireChecksum(body)) + "\n";
    };
    // The literal is split after the NUL because \042 would be read as one octal escape. The
    // length 7 counts the name, the command, two digits and three NULs.
    const std::string good = signed_(std::string("a\0V\0"
                                                 "42\0",
                                                 7));
    // Each case after the well-formed ones changes one thing: the command, the number of fields,
    // the line feed or the way the checksum is written. The cases carry no expected result,
    // because the loop at the end compares the two functions with each other.
    std::vector<std::string> cases = {
        good,
        signed_(std::string("a\0V\0\0", 5)), // an empty value
        signed_(std::string("a\0V\0"
                            "-7\0",
                            7)),
        signed_(std::string("a\0E\0"
                            "oops\0",
                            9)), // not a V
        signed_(std::string("a\0VX\0"
                            "1\0",
                            7)), // a longer command field
        signed_(std::string("a\0V\0"
                            "1\0"
                            "2\0",
                            9)),         // a field too many
        good.substr(0, good.size() - 1), // no line feed
        std::string("a\0V\0"
                    "42\0",
                    7) +
            "+123\n",
        std::string("a\0V\0"
                    "42\0",
                    7) +
            "0123\n",
        std::string("a\0V\0"
                    "42\0",
                    7) +
            "-0\n",
        std::string("a\0V\0"
                    "42\0",
                    7) +
            "99999\n",
        std::string("a\0V\0"
                    "42\0",
                    7) +
            "\n",
        "INVALID\n",
    };
    // Index 5 is the second digit of the value, so 42 becomes 43 while the checksum still belongs
    // to 42.
    std::string flipped = good;
    flipped[5] = '3';
    cases.push_back(flipped); // the checksum no longer matches
    // The same checksum with a leading zero (after its minus): a value whose checksum is short.
    for (int value = 0; value < 100000; ++value) {
        // Searches for the first value whose checksum has at most four digits, so that a zero can
        // be put in front without exceeding five.
        const std::string body = std::string("a\0V\0", 4) + std::to_string(value) + '\0';
        const int sum = vartap::WireChecksum(body);
        if (std::abs(sum) >= 10000) continue;
        std::string digits = std::to_string(std::abs(sum));
        // A sum of 1234 gives 01234 here and -1234 on the next line, while a sum of -1234 gives
        // -01234.
        cases.push_back(body + (sum < 0 ? "-0" : "0") + digits + "\n");
        if (sum >= 0) cases.push_back(body + "-" + digits + "\n"); // a minus the device never sent
        if (sum == 0) cases.push_back(body + "-0\n");
        break;
    }
    for (const auto &bytes : cases) {
        const auto quick = vartap::QuickValue(bytes, 1);
        // The agreement is tested in one direction only. QuickValue may turn down a reply that
        // ParseReply takes, but what it takes must be a Value with the same text.
        if (!quick) continue;
        const vartap::Reply full = vartap::ParseReply(bytes, "a", "R");
        EXPECT_EQ(full.kind, vartap::ReplyKind::Value) << vartap::EscapeText(bytes);
        EXPECT_EQ(std::string(*quick), full.text) << vartap::EscapeText(bytes);
    }
    // Without this line a QuickValue that refused everything would pass the loop above.
    EXPECT_TRUE(vartap::QuickValue(good, 1));
}

// Names the device by its canonical address and leaves retries, patterns and text at their
// defaults for a test to set.
Device DeviceAt(const FakeDevice &fake, std::vector<std::string> entries, milliseconds timeout) {
    Device d;
    d.address = ParseAddress(fake.address());
    d.name = d.address.ToString();
    d.entries = std::move(entries);
    d.timeout = timeout;
    return d;
}

// The marker for a missing sample differs from an empty string, which could be a value the device
// sent.
std::string ValueOf(const DeviceScrape &s, const std::string &entry) {
    for (const auto &sample : s.samples)
        if (sample.entry == entry) return sample.value;
    return "<none>";
}

uint64_t ErrorsOf(const DeviceScrape &s, ErrorKind kind) {
    return s.errors[static_cast<size_t>(kind)];
}

// The order of the rows matters: tests set the behaviour of a Get by row number and expect matched
// names in this order. Listing the seven rows takes eight Gets, so a new row changes the counts
// checked below.
const std::vector<std::pair<std::string, std::string>> kTable = {
    {"count", "42"},   {"flag", "True"}, {"label", "hello"}, {"ping", "void"},
    {"temp_a", "-12"}, {"temp_b", "7"},  {"level", "3"},
};

TEST(Scrape, ReadsExactlyTheNamedEntries) {
    FakeDevice fake(kTable);
    Exporter exporter(Config{});
    const DeviceScrape s =
        exporter.Scrape(DeviceAt(fake, {"count", "flag", "label"}, milliseconds(2000)));
    EXPECT_TRUE(s.up);
    EXPECT_EQ(ValueOf(s, "count"), "42");
    EXPECT_EQ(ValueOf(s, "flag"), "True");
    EXPECT_EQ(ValueOf(s, "label"), "hello");
    // The entry ping was not asked for and must stay untouched.
    EXPECT_EQ(fake.Reads("ping"), 0);
    // With no pattern to match there is no need for the list of names, so the three requests are
    // the three Reads.
    EXPECT_EQ(fake.Gets(), 0);
    EXPECT_EQ(fake.Requests(), 3);
    fake.SetValue("count", "43");
    // The same exporter asks the device again and returns the new value, not the one it read
    // before.
    EXPECT_EQ(ValueOf(exporter.Scrape(DeviceAt(fake, {"count"}, milliseconds(2000))), "count"),
              "43");
}

TEST(Scrape, PatternsMatchOverTheGetListWhichIsKept) {
    FakeDevice fake(kTable);
    Exporter exporter(Config{});
    Device d = DeviceAt(fake, {"count"}, milliseconds(2000));
    // The second pattern also matches count, which is already named. The single Read of count
    // below shows that the two are merged.
    d.patterns = {"temp_*", "cou?t"};
    const DeviceScrape s = exporter.Scrape(d);
    EXPECT_TRUE(s.up);
    ASSERT_EQ(s.samples.size(), 3u);
    // The named entry comes first, followed by the matches in table order.
    EXPECT_EQ(s.samples[0].entry, "count");
    EXPECT_EQ(s.samples[1].entry, "temp_a");
    EXPECT_EQ(s.samples[2].entry, "temp_b");
    EXPECT_EQ(fake.Gets(), 8); // seven entries and the Get past the end
    EXPECT_EQ(fake.Reads("count"), 1);
    EXPECT_EQ(fake.Reads("ping"), 0);
    EXPECT_EQ(fake.Reads("level"), 0);
    exporter.Scrape(d);
    // The second scrape uses the kept names, so the Gets stay at 8, but the values are read anew.
    EXPECT_EQ(fake.Gets(), 8);
    EXPECT_EQ(fake.Reads("temp_b"), 2);
}

TEST(Scrape, AnInvalidAnswerHasTheNamesListedAgain) {
    FakeDevice fake(kTable);
    Exporter exporter(Config{});
    Device d = DeviceAt(fake, {"count"}, milliseconds(2000));
    d.patterns = {"temp_*"};
    EXPECT_EQ(exporter.Scrape(d).samples.size(), 3u);
    fake.AddEntry("temp_c", "5");
    // The new row matches the pattern but is not in the kept list, so there are still three
    // samples.
    EXPECT_EQ(exporter.Scrape(d).samples.size(), 3u) << "the list is kept between scrapes";
    EXPECT_EQ(fake.Gets(), 8);
    d.entries.push_back("gone"); // answered INVALID: the device's table may have changed
    EXPECT_EQ(ErrorsOf(exporter.Scrape(d), ErrorKind::Invalid), 1u);
    const DeviceScrape s = exporter.Scrape(d);
    // The first listing took 8 Gets. The table now has eight rows, so listing it again takes 9
    // more.
    EXPECT_EQ(fake.Gets(), 17);
    EXPECT_EQ(ValueOf(s, "temp_c"), "5");
}

TEST(Scrape, ARowTheDeviceCannotListIsSkippedAndCounted) {
    // kTable's rows: 0 count, 1 flag, 2 label, 3 ping, 4 temp_a, 5 temp_b, 6 level.
    FakeDevice fake(kTable);
    // Row 2 is label and row 4 is temp_a. Each matches one of the patterns, so both would have
    // been read if they had been listed.
    fake.SetGetBehaviour(2, FakeDevice::Behaviour::Invalid);
    fake.SetGetBehaviour(4, FakeDevice::Behaviour::E);
    Exporter exporter(Config{});
    Device d = DeviceAt(fake, {"count"}, milliseconds(2000));
    d.patterns = {"temp_*", "l*"};
    const DeviceScrape s = exporter.Scrape(d);
    EXPECT_TRUE(s.up);
    EXPECT_EQ(ValueOf(s, "count"), "42");
    EXPECT_EQ(ValueOf(s, "temp_b"), "7") << "the rows after a refused one are still listed";
    EXPECT_EQ(ValueOf(s, "level"), "3");
    EXPECT_EQ(ValueOf(s, "label"), "<none>") << "an unlisted row is not read";
    EXPECT_EQ(ErrorsOf(s, ErrorKind::Invalid), 1u);
    EXPECT_EQ(ErrorsOf(s, ErrorKind::E), 1u);
    // Seven rows and the Get past the end: a refused row is neither asked for again nor taken as
    // the end of the table.
    EXPECT_EQ(fake.Gets(), 8);
}

TEST(Scrape, AGetWithNoAnswerOrACorruptReplyEndsTheListingAndTheDeviceIsDown) {
    for (const auto behaviour :
         {FakeDevice::Behaviour::Silent, FakeDevice::Behaviour::BadChecksum}) {
        // Each behaviour gets a new device and a new exporter, so the counters start at zero.
        FakeDevice fake(kTable);
        // Row 0 is still answered, so the listing breaks off partway and not at its first request.
        fake.SetGetBehaviour(1, behaviour);
        Exporter exporter(Config{});
        Device d = DeviceAt(fake, {"count"}, milliseconds(300));
        d.patterns = {"temp_*"};
        const DeviceScrape s = exporter.Scrape(d);
        EXPECT_FALSE(s.up);
        // The sum leaves open which of the two kinds is counted, but requires exactly one error in
        // total.
        EXPECT_EQ(ErrorsOf(s, ErrorKind::Timeout) + ErrorsOf(s, ErrorKind::Corrupt), 1u);
        EXPECT_EQ(fake.Reads("count"), 0) << "nothing is read before the names are known";
    }
}

TEST(Scrape, ASilentDeviceCostsOneTimeoutAndIsDown) {
    FakeDevice fake(kTable);
    fake.SetSilent(true);
    Exporter exporter(Config{});
    const auto start = Clock::now();
    const DeviceScrape s =
        exporter.Scrape(DeviceAt(fake, {"count", "flag", "label"}, milliseconds(300)));
    const auto took = Clock::now() - start;
    EXPECT_FALSE(s.up);
    EXPECT_TRUE(s.samples.empty());
    EXPECT_EQ(ErrorsOf(s, ErrorKind::Timeout), 1u);
    // The lower bound is 10 ms under the timeout to allow for timer rounding. It shows that the
    // exporter really waited.
    EXPECT_GE(took, milliseconds(290));
    // Waiting for three Reads in turn would take at least 900 ms.
    EXPECT_LT(took, milliseconds(900)) << "three Reads waited their timeout each";
    fake.SetSilent(false);
    // The same exporter is used again, so this scrape succeeds with the earlier timeout still on
    // its counter.
    const DeviceScrape again = exporter.Scrape(DeviceAt(fake, {"count"}, milliseconds(2000)));
    EXPECT_TRUE(again.up);
    EXPECT_EQ(ErrorsOf(again, ErrorKind::Timeout), 1u) << "counters are kept between scrapes";
}

TEST(Scrape, ASlowDeviceCostsNoMoreThanItsTimeout) {
    FakeDevice fake(kTable);
    // With 300 ms for each reply and 700 ms for the whole scrape, the replies come at about 300
    // and 600 ms. The third would come at 900 ms and is cut off.
    fake.SetDelay(milliseconds(300));
    Exporter exporter(Config{});
    const auto start = Clock::now();
    const DeviceScrape s =
        exporter.Scrape(DeviceAt(fake, {"count", "flag", "level", "label"}, milliseconds(700)));
    const auto took = Clock::now() - start;
    // A device that runs out of time is down even though two values arrived, and those values are
    // kept.
    EXPECT_FALSE(s.up);
    EXPECT_EQ(s.samples.size(), 2u);
    EXPECT_EQ(ErrorsOf(s, ErrorKind::Timeout), 1u);
    EXPECT_LT(took, milliseconds(1000)) << "each Read waited its own timeout";
    // The fourth entry is never requested, because the time ran out during the third.
    EXPECT_EQ(fake.Reads("label"), 0);
}

TEST(Scrape, RetriesResendARequestThatGotNoReply) {
    FakeDevice fake(kTable);
    Exporter exporter(Config{});
    Device d = DeviceAt(fake, {"count", "flag"}, milliseconds(2000));
    // Only the first Read of flag goes unanswered, so a single resend is enough.
    fake.SetBehaviour("flag", FakeDevice::Behaviour::SilentOnce);
    d.retries = 1;
    const DeviceScrape s = exporter.Scrape(d);
    EXPECT_TRUE(s.up);
    EXPECT_EQ(ValueOf(s, "flag"), "True");
    // The Read that was lost and the one that was resent both reached the device.
    EXPECT_EQ(fake.Reads("flag"), 2);
    // The earlier silence was used up, so it is set again. Without a retry the same loss now
    // leaves the device down.
    fake.SetBehaviour("flag", FakeDevice::Behaviour::SilentOnce);
    d.retries = 0;
    EXPECT_FALSE(exporter.Scrape(d).up);
}

TEST(Scrape, ALateReplyIsNotTakenForTheNextScrapesAnswer) {
    FakeDevice fake(kTable);
    Exporter exporter(Config{});
    fake.SetValue("count", "1");
    fake.SetDelay(milliseconds(400));
    // The scrape gives up after 150 ms, while its reply arrives after about 400 ms.
    EXPECT_FALSE(exporter.Scrape(DeviceAt(fake, {"count"}, milliseconds(150))).up);
    // The late "1" comes in while the next scrape waits for its own answer, "2".
    fake.SetValue("count", "2");
    // The longer delay puts the new answer well behind the old one, so the stale reply is the
    // first to arrive and has to be passed over.
    fake.SetDelay(milliseconds(1000));
    const DeviceScrape s = exporter.Scrape(DeviceAt(fake, {"count"}, milliseconds(3000)));
    EXPECT_TRUE(s.up);
    EXPECT_EQ(ValueOf(s, "count"), "2");
}

TEST(Scrape, DeviceErrorsAreCountedByKindAndTheDeviceStaysUp) {
    FakeDevice fake(kTable);
    fake.SetBehaviour("flag", FakeDevice::Behaviour::E);
    fake.SetBehaviour("label", FakeDevice::Behaviour::Invalid);
    fake.SetBehaviour("temp_a", FakeDevice::Behaviour::ChecksumError);
    fake.SetBehaviour("temp_b", FakeDevice::Behaviour::BadChecksum);
    Exporter exporter(Config{});
    const Device d = DeviceAt(fake, {"flag", "label", "temp_a", "temp_b", "count", "nosuch"},
                              milliseconds(2000));
    // The first of two identical scrapes. The counters add up over both, so each total below is
    // twice what one scrape causes.
    exporter.Scrape(d);
    const DeviceScrape s = exporter.Scrape(d);
    EXPECT_TRUE(s.up);
    // Samples belong to one scrape, unlike the counters, so count appears once.
    ASSERT_EQ(s.samples.size(), 1u);
    EXPECT_EQ(ValueOf(s, "count"), "42");
    EXPECT_EQ(ErrorsOf(s, ErrorKind::Invalid), 4u); // label and nosuch, twice
    EXPECT_EQ(ErrorsOf(s, ErrorKind::Checksum), 2u);
    // A Read is answered by V only: an E to it does not answer it, like a wrong checksum.
    EXPECT_EQ(ErrorsOf(s, ErrorKind::Corrupt), 4u);
    EXPECT_EQ(ErrorsOf(s, ErrorKind::E), 0u);
    EXPECT_EQ(ErrorsOf(s, ErrorKind::Timeout), 0u);
}

TEST(Scrape, ADeviceWithNoneOfTheNamedEntriesIsDown) {
    FakeDevice fake(kTable);
    Exporter exporter(Config{});
    // The device answers both requests, so it is reachable, but no named entry exists and it is
    // reported down.
    const DeviceScrape none =
        exporter.Scrape(DeviceAt(fake, {"nosuch", "gone"}, milliseconds(2000)));
    EXPECT_FALSE(none.up) << "every entry named is unknown: nothing asked for is there";
    EXPECT_EQ(ErrorsOf(none, ErrorKind::Invalid), 2u);
    // One known entry among the named ones is enough for the device to be up.
    const DeviceScrape some =
        exporter.Scrape(DeviceAt(fake, {"nosuch", "count"}, milliseconds(2000)));
    EXPECT_TRUE(some.up);
    EXPECT_EQ(ValueOf(some, "count"), "42");
}

TEST(Scrape, AProbeOfAConfiguredDevicesAddressCountsApart) {
    FakeDevice fake(kTable);
    Config config;
    config.devices.push_back(DeviceAt(fake, {"count"}, milliseconds(2000)));
    Exporter exporter(config);
    // The probes go to the configured device's own address and each causes one INVALID.
    for (int i = 0; i < 3; ++i)
        exporter.Scrape(DeviceAt(fake, {"count", "nosuch"}, milliseconds(2000)));
    const DeviceScrape probe = exporter.Scrape(DeviceAt(fake, {"nosuch"}, milliseconds(2000)));
    // Three earlier errors and this one make 4. Probes of one address share their counters even
    // when they ask for different entries.
    EXPECT_EQ(ErrorsOf(probe, ErrorKind::Invalid), 4u);
    const std::vector<DeviceScrape> configured = exporter.ScrapeConfigured();
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_TRUE(configured[0].up);
    EXPECT_EQ(ErrorsOf(configured[0], ErrorKind::Invalid), 0u) << "the probes' errors are not its";
}

TEST(Scrape, ALinkThatCannotOpenIsATransportError) {
    Exporter exporter(Config{});
    Device d;
    // Opening this path fails. The failure comes back as a result with one transport error and is
    // not thrown.
    d.address = ParseAddress("serial:///nonexistent/tty");
    d.name = "gone";
    d.entries = {"count"};
    const DeviceScrape s = exporter.Scrape(d);
    EXPECT_FALSE(s.up);
    EXPECT_EQ(ErrorsOf(s, ErrorKind::Transport), 1u);
}

TEST(Scrape, TextValuesAreKeptForTextDevices) {
    FakeDevice fake(kTable);
    Exporter exporter(Config{});
    Device d = DeviceAt(fake, {"label", "count"}, milliseconds(2000));
    d.text = true;
    const std::string text = Exposition({exporter.Scrape(d)});
    // The device label is compared with the fake's address as it stands, because DeviceAt uses the
    // canonical address as the name.
    EXPECT_NE(text.find("vartap_text_info{device=\"" + fake.address() +
                        "\",entry=\"label\",value=\"hello\"} 1"),
              std::string::npos)
        << text;
    d.text = false;
    // The value is still read, but without the text setting it does not reach the output.
    EXPECT_EQ(Exposition({exporter.Scrape(d)}).find("hello"), std::string::npos);
}

// Counts this process's open descriptors through Linux's /proc. The iterator's own descriptor is
// included, but in each count alike, so two results can be compared.
size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

Config ConfigOf(std::vector<Device> devices, unsigned parallel) {
    Config c;
    c.devices = std::move(devices);
    c.parallel = parallel;
    return c;
}

TEST(Scrape, ADeadDeviceDoesNotDelayTheOthers) {
    std::vector<std::unique_ptr<FakeDevice>> fakes;
    std::vector<Device> devices;
    for (int i = 0; i < 6; ++i) {
        fakes.push_back(std::make_unique<FakeDevice>(kTable));
        devices.push_back(
            DeviceAt(*fakes.back(), {"count", "flag", "temp_a", "temp_b"}, milliseconds(1500)));
    }
    // The silent device sits in the middle of the list, so there are devices both before and after
    // it that it could hold up.
    fakes[2]->SetSilent(true);
    Exporter exporter(ConfigOf(devices, 4));
    const auto start = Clock::now();
    const auto scrapes = exporter.ScrapeConfigured();
    const auto took = Clock::now() - start;
    ASSERT_EQ(scrapes.size(), 6u);
    for (size_t i = 0; i < scrapes.size(); ++i) {
        // The results keep the order of the configuration, whichever device finishes first.
        EXPECT_EQ(scrapes[i].device, devices[i].name);
        if (i == 2) {
            EXPECT_FALSE(scrapes[i].up);
            continue;
        }
        EXPECT_TRUE(scrapes[i].up);
        EXPECT_EQ(scrapes[i].samples.size(), 4u);
        // The limit is half of the 1500 ms timeout, so a live device that waited for the silent
        // one would exceed it.
        EXPECT_LT(scrapes[i].duration, 0.75) << "device " << i << " waited for the dead one";
    }
    // Two timeouts in a row would take 3000 ms.
    EXPECT_LT(took, milliseconds(2900)) << "the whole scrape cost more than one timeout";
}

TEST(Scrape, AProbeOutsideTheAllowedRangesSendsNothing) {
    FakeDevice fake(kTable);
    Config config;
    config.allowUdp = {ParseUdpRange("127.0.0.2")};
    Exporter exporter(config);
    EXPECT_THROW(exporter.Scrape(DeviceAt(fake, {"count"}, milliseconds(300))), ConfigError);
    // Gives a datagram that was sent by mistake time to arrive before the requests are counted.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(fake.Requests(), 0);
    // The second range names the fake's exact address and port, which shows that the list was what
    // stopped the first probe.
    config.allowUdp = {ParseUdpRange("127.0.0.1:" + std::to_string(fake.port()))};
    Exporter allowed(config);
    EXPECT_TRUE(allowed.Scrape(DeviceAt(fake, {"count"}, milliseconds(2000))).up);
}

TEST(Scrape, ProbesBeyondTheBoundAreTurnedAwayAndConfiguredDevicesStillAnswer) {
    FakeDevice silent(kTable);
    // A silent device keeps each accepted probe busy for its full 1500 ms, so the places stay
    // taken while the others arrive.
    silent.SetSilent(true);
    FakeDevice live(kTable);
    Config config;
    config.probeParallel = 2;
    config.devices = {DeviceAt(live, {"count"}, milliseconds(1000))};
    Exporter exporter(config);
    std::vector<std::thread> probes;
    // Several threads add to this counter at the same time, so it is atomic.
    std::atomic<int> turnedAway{0};
    for (int i = 0; i < 6; ++i) {
        probes.emplace_back([&] {
            try {
                exporter.Scrape(DeviceAt(silent, {"count"}, milliseconds(1500)));
            } catch (const ProbeLimit &) {
                ++turnedAway;
            }
        });
    }
    // Allows the six threads to start and two of them to take the places before the configured
    // devices are scraped.
    std::this_thread::sleep_for(milliseconds(200));
    const auto start = Clock::now();
    const auto scrapes = exporter.ScrapeConfigured();
    EXPECT_LT(Clock::now() - start, milliseconds(500)) << "/metrics waited for the probes";
    ASSERT_EQ(scrapes.size(), 1u);
    EXPECT_TRUE(scrapes[0].up);
    // The threads use local variables by reference, so they must end before the test returns. The
    // counter is final only after the last join.
    for (auto &t : probes)
        t.join();
    // Six probes for two places leave four turned away.
    EXPECT_EQ(turnedAway, 4);
}

TEST(Scrape, AProbeTargetKeepsNoDescriptor) {
    // Probes of many targets leave the exporter's descriptors as they were: each target's state
    // is tags and counters, and every datagram goes out on the one shared socket.
    std::vector<std::unique_ptr<FakeDevice>> fakes;
    // All forty fakes are created before the first count, so their own sockets appear in both
    // counts.
    for (int i = 0; i < 40; ++i)
        fakes.push_back(std::make_unique<FakeDevice>(kTable));
    Exporter exporter(Config{});
    // This first scrape opens whatever the exporter keeps open, so that it is already part of the
    // count taken next.
    EXPECT_TRUE(exporter.Scrape(DeviceAt(*fakes[0], {"count"}, milliseconds(2000))).up);
    const auto before = OpenDescriptors();
    for (const auto &fake : fakes)
        EXPECT_TRUE(exporter.Scrape(DeviceAt(*fake, {"count"}, milliseconds(2000))).up);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Scrape, SilentDevicesAreAllWaitedForAtOnce) {
    // Every UDP device is read from one thread, each with its own deadline: `parallel` bounds only
    // what blocks (byte links, listings), so four silent devices cost one timeout, not four.
    std::vector<std::unique_ptr<FakeDevice>> fakes;
    std::vector<Device> devices;
    for (int i = 0; i < 4; ++i) {
        fakes.push_back(std::make_unique<FakeDevice>(kTable));
        fakes.back()->SetSilent(true);
        devices.push_back(DeviceAt(*fakes.back(), {"count"}, milliseconds(300)));
    }
    // With parallel at 1, waiting for the devices in turn would take four timeouts, or 1200 ms.
    Exporter exporter(ConfigOf(devices, 1));
    const auto start = Clock::now();
    for (const auto &s : exporter.ScrapeConfigured())
        EXPECT_FALSE(s.up);
    // The limit lies just under two timeouts of 300 ms, so even one device waited for after
    // another would exceed it.
    EXPECT_LT(Clock::now() - start, milliseconds(590))
        << "the silent devices were waited for in turn";
}

} // namespace
