// `write` and `call`. A write is checked against what the device says of the entry (its kind and
// type) and the profile's range before it is sent, and a variable is read back after it; `call`
// runs a function entry (a Read) and says so.
#include <memory>

#include "tool.h"

namespace {

using namespace vartap::tool;
using vartap::EscapeText;

// Holds what the parser fills in for `write`. The setup lambda returns before parsing begins, so
// these fields must outlive it: both the options and the handler refer to this one object.
struct WriteArguments {
    std::string name;
    std::string value;
    bool raw = false;
    bool noReadBack = false;
    bool readBack = false;
};

const bool registered = RegisterCommand(
    {"write", "NAME VALUE",
     "send VALUE (as text) to NAME, checked against its type and range, and read it back",
     OnSignal::Fail,
     [](Parameters &app) {
         auto args = std::make_shared<WriteArguments>();
         app.Add("NAME", args->name, "the entry's name").Required();
         app.Add("VALUE", args->value, "the new value, as text").Required();
         app.Flag("--raw", args->raw,
                  "send VALUE as typed, unchecked (the device may store another "
                  "value: the read-back tells)");
         auto no =
             app.Flag("--no-read-back", args->noReadBack, "do not Read the entry after the Write");
         app.Flag("--read-back", args->readBack,
                  "Read the entry after the Write even when the device does not say it is a "
                  "variable (a Read of a function entry runs it)")
             .Excludes(no);
         return [args](Context &context) {
             const vartap::EntryDescription *entry = context.Entry(args->name);
             const vartap::EntryProfile *profile = context.ProfileOf(args->name);
             const std::string name = vartap::EscapeText(args->name);
             // An enumerated value may be written by its label; the device gets the number.
             if (!args->raw && profile) {
                 if (auto value = profile->ValueOfLabel(args->value)) args->value = *value;
             }
             const std::string sent = vartap::EscapeText(args->value);
             if (!args->raw && entry) {
                 const auto refusal = vartap::ValueRefusal(
                     *entry, args->value, profile ? profile->minimum : std::nullopt,
                     profile ? profile->maximum : std::nullopt);
                 const std::string labels = profile ? profile->LabelList() : "";
                 if (refusal)
                     throw Failure{kUsage,
                                   name + ": " + *refusal +
                                       (labels.empty() ? "" : "; its labels: " + labels) +
                                       "; nothing was sent (--raw sends it as typed)",
                                   false};
             }
             context.Check(context.device().Write(args->name, args->value), "Write " + args->name);
             nlohmann::json object;
             Put(object, "name", args->name);
             Put(object, "sent", args->value);
             object["acknowledged"] = true;
             const bool variable = entry && entry->kind == vartap::EntryKind::Variable;
             const bool function = entry && entry->IsFunction();
             if (args->noReadBack || function || (!variable && !args->readBack)) {
                 const std::string why =
                     args->noReadBack ? "--no-read-back"
                     : function       ? "a function entry"
                                      : "the device does not say it is a variable; --read-back "
                                        "reads it";
                 context.out().Result(object, name + ": the device acknowledged " + sent +
                                                  " (not read back: " + why + ")");
                 return kOk;
             }
             const vartap::Reply stored =
                 context.Check(context.device().Read(args->name), "Read " + args->name);
             Put(object, "stored", stored.text);
             const vartap::EntryDescription unknown;
             const bool same =
                 vartap::SameValue(entry ? *entry : unknown, args->value, stored.text);
             object["same"] = same;
             if (!same) {
                 context.out().Result(object, name + " = " + vartap::EscapeText(stored.text) +
                                                  " (read back after writing " + sent + ")");
                 throw Failure{kDiffers, name + ": stored " + vartap::EscapeText(stored.text) +
                                             ", not " + sent};
             }
             const std::string shown = profile ? profile->Shown(stored.text) : "";
             context.out().Result(object,
                                  name + " = " + vartap::EscapeText(stored.text) +
                                      (shown.empty() ? "" : " (" + EscapeText(shown) + ")") +
                                      " (read back)");
             return kOk;
         };
     },
     "the value is checked against the entry's type (a whole number in the type's range, True / "
     "False / 1 / 0 for a Boolean, a string's length) and the profile's minimum and maximum "
     "before anything is sent: status 2 names what the entry accepts. With a profile, an "
     "enumerated entry also takes one of its labels (write mode run), sent as its number. A "
     "variable is then read "
     "back: a stored value other than the one written is status 5 (\"stored X, not Y\"). A "
     "function entry is never written (call runs it) and never read back"});

// Registered by a static initializer in the same way as `write`.
const bool callRegistered = RegisterCommand(
    {"call", "NAME", "run the function entry NAME (a Read) and show what it answered",
     OnSignal::Fail,
     [](Parameters &app) {
         auto name = std::make_shared<std::string>();
         app.Add("NAME", *name, "the function entry's name").Required();
         return [name](Context &context) {
             const vartap::EntryDescription *entry = context.Entry(*name);
             const std::string shown = vartap::EscapeText(*name);
             // Only an entry described as a value is refused. An entry without a description
             // passes, so `call` still works on a device that does not describe itself.
             if (entry && entry->IsValue())
                 throw Failure{kUsage,
                               shown + " is a " + vartap::KindName(entry->kind) +
                                   ", not a function (vartap read " + shown +
                                   " reads it); nothing was sent",
                               false};
             // This Read is the call itself: the function runs on the device, and its answer comes
             // back as the reply's text.
             const vartap::Reply reply =
                 context.Check(context.device().Read(*name), "Read " + *name);
             nlohmann::json object;
             Put(object, "name", *name);
             object["called"] = true;
             Put(object, "value", reply.text);
             context.out().Result(object, "called " + shown + ": it answered " +
                                              vartap::EscapeText(reply.text));
             return kOk;
         };
     },
     "a function entry runs each time it is read; a resend after a lost reply may run it twice "
     "(see TAGS)"});

} // namespace
