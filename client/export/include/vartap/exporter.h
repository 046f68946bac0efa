// The Prometheus exporter behind `vartap export`: its configuration, the Reads of each scrape,
// the exposition text, and the HTTP server that answers /metrics and /probe. It never writes to
// a device and reads only the entries it was told to: a Read of a function entry runs the
// function, so there is no "every entry" default.
#pragma once

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vartap/address.h"
#include "vartap/poller.h"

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

struct Config {
    std::string listen = "127.0.0.1:9910";
    // Byte links (serial lines), Get listings and name lookups in progress at the same time, over
    // all scrapes; UDP devices are all read at once, from one thread.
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
};

// Parses the JSON configuration in `text`; `where` (the file name) starts every message.
// Unknown keys are errors, so a misspelt key is not silently ignored. Throws ConfigError.
Config ParseConfig(const std::string &text, const std::string &where);
// Reads and parses the file at `path`. Throws ConfigError.
Config LoadConfig(const std::string &path);

// The device of a /probe request: `target` once, then `entry` and `pattern` any number of times
// (at least one of them), `text` (0/1) and `timeout_ms`, with the config's defaults. A serial
// target must be one the config allows. Throws ConfigError (answered with 400).
Device ProbeDevice(const std::multimap<std::string, std::string> &params, const Config &config);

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
};

// A label value in the text exposition format: the device's bytes made visible as the tool
// shows them (vartap::EscapeText, so the value is valid UTF-8 with no control characters), then
// `\` and `"` escaped.
std::string LabelValue(const std::string &deviceText);

// The exposition text (format 0.0.4) of `scrapes`: each metric family once, with HELP and TYPE.
std::string Exposition(const std::vector<DeviceScrape> &scrapes);
extern const char *const kContentType;

// Reads devices: the configured ones for /metrics, any allowed one for /probe. Every UDP device
// is read from one polling thread (UdpPoller), one request in flight per device and every device
// at once; byte links, Get listings and name lookups run on up to `parallel` helper threads.
// Each device's tags cycle on from one scrape to the next, so a late reply is never taken for a
// later request's answer; a byte link stays open. Thread-safe.
class Exporter {
  public:
    explicit Exporter(Config config);
    ~Exporter();
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;

    const Config &config() const;
    // Reads every configured device in parallel; results in the config's order.
    std::vector<DeviceScrape> ScrapeConfigured();
    // Reads one device that a probe names. A UDP target is looked up and must lie in
    // config().allowUdp (or be a configured device's address): ConfigError otherwise. Throws
    // ProbeLimit when config().probeParallel probes are in progress.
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
