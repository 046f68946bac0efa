// The Prometheus exporter behind `vartap export`: its configuration, the Reads of each scrape,
// the exposition text, and the HTTP server that answers /metrics and /probe. It never writes to
// a device and reads only the entries it was told to: a Read of a function entry runs the
// function, so there is no "every entry" default, and an entry the device describes as a function
// is read only when the config lets it be called.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vartap/address.h"
#include "vartap/description.h"
#include "vartap/poller.h"
#include "vartap/profile.h"

namespace vartap::exporter {

// A configuration, device address or /probe request that cannot be used. what() is one line that
// says where the problem is and what is wrong with it.
class ConfigError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "HOST:PORT" or "[V6]:PORT" of --listen; PORT 0 picks a free port. Throws ConfigError.
std::pair<std::string, uint16_t> ParseListen(const std::string &text);

// One device and what to read from it.
struct Device {
    std::string name; // the `device` label; the canonical address when the config gives none
    Address address;  // udp://HOST:PORT or serial://PATH?baud=N
    std::vector<std::string> entries;  // read by name, in this order
    std::vector<std::string> patterns; // shell patterns (fnmatch) over the names Get lists
    bool text = false;                 // text values as vartap_text_info, not left out
    // How long the device's whole scrape may take: each request waits at most what is left of
    // it, and the first request with no answer in time ends the scrape (the device is down).
    std::chrono::milliseconds timeout{1000};
    // Resends of a request that got no reply at all, within the same budget: each try waits at
    // most timeout / (retries + 1).
    int retries = 0;
    // Names or shell patterns of the function entries (function, text function) that may be read,
    // which runs them. Any other entry the device describes as a function is refused, not read.
    std::vector<std::string> call;
    // Units, scales and descriptions of its entries; checked against the device's description
    // before it is used (what disagrees is dropped and said).
    std::shared_ptr<const Profile> profile;
};

// UDP addresses /probe may send to: a network (an address and a prefix length) and a range of
// ports. Written "127.0.0.0/8", "10.0.0.5", "10.0.0.0/24:10000", "[::1]",
// "[fd00::/8]:10000-10099"; no prefix is one address, no ports are all of them.
struct UdpRange {
    int family = 0;                  // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{}; // the network's address (4 bytes for AF_INET)
    int prefix = 0;                  // bits of it that must match
    uint16_t firstPort = 1, lastPort = 65535;
    std::string text; // as written
};
// Throws ConfigError naming what is wrong with `text`.
UdpRange ParseUdpRange(const std::string &text);
// Whether `endpoint` lies in `range`.
bool InRange(const UdpRange &range, const UdpEndpoint &endpoint);
// The ranges allowed when none are given: loopback, every port.
std::vector<UdpRange> LoopbackRanges();

// What a /probe of the targets it names may do beyond reading values: the first rule whose `udp`
// range holds the target's address (or whose `serial` path is the target's) gives the probe its
// `call` list and its profile. A rule allows no target: allowUdp and allowSerial do that.
struct ProbeRule {
    std::optional<UdpRange> udp;
    std::string serial;
    std::vector<std::string> call;          // as Device::call
    std::shared_ptr<const Profile> profile; // nothing: the config's default
};

struct Config {
    std::string listen = "127.0.0.1:9910";
    // Byte links (serial lines), descriptions (Get and D of each row) and name lookups in progress
    // at the same time, over all scrapes; UDP devices are all read at once, from one thread.
    unsigned parallel = 32;
    std::chrono::milliseconds timeout{1000};
    int retries = 0;
    std::vector<Device> devices;          // served on /metrics
    std::vector<std::string> allowSerial; // serial paths /probe may open (configured ones too)
    // Whether /probe is served. A Read of a function entry runs the function, so an exporter
    // that listens beyond loopback may turn it off and read only its configured devices.
    bool probe = true;
    // Where /probe may send UDP: empty is loopback only. A configured device's address is
    // allowed too. Multicast, broadcast and unspecified addresses never are.
    std::vector<UdpRange> allowUdp;
    // Probes in progress at the same time; one more is answered 503 at once, so that probes of
    // silent devices cannot take every HTTP worker.
    unsigned probeParallel = 8;
    // The longest `timeout_ms` a probe may ask for.
    std::chrono::milliseconds probeTimeoutMax{10000};
    // The profile of every device, configured or probed, that gets none of its own.
    std::shared_ptr<const Profile> profile;
    std::vector<ProbeRule> probeRules; // in the config's order
};

// Parses the JSON configuration in `text`; `where` (the file name) starts every message and
// `folder` is where a relative profile path starts ("" for the working directory). Unknown keys
// are errors, so a misspelt key is not silently ignored. Profiles are read here, strictly.
// Throws ConfigError.
Config ParseConfig(const std::string &text, const std::string &where,
                   const std::string &folder = "");
// Reads and parses the file at `path`. Throws ConfigError.
Config LoadConfig(const std::string &path);

// The device of a /probe request: `target` once, then `entry` and `pattern` any number of times
// (at least one of them), `text` (0/1) and `timeout_ms`, with the config's defaults. A serial
// target must be one the config allows. Throws ConfigError (answered with 400).
Device ProbeDevice(const std::multimap<std::string, std::string> &params, const Config &config);

// The probe rule for `target` (looked up at `endpoint` when it is UDP), or nothing.
const ProbeRule *ProbeRuleFor(const Config &config, const Address &target,
                              const std::optional<UdpEndpoint> &endpoint);

// Whether `call` lets the function entry `name` be read: it is one of its names, or matches one
// of its shell patterns.
bool CallAllowed(const std::vector<std::string> &call, const std::string &name);

// What a scrape does with an entry, from what the device says of its table.
struct ReadDecision {
    enum class Verdict {
        Read,   // asked for
        Skip,   // a pattern matched a row the device keeps no value of: not read, not said
        Refuse, // not read, and said (vartap_refused_info) as `kind`
    } verdict = Verdict::Read;
    EntryKind kind = EntryKind::Unknown; // what the device says the entry is
};
// The decision for `name`, which the device's `entries` (or a probe's `entry`) name when `named`,
// and which a pattern matched otherwise. A device that describes itself: values are read, a
// function or text function only when `call` allows it, a row of a type the device keeps no
// value of only when named; a name it does not list is read unless `unlistedMayBeFunctions` (a
// row it refuses to list is a function, or could not be described) and `call` does not allow
// it. A device that does not describe itself (or no `description`): named entries are read, a
// pattern's matches only when `call` allows them.
ReadDecision DecideRead(const DeviceDescription *description, bool unlistedMayBeFunctions,
                        const std::string &name, bool named, const std::vector<std::string> &call);

// A unit with a base unit in Prometheus's conventions: the metric name's suffix ("seconds") and
// how a value in the unit becomes one in the base unit: times `multiplier`, over `divisor`
// ("ms": 1 / 1000, "min": 60 / 1; a division by 1000 gives 0.12 for 120, a product with 0.001
// may not).
struct BaseUnit {
    const char *suffix;
    double multiplier, divisor;
};
// The base unit of a profile's `unit` ("ms", "°C", "mm", "mV", "mA", "kWh", "KiB", "%"), or
// nothing ("dB", "rpm", "V/V": said in HELP instead).
std::optional<BaseUnit> BaseUnitOf(const std::string &unit);

// A metric family of its own for an entry that a profile says something of: its scaled value
// under a name with the base unit, and HELP with the description, the raw entry and the scaling.
struct ScaledFamily {
    std::string name; // vartap_entry_offset_meters: valid, snake case, no reserved suffix
    std::string help; // one line, escaped for the exposition
    // The exported value: (the device's value * scale + offset) * multiplier / divisor.
    double scale = 1, offset = 0, multiplier = 1, divisor = 1;
};
// The family of `entry` (`row` is what the device says of it, when it describes itself), or
// nothing when the profile adds nothing to the value (no unit, no scaling, no description, no
// labels) or the name has no letter or digit to make a metric name of.
std::optional<ScaledFamily> FamilyOf(const EntryProfile &entry, const EntryDescription *row);
// The sample value of `raw` in `family`, or "" when `raw` is not a number.
std::string ScaledText(const ScaledFamily &family, const std::string &raw);
// The families of a device's entries, by entry name.
using Families = std::map<std::string, ScaledFamily>;

// A probe over Config::probeParallel: answered 503.
class ProbeLimit : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Whether a probe of `target`, found at `endpoint`, may send there: never to an unspecified,
// broadcast or multicast address; to a configured device's address; else when `endpoint` lies
// in config.allowUdp (loopback when that is empty).
bool ProbeAllowed(const Config &config, const Address &target, const UdpEndpoint &endpoint);

// Why a request to a device failed, the `kind` label of vartap_errors_total.
enum class ErrorKind { Timeout, Checksum, E, Invalid, Corrupt, Transport };
constexpr size_t kErrorKinds = 6;
// "timeout", "checksum", "E", "INVALID", "corrupt", "transport".
const char *ErrorKindLabel(ErrorKind kind);

// The sample value of a device's value text: "True" 1, "False" 0, a decimal number as it is;
// empty when the text is not a number.
std::string NumberText(const std::string &value);

// A device's sample lines up to their values, escaped once and kept from scrape to scrape:
// `vartap_up{device="NAME"} `, and so on for each family, each entry and each error kind.
struct DeviceLabels {
    std::string name;                            // the device's name, as DeviceScrape::device
    std::vector<std::string> names;              // its entries, as the samples name them
    std::string up;                              // vartap_up{device="..."} (with the space)
    std::string duration;                        // vartap_scrape_duration_seconds{device="..."}
    std::array<std::string, kErrorKinds> errors; // vartap_errors_total{device="...",kind="..."}
    std::vector<std::string> values;     // vartap_value{device="...",entry="..."}, by `names`
    std::vector<std::string> roundTrips; // vartap_round_trip_seconds{...}, by `names`
};
// The labels of `device` and its `entries`.
std::shared_ptr<const DeviceLabels> MakeLabels(const std::string &device,
                                               const std::vector<std::string> &entries);

struct EntrySample {
    std::string entry;
    std::string value; // the value text as the device sent it
    double roundTrip = 0;
    size_t label = SIZE_MAX; // its place in DeviceScrape::labels->entries, when there are labels
};

// What one scrape found on one device.
struct DeviceScrape {
    std::string device;
    bool up = false;
    bool text = false;
    double duration = 0;
    std::vector<EntrySample> samples;           // the entries that answered with a value
    std::array<uint64_t, kErrorKinds> errors{}; // totals since the exporter first read it
    // The label sets made once (nothing: Exposition escapes the names itself).
    std::shared_ptr<const DeviceLabels> labels;
    // Entries named or matched that were not read, with what the device says they are.
    std::vector<std::pair<std::string, EntryKind>> refused;
    // The families its profile gives its entries (nothing without a profile).
    std::shared_ptr<const Families> families;
};

// A label value in the text exposition format: the device's bytes made visible as the tool
// shows them (vartap::EscapeText, so the value is valid UTF-8 with no control characters), then
// `\` and `"` escaped.
std::string LabelValue(const std::string &deviceText);

// The exposition text (format 0.0.4) of `scrapes`: each metric family once, with HELP and TYPE.
// A profile's family is the first device's that has it: another whose family of that name has
// another HELP (another profile) keeps that entry in vartap_value only.
std::string Exposition(const std::vector<DeviceScrape> &scrapes);
extern const char *const kContentType;

// Reads devices: the configured ones for /metrics, any allowed one for /probe. Every UDP device
// is read from one polling thread (UdpPoller), one request in flight per device and every device
// at once; byte links, descriptions and name lookups run on up to `parallel` helper threads.
// Each device's tags cycle on from one scrape to the next, so a late reply is never taken for a
// later request's answer; a byte link stays open. Thread-safe.
class Exporter {
  public:
    // `log`, when given, is told (from any thread, each line once) what a profile gets wrong of a
    // device and which entries of a configured device are refused.
    explicit Exporter(Config config, std::function<void(const std::string &)> log = nullptr);
    ~Exporter();
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;

    const Config &config() const;
    // Reads every configured device in parallel; results in the config's order.
    std::vector<DeviceScrape> ScrapeConfigured();
    // Reads one device that a probe names. A UDP target is looked up and must lie in
    // config().allowUdp (or be a configured device's address): ConfigError otherwise. Its `call`
    // and `profile` are those of ProbeRuleFor (the config's default profile when the rule gives
    // none), not the device's own. Throws ProbeLimit when config().probeParallel probes are in
    // progress.
    DeviceScrape Scrape(const Device &device);
    // Scrapes answered so far (/metrics and /probe).
    uint64_t scrapes() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The HTTP side: GET /metrics (the configured devices), GET /probe?target=...&entry=... (one
// device; a bad request is a 400 with a one-line reason, and a 403 when /probe is turned off)
// and GET / (where to look).
class HttpServer {
  public:
    explicit HttpServer(Exporter &exporter);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;
    // Binds HOST:PORT (port 0: a free one) and returns the port. Throws std::runtime_error.
    uint16_t Bind(const std::string &host, uint16_t port);
    // Serves until `stop` returns true; it is asked about every 50 ms.
    void Run(const std::function<bool()> &stop);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vartap::exporter
