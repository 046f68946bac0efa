// `export`: the Prometheus exporter, /metrics for the devices of a config file and /probe for any
// device a scrape names, until Ctrl-C or SIGTERM (which end it normally).
#include <memory>

#include "tool.h"
#include "vartap/exporter.h"

namespace {

using namespace vartap::tool;
namespace ex = vartap::exporter;

// Serves device values over HTTP until a stop is requested. The options are gathered in
// ExportArguments, then laid over the config file's settings, so the command line has the last
// word. Only the merged result is used: its listen address is parsed, the exporter is built from
// it, and the server is built from the exporter. The server is bound before the start is reported,
// and the number of scrapes is read once it has stopped.
struct ExportArguments {
    std::string listen;
    std::string config;
    std::vector<std::string> allowSerial;
    std::vector<std::string> allowUdp;
    // In this and the next two numbers, 0 means that the option was not given, so the config's
    // value stands. Their ranges start at 1, which keeps 0 free for that use.
    unsigned parallel = 0;
    unsigned probeParallel = 0;
    unsigned probeTimeoutMax = 0;
    bool noProbe = false;
};

const bool registered = RegisterCommand(
    {"export",
     "[--listen ADDR:PORT] [--config FILE] [--allow-udp RANGE]... [--allow-serial PATH]... "
     "[--no-probe]",
     "serve the values to Prometheus: /metrics for the devices in FILE, "
     "/probe?target=udp://HOST:PORT&entry=NAME for any device",
     OnSignal::EndNormally,
     [](Parameters &app) {
         auto args = std::make_shared<ExportArguments>();
         app.Add("--listen ADDR:PORT", args->listen,
                 "where to serve HTTP (default 127.0.0.1:9910; port 0 picks one)");
         app.Add("--config FILE", args->config, "the devices and entries to read (JSON)");
         app.Add("--allow-serial PATH", args->allowSerial,
                 "a serial device /probe may open (repeatable)");
         app.Add("--allow-udp RANGE", args->allowUdp,
                 "addresses /probe may send to, as 10.0.0.0/24 or 10.0.0.5:10000-10099 or "
                 "[fd00::/8] (repeatable; default loopback only)");
         app.Add("--probe-parallel N", args->probeParallel,
                 "probes in progress at once; one more is answered 503 (default 8)")
             .Whole(1, 1024);
         app.Add("--probe-timeout-max MS", args->probeTimeoutMax,
                 "the longest timeout_ms a probe may ask for (default 10000)")
             .Whole(1, 60000);
         app.Flag("--no-probe", args->noProbe,
                  "serve /metrics only: /probe would read any entry of any device it is asked");
         app.Add("--parallel N", args->parallel,
                 "serial lines, device descriptions and name lookups at once (default 32)")
             .Whole(1, 1024);
         return [args](Context &context) {
             ex::Config config;
             try {
                 if (!args->config.empty()) config = ex::LoadConfig(args->config);
                 if (!args->listen.empty()) config.listen = args->listen;
                 if (args->parallel != 0) config.parallel = args->parallel;
                 if (args->noProbe) config.probe = false;
                 if (args->probeParallel != 0) config.probeParallel = args->probeParallel;
                 if (args->probeTimeoutMax != 0)
                     config.probeTimeoutMax = std::chrono::milliseconds(args->probeTimeoutMax);
                 for (const auto &path : args->allowSerial) {
                     if (path.empty() || path[0] != '/')
                         throw ex::ConfigError("--allow-serial: '" + vartap::EscapeText(path) +
                                               "' is not an absolute path");
                     config.allowSerial.push_back(path);
                 }
                 // The command line's ranges replace the config's, as --listen does.
                 if (!args->allowUdp.empty()) config.allowUdp.clear();
                 for (const auto &range : args->allowUdp) {
                     try {
                         config.allowUdp.push_back(ex::ParseUdpRange(range));
                     } catch (const ex::ConfigError &error) {
                         throw ex::ConfigError(std::string("--allow-udp: ") + error.what());
                     }
                 }
             } catch (const ex::ConfigError &error) {
                 // The message shows every byte it names already.
                 throw Failure{kUsage, error.what()};
             }
             std::pair<std::string, uint16_t> listen;
             try {
                 listen = ex::ParseListen(config.listen);
             } catch (const ex::ConfigError &error) {
                 throw Failure{kUsage, std::string("--listen: ") + error.what()};
             }
             // What a profile gets wrong of a device, and the entries of a configured device that
             // are not read for what they are: each said once (the exporter serialises the calls).
             ex::Exporter exporter(config,
                                   [&context](const std::string &line) { context.Note(line); });
             ex::HttpServer server(exporter);
             uint16_t port = 0;
             try {
                 port = server.Bind(listen.first, listen.second);
             } catch (const std::runtime_error &error) {
                 throw Failure{kNoAnswer, vartap::EscapeText(error.what())};
             }
             const std::string url = "http://" + vartap::HostWithPort(listen.first, port);
             nlohmann::json started;
             started["listening"] = url;
             started["devices"] = config.devices.size();
             context.out().Result(started,
                                  "vartap export: listening on " + url +
                                      " (/metrics: " + std::to_string(config.devices.size()) +
                                      (config.devices.size() == 1 ? " device" : " devices") +
                                      "; /probe " + (config.probe ? "on" : "off") + ")");
             server.Run([] { return vartap::StopRequested(); });
             nlohmann::json stopped;
             stopped["stopped"] = true;
             stopped["scrapes"] = exporter.scrapes();
             context.out().Result(stopped, "vartap export: stopped after " +
                                               std::to_string(exporter.scrapes()) + " scrapes");
             return kOk;
         };
     },
     "(reads only the entries named, and a function only when the config's \"call\" allows it; "
     "never writes)"});

} // namespace
