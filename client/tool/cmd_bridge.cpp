// `bridge`: publishes the devices of a config file to an MQTT broker and carries out the write
// and call commands that the config allows, until Ctrl-C or SIGTERM (which end it normally).
#include <memory>

#include "tool.h"
#include "vartap/bridge.h"

namespace {

using namespace vartap::tool;
namespace br = vartap::bridge;

// Registers `bridge` as a side effect of initialising this constant. The outer callback declares
// the option and returns a second callback, which does the work: it loads the config, reports the
// start, stays in br::Run and then reports the end. The two share the config's path.
const bool registered = RegisterCommand(
    {"bridge", "--config FILE",
     "publish devices to an MQTT broker and take allowed write and call commands back",
     OnSignal::EndNormally,
     [](Parameters &app) {
         // On the heap, because the option writes into it and the returned callback, holding a
         // copy of the pointer, reads it after this callback has returned.
         auto config = std::make_shared<std::string>();
         app.Add("--config FILE", *config,
                 "the broker, the devices and what may be commanded "
                 "(JSON; see docs/mqtt.md)")
             .Required();
         return [config](Context &context) {
             br::Config loaded;
             try {
                 loaded = br::LoadConfig(*config);
             } catch (const br::ConfigError &error) {
                 // A config that cannot be loaded is a usage error, raised ahead of the start
                 // message.
                 throw Failure{kUsage, error.what()};
             }
             nlohmann::json started;
             started["broker"] = loaded.broker.host + ":" + std::to_string(loaded.broker.port);
             started["devices"] = loaded.devices.size();
             context.out().Result(started,
                                  "vartap bridge: " + std::to_string(loaded.devices.size()) +
                                      (loaded.devices.size() == 1 ? " device" : " devices") +
                                      " to " + vartap::EscapeText(started["broker"]) + " under '" +
                                      vartap::EscapeText(loaded.prefix) + "/'");
             // Zero leads on to the closing result; a nonzero status ends the command as a Failure
             // instead.
             const int status = br::Run(loaded);
             if (status != 0)
                 throw Failure{kNoAnswer, "ended: the broker did not accept the login"};
             nlohmann::json stopped;
             stopped["stopped"] = true;
             context.out().Result(stopped, "vartap bridge: stopped");
             return kOk;
         };
     },
     "(reads only the entries named; writes only those allowed)"});

} // namespace
