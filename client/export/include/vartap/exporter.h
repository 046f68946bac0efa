// The Prometheus exporter behind `vartap export`: its configuration, the Reads of each scrape,
// the exposition text, and the HTTP server that answers /metrics and /probe. It never writes to
// a device and reads only the entries it was told to: a Read of a function entry runs the
// function, so there is no "every entry" default.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vartap::exporter {

// A configuration, device address or /probe request that cannot be used. what() is one line that
// says where the problem is and what is wrong with it.
class ConfigError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where a device is: "udp://HOST[:PORT]" (port 10000 when left out, an IPv6 address in
// brackets) or "serial://PATH" with an absolute PATH ("serial:///dev/ttyUSB0").
struct Address {
    enum class Kind { Udp, Serial };
    Kind kind = Kind::Udp;
    std::string host;      // Udp
    uint16_t port = 10000; // Udp
    std::string path;      // Serial
    // The canonical text: "udp://127.0.0.1:10000", "udp://[::1]:10000", "serial:///dev/ttyS0".
    std::string ToString() const;
};
// Throws ConfigError naming what is wrong with `text`.
Address ParseAddress(const std::string &text);

// "HOST:PORT" or "[V6]:PORT" of --listen; PORT 0 picks a free port. Throws ConfigError.
std::pair<std::string, uint16_t> ParseListen(const std::string &text);

// One device and what to read from it.
struct Device {
    std::string name; // the `device` label; the canonical address when the config gives none
    Address address;
    std::vector<std::string> entries;  // read by name, in this order
    std::vector<std::string> patterns; // shell patterns (fnmatch) over the names Get lists
    bool text = false;                 // text values as vartap_text_info, not left out
    // How long the device's whole scrape may take: each request waits at most what is left of
    // it, and the first request with no answer in time ends the scrape (the device is down).
    std::chrono::milliseconds timeout{1000};
    // Resends of a request that got no reply at all, within the same budget: each try waits at
    // most timeout / (retries + 1).
    int retries = 0;
    int baud = 115200;
};

struct Config {
    std::string listen = "127.0.0.1:9910";
    unsigned parallel = 32; // devices read at the same time, over all scrapes
    std::chrono::milliseconds timeout{1000};
    int retries = 0;
    std::vector<Device> devices;          // served on /metrics
    std::vector<std::string> allowSerial; // serial paths /probe may open (configured ones too)
    // Whether /probe is served. A Read of a function entry runs the function, so an exporter
    // that listens beyond loopback may turn it off and read only its configured devices.
    bool probe = true;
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

// Why a request to a device failed, the `kind` label of vartap_errors_total.
enum class ErrorKind { Timeout, Checksum, E, Invalid, Corrupt, Transport };
constexpr size_t kErrorKinds = 6;
// "timeout", "checksum", "E", "INVALID", "corrupt", "transport".
const char *ErrorKindLabel(ErrorKind kind);

// The sample value of a device's value text: "True" 1, "False" 0, a decimal number as it is;
// empty when the text is not a number.
std::string NumberText(const std::string &value);

struct EntrySample {
    std::string entry;
    std::string value; // the value text as the device sent it
    double roundTrip = 0;
};

// What one scrape found on one device.
struct DeviceScrape {
    std::string device;
    bool up = false;
    bool text = false;
    double duration = 0;
    std::vector<EntrySample> samples;           // the entries that answered with a value
    std::array<uint64_t, kErrorKinds> errors{}; // totals since the exporter first read it
};

// A label value in the text exposition format: the device's bytes made visible as the tool
// shows them (vartap::EscapeText, so the value is valid UTF-8 with no control characters), then
// `\` and `"` escaped.
std::string LabelValue(const std::string &deviceText);

// The exposition text (format 0.0.4) of `scrapes`: each metric family once, with HELP and TYPE.
std::string Exposition(const std::vector<DeviceScrape> &scrapes);
extern const char *const kContentType;

// Reads devices: the configured ones for /metrics, any allowed one for /probe. Up to
// `parallel` devices are read at once. Each device's transport is kept from one scrape to the
// next (a byte link stays open) with its tags cycling on, so a late reply is never taken for a
// later request's answer. Thread-safe.
class Exporter {
  public:
    explicit Exporter(Config config);
    ~Exporter();
    Exporter(const Exporter &) = delete;
    Exporter &operator=(const Exporter &) = delete;

    const Config &config() const;
    // Reads every configured device in parallel; results in the config's order.
    std::vector<DeviceScrape> ScrapeConfigured();
    // Reads one device (on a worker, within the same bound).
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
