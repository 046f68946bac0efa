// `write`: one Write; what it stored only when asked (--read-back), because reading runs a
// function entry.
#include <memory>

#include "tool.h"

namespace {

using namespace vartap::tool;

struct WriteArguments {
    std::string name;
    std::string value;
    bool readBack = false;
};

const bool registered = RegisterCommand(
    {"write", "NAME VALUE", "send VALUE (as text) to NAME; the device acknowledges it",
     OnSignal::Fail,
     [](Parameters &app) {
         auto args = std::make_shared<WriteArguments>();
         app.Add("NAME", args->name, "the entry's name").Required();
         app.Add("VALUE", args->value, "the new value, as text").Required();
         app.Flag("--read-back", args->readBack,
                  "Read the entry after the Write and show what it stored (runs a function "
                  "entry)");
         return [args](Context &context) {
             context.Check(context.device().Write(args->name, args->value), "Write " + args->name);
             const std::string name = vartap::EscapeText(args->name);
             const std::string sent = vartap::EscapeText(args->value);
             nlohmann::json object;
             Put(object, "name", args->name);
             Put(object, "sent", args->value);
             object["acknowledged"] = true;
             if (!args->readBack) {
                 context.out().Result(object, name + ": the device acknowledged " + sent +
                                                  " (not read back; --read-back shows what it "
                                                  "stored)");
                 return kOk;
             }
             const vartap::Reply stored =
                 context.Check(context.device().Read(args->name), "Read " + args->name);
             Put(object, "stored", stored.text);
             context.out().Result(object, name + " = " + vartap::EscapeText(stored.text) +
                                              " (read back after writing " + sent + ")");
             return kOk;
         };
     },
     "--read-back: then Read NAME and show the value it holds (see WRITES below)"});

} // namespace
