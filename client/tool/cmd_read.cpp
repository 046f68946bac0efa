// `read`: the value of each name given, in order.
#include <memory>

#include "tool.h"

namespace {

using namespace vartap::tool;

const bool registered =
    RegisterCommand({"read", "NAME...", "the value of each NAME (a function entry runs)",
                     OnSignal::Fail, [](Parameters &app) {
                         auto names = std::make_shared<std::vector<std::string>>();
                         app.Add("NAME", *names, "entry names").Required();
                         return [names](Context &context) {
                             for (const std::string &name : *names) {
                                 const vartap::Reply reply =
                                     context.Check(context.device().Read(name), "Read " + name);
                                 nlohmann::json object;
                                 Put(object, "name", name);
                                 Put(object, "value", reply.text);
                                 context.out().Result(object, vartap::EscapeText(name) + " = " +
                                                                  vartap::EscapeText(reply.text));
                             }
                             return kOk;
                         };
                     }});

} // namespace
