// `read`: the value of each name given, in order; with --profile, also as a person reads it
// (scaled, labelled, with its unit).
#include <memory>

#include "tool.h"

namespace {

using namespace vartap::tool;

const bool registered = RegisterCommand(
    {"read", "NAME...", "the value of each NAME (a function entry runs)", OnSignal::Fail,
     [](Parameters &app) {
         auto names = std::make_shared<std::vector<std::string>>();
         app.Add("NAME", *names, "entry names").Required();
         return [names](Context &context) {
             for (const std::string &name : *names) {
                 // Only with a profile is the device described (one listing): a plain read sends
                 // nothing but the Reads.
                 const vartap::EntryProfile *profile =
                     context.HasProfile() ? context.ProfileOf(name) : nullptr;
                 const vartap::Reply reply =
                     context.Check(context.device().Read(name), "Read " + name);
                 nlohmann::json object;
                 Put(object, "name", name);
                 Put(object, "value", reply.text);
                 std::string text =
                     vartap::EscapeText(name) + " = " + vartap::EscapeText(reply.text);
                 const std::string shown = profile ? profile->Shown(reply.text) : "";
                 if (!shown.empty()) {
                     Put(object, "shown", shown);
                     text += " (" + vartap::EscapeText(shown) + ")";
                 }
                 if (profile && !profile->unit.empty()) Put(object, "unit", profile->unit);
                 context.out().Result(object, text);
             }
             return kOk;
         };
     }});

} // namespace
