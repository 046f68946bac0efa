// `export`: the Prometheus exporter, /metrics for the devices of a config file and /probe for any
// device a scrape names, until Ctrl-C or SIGTERM (which end it normally).
#include <memory>

#include "tool.h"
#include "vartap/exporter.h"

namespace {

using namespace vartap::tool;
namespace ex = vartap::exporter;

struct ExportArguments {
    std::string listen;
    std::string config;
    std::vector<std::string> allowSerial;
    unsigned parallel = 0;
    bool noProbe = false;
};

const bool registered = RegisterCommand(
    {"export", "[--listen ADDR:PORT] [--config FILE] [--allow-serial PATH]... [--no-probe]",
     "serve the values to Prometheus: /metrics for the devices in FILE, "
     "/probe?target=udp://HOST:PORT&entry=NAME for any device",
     90, OnSignal::EndNormally,
     [](CLI::App &app) {
         auto args = std::make_shared<ExportArguments>();
         app.add_option("--listen", args->listen,
                        "where to serve HTTP (default 127.0.0.1:9910; port 0 picks one)");
         app.add_option("--config", args->config, "the devices and entries to read (JSON)");
         app.add_option("--allow-serial", args->allowSerial,
                        "a serial device /probe may open (repeatable)");
         app.add_flag("--no-probe", args->noProbe,
                      "serve /metrics only: /probe would read any entry of any device it is asked");
         app.add_option("--parallel", args->parallel, "devices read at the same time (default 32)")
             ->check(Number(1, 1024));
         return [args](Context &context) {
             ex::Config config;
             try {
                 if (!args->config.empty()) config = ex::LoadConfig(args->config);
                 if (!args->listen.empty()) config.listen = args->listen;
                 if (args->parallel != 0) config.parallel = args->parallel;
                 if (args->noProbe) config.probe = false;
                 for (const auto &path : args->allowSerial) {
                     if (path.empty() || path[0] != '/')
                         throw ex::ConfigError("--allow-serial: '" + path +
                                               "' is not an absolute path");
                     config.allowSerial.push_back(path);
                 }
             } catch (const ex::ConfigError &error) {
                 throw Failure{kUsage, vartap::EscapeText(error.what())};
             }
             std::pair<std::string, uint16_t> listen;
             try {
                 listen = ex::ParseListen(config.listen);
             } catch (const ex::ConfigError &error) {
                 throw Failure{kUsage, "--listen: " + vartap::EscapeText(error.what())};
             }
             ex::Exporter exporter(config);
             ex::HttpServer server(exporter);
             uint16_t port = 0;
             try {
                 port = server.Bind(listen.first, listen.second);
             } catch (const std::runtime_error &error) {
                 throw Failure{kNoAnswer, vartap::EscapeText(error.what())};
             }
             const bool v6 = listen.first.find(':') != std::string::npos;
             const std::string url = "http://" + (v6 ? "[" + listen.first + "]" : listen.first) +
                                     ":" + std::to_string(port);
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
     "                           (reads only the entries named; never writes)\n"});

} // namespace
