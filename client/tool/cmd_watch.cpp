// `watch`: the named entries read at an interval, one timestamped line each round, until the count
// or a stop (Ctrl-C ends it normally).
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "tool.h"

namespace {

using namespace vartap::tool;

struct WatchArguments {
    std::vector<std::string> names;
    int intervalMs = 1000;
    long count = -1;
};

std::string Timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

const bool registered = RegisterCommand(
    {"watch", "NAME... [--interval MS] [--count N]",
     "read the NAMEs every MS milliseconds (default 1000), one timestamped line per round, N "
     "rounds or until Ctrl-C",
     50, OnSignal::EndNormally,
     [](CLI::App &app) {
         auto args = std::make_shared<WatchArguments>();
         app.add_option("NAME", args->names, "entry names")->required();
         app.add_option("--interval", args->intervalMs, "ms between rounds")
             ->check(Number(1, 86400000));
         app.add_option("--count", args->count, "rounds")->check(Number(1, 2147483647));
         return [args](Context &context) {
             for (long round = 0; args->count < 0 || round < args->count; ++round) {
                 if (round > 0) {
                     const auto until = std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(args->intervalMs);
                     while (!vartap::StopRequested() && std::chrono::steady_clock::now() < until) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     }
                 }
                 if (vartap::StopRequested()) break;
                 const std::string time = Timestamp();
                 nlohmann::json object;
                 object["time"] = time;
                 object["values"] = nlohmann::json::object();
                 std::string line = time;
                 for (const std::string &name : args->names) {
                     const vartap::Reply reply =
                         context.Check(context.client().Read(name), "Read " + name);
                     Put(object["values"], vartap::EscapeText(name), reply.text);
                     line += " " + vartap::EscapeText(name) + "=" + vartap::EscapeText(reply.text);
                 }
                 context.out().Result(object, line);
             }
             return kOk;
         };
     },
     "                           (the names are Read each round: a function entry runs)\n"});

} // namespace
