// `save`, `diff` and `apply`: parameter sets (vartap/paramset.h). A set is never written blindly:
// apply reads first, writes only what differs and reads each write back.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "tool.h"
#include "vartap/paramset.h"

namespace {

using namespace vartap::tool;
using vartap::ChangeOutcome;
using vartap::EscapeText;

// The device through the tool's Device, with the tool's checks and messages.
class ToolDevice : public vartap::ParameterDevice {
  public:
    // Keeps a reference to the context, which therefore has to outlive this object. The commands
    // below satisfy that by making it a local variable of a callback that receives the context.
    explicit ToolDevice(Context &context) : context_(context) {}

    // Taken from the device's description, in the order of its entries, with functions and
    // read-only entries included; leaving those out is up to the commands.
    std::vector<std::string> Names() override {
        std::vector<std::string> names;
        for (const vartap::EntryDescription &entry : context_.Description().entries)
            names.push_back(entry.name);
        return names;
    }

    // The reply passes through the context's Check before its text is used, so a failed Read ends
    // in the tool's usual message.
    std::string Read(const std::string &name) override {
        return context_.Check(context_.device().Read(name), "Read " + name).text;
    }

    // Returns nothing when the write was accepted and the device's own text when it answered with
    // an error. That error is handed back and not thrown, so that it can be reported for its entry
    // as a refusal; other bad replies go through Check.
    std::optional<std::string> Write(const std::string &name, const std::string &value) override {
        // Called for each write and ahead of it, so a run that finds nothing to write does not get
        // here.
        context_.BeforeWrite();
        const auto reply = context_.device().Write(name, value);
        if (reply && reply->kind == vartap::ReplyKind::Error) return reply->text;
        context_.Check(reply, "Write " + name);
        return std::nullopt;
    }

  private:
    Context &context_;
};

// Reads the whole input before parsing it. A file that cannot be opened and a text that cannot be
// parsed both end as usage errors, before the commands below send a Read or Write for the set.
vartap::ParameterSet Load(const std::string &path) {
    std::string text;
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        // Binary, so that the parser gets the bytes as they are stored, with no translation of
        // line ends.
        std::ifstream in(path, std::ios::binary);
        if (!in) throw Failure{kUsage, "cannot read the parameter file " + EscapeText(path)};
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    try {
        return vartap::ParseParameterFile(text, path == "-" ? "standard input" : EscapeText(path));
    } catch (const vartap::ParameterFileError &error) {
        throw Failure{kUsage, error.what()};
    }
}

// Runs the operation and passes its result through, whatever its type: a parameter set for `save`,
// a report for `apply`. MissingEntries becomes a Failure with the status for missing entries;
// other exceptions go on unchanged.
template <typename Operation> auto Missing(Operation operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const vartap::MissingEntries &missing) {
        throw Failure{kMissing, missing.what()};
    }
}

// A value the report does not hold is shown as "-".
std::string Shown(const std::optional<std::string> &text) {
    return text ? EscapeText(*text) : std::string("-");
}

// "a, b and c" of escaped names.
std::string Listed(const std::vector<std::string> &names) {
    // The separator is chosen before each name: none for the first, " and " for the last, a comma
    // otherwise. With three names, i = 1 gives ", " and i = 2 gives " and ", since 2 + 1 equals
    // the size. A single name stands alone, because the test for the first comes before the one
    // for the last.
    std::string out;
    for (size_t i = 0; i < names.size(); ++i)
        out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + EscapeText(names[i]);
    return out;
}

// The entries of a set that are not written and why (a function, a read-only entry), said once;
// the rest, in order. With `check`, a value the entry cannot hold (its type, the profile's range)
// ends the command before anything is sent.
vartap::ParameterSet Writable(Context &context, const vartap::ParameterSet &set, bool check) {
    // Copied whole and then emptied of entries, so that whatever else the set carries is kept.
    vartap::ParameterSet kept = set;
    kept.entries.clear();
    std::vector<std::string> functions, readOnly;
    for (const auto &entry : set.entries) {
        // Null when the device has no such entry. Such an entry passes all the tests below and
        // stays in the set, which leaves it to the diff or the apply to report it as missing.
        const vartap::EntryDescription *row = context.Entry(entry.name);
        // Left out with or without `check`, because even comparing it would take a Read, and a
        // Read runs the function.
        if (row && row->IsFunction()) {
            functions.push_back(entry.name);
            continue;
        }
        // Left out for writing only: without `check` the entry stays, since a read-only value can
        // still be read and compared.
        if (row && row->kind == vartap::EntryKind::ReadOnly && check) {
            readOnly.push_back(entry.name);
            continue;
        }
        if (row && check) {
            const vartap::EntryProfile *profile = context.ProfileOf(entry.name);
            // The range comes from the profile. With no profile for the entry, both limits are
            // passed as absent and the value is judged by the entry's description alone.
            const auto refusal =
                vartap::ValueRefusal(*row, entry.value, profile ? profile->minimum : std::nullopt,
                                     profile ? profile->maximum : std::nullopt);
            // The first refusal ends the command. The caller starts writing after this function
            // has returned, so a bad value in the last entry still stops the writes of the earlier
            // ones.
            if (refusal)
                throw Failure{kUsage,
                              "the parameter file's entry " + EscapeText(entry.name) + ": " +
                                  *refusal + "; nothing was written",
                              false};
        }
        kept.entries.push_back(entry);
    }
    // One note for the whole group, after the loop. It says "or written" when the set was meant
    // for writing.
    if (!functions.empty())
        context.Note(
            "not read" + std::string(check ? " or written" : "") + ": " + Listed(functions) +
            (functions.size() == 1 ? " is a function" : " are functions") + " (a Read runs it)");
    if (!readOnly.empty())
        context.Note("not written: " + Listed(readOnly) +
                     (readOnly.size() == 1 ? " is read-only" : " are read-only"));
    return kept;
}

// Sorts the arguments into names to read and names to skip, notes the skipped ones, then reads the
// rest and prints them as one document.
const bool saveRegistered = RegisterCommand(
    {"save", "NAME|PATTERN...",
     "the values of the entries named (or matched with * and ?) as a parameter file",
     OnSignal::Fail,
     [](Parameters &app) {
         auto names = std::make_shared<std::vector<std::string>>();
         app.Add("NAME", *names, "entry names or patterns").Required();
         return [names](Context &context) {
             ToolDevice device(context);
             // A pattern selects values only: functions and entries of unknown kind are read only
             // when named exactly.
             const vartap::DeviceDescription &description = context.Description();
             std::vector<std::string> exact, skipped;
             for (const std::string &wanted : *names) {
                 // A plain name is taken without a look at its kind, so naming a function exactly
                 // does read it, and thereby runs it.
                 if (!vartap::IsNamePattern(wanted)) {
                     exact.push_back(wanted);
                     continue;
                 }
                 // Set for a match of any kind, even a skipped one: a pattern that finds nothing
                 // but functions is not missing, it just adds nothing to read.
                 bool matched = false;
                 for (const vartap::EntryDescription &entry : description.entries) {
                     if (!vartap::MatchesNamePattern(wanted, entry.name)) continue;
                     matched = true;
                     // The search keeps a name from being noted twice when two patterns both match
                     // it, as 'a*' and '*b' do for "ab".
                     if (entry.IsValue())
                         exact.push_back(entry.name);
                     else if (std::find(skipped.begin(), skipped.end(), entry.name) ==
                              skipped.end())
                         skipped.push_back(entry.name);
                 }
                 if (!matched) exact.push_back(wanted); // SaveParameters says what is missing
             }
             if (!skipped.empty())
                 context.Note("not saved: " + Listed(skipped) +
                              (description.describesItself
                                   ? std::string(" (functions: a Read runs them; name one to "
                                                 "read it)")
                                   : std::string(" (of unknown kind; name one to read it)")));
             // Wrapped in Missing, so a name the device lacks ends the command with the missing
             // status before a document is printed.
             vartap::ParameterSet set =
                 Missing([&] { return vartap::SaveParameters(device, exact, ""); });
             set.device = context.Where(); // once open: the address with its port
             context.out().Document(vartap::FormatParameterFile(set));
             return kOk;
         };
     },
     "only the entries named are read; a pattern selects variables only (functions, and "
     "entries of a device that does not describe them, are read only when named exactly); "
     "`vartap save count 'l*' > set.json`"});

// Reads and compares, and never writes. Each difference is a result of its own, and the status
// sums them up for scripts.
const bool diffRegistered = RegisterCommand(
    {"diff", "FILE", "how the device differs from a parameter file (status 5 if it does)",
     OnSignal::Fail,
     [](Parameters &app) {
         auto path = std::make_shared<std::string>();
         app.Add("FILE", *path, "the parameter file (- for standard input)").Required();
         return [path](Context &context) {
             ToolDevice device(context);
             // No check: a value outside the entry's range is still worth comparing, and read-only
             // entries stay in.
             const vartap::ParameterSet set = Writable(context, Load(*path), false);
             const vartap::ParameterDiff diff = vartap::DiffParameters(device, set);
             // Writes one result. A null pointer leaves its key out of the object, which tells an
             // unknown value from an empty one: a missing entry has neither "file" nor "device".
             auto line = [&](const std::string &name, const char *status, const std::string *inFile,
                             const std::string *onDevice, const std::string &text) {
                 nlohmann::json object;
                 Put(object, "name", name);
                 object["status"] = status;
                 if (inFile) Put(object, "file", *inFile);
                 if (onDevice) Put(object, "device", *onDevice);
                 context.out().Result(object, text);
             };
             for (const auto &d : diff.differs) {
                 line(d.name, "differs", &d.inFile, &d.onDevice,
                      EscapeText(d.name) + ": file " + EscapeText(d.inFile) + ", device " +
                          EscapeText(d.onDevice));
             }
             for (const auto &name : diff.missing)
                 line(name, "missing", nullptr, nullptr, EscapeText(name) + ": not on the device");
             // JSON gets one object for each name, while the text output gathers the names in a
             // single line. Neither changes the status.
             if (context.out().json()) {
                 for (const auto &name : diff.notInFile)
                     line(name, "not_in_file", nullptr, nullptr, "");
             } else if (!diff.notInFile.empty()) {
                 std::string names;
                 for (const auto &name : diff.notInFile)
                     names += (names.empty() ? "" : ", ") + EscapeText(name);
                 context.out().Result(nullptr, "not in the file (not read): " + names);
             }
             // Missing entries outrank differences: with one of each, the status is 6 and not 5.
             if (!diff.missing.empty()) return kMissing;
             return diff.differs.empty() ? kOk : kDiffers;
         };
     },
     "status 6 when the file names entries the device lacks"});

// Works from the strictest check to the writes: each request must be buildable, each value must
// suit its entry, and then ApplyParameters compares and writes. The report is printed entry by
// entry before the status is decided.
const bool applyRegistered = RegisterCommand(
    {"apply", "FILE [--dry-run] [--allow-missing]",
     "write what differs from a parameter file and read each write back", OnSignal::Fail,
     [](Parameters &app) {
         auto path = std::make_shared<std::string>();
         // The flags are shared like the path, because the returned callback reads them after this
         // one has ended.
         auto dryRun = std::make_shared<bool>(false);
         auto allowMissing = std::make_shared<bool>(false);
         app.Add("FILE", *path, "the parameter file (- for standard input)").Required();
         app.Flag("--dry-run", *dryRun, "show what would be written; write nothing");
         app.Flag("--allow-missing", *allowMissing,
                  "apply the rest when the file names entries the device lacks");
         return [path, dryRun, allowMissing](Context &context) {
             const vartap::ParameterSet set = Load(*path);
             // Refused before anything is read or written: an entry whose Write could never be
             // sent. The client's tags are one character unless --tag gives one.
             for (const auto &entry : set.entries) {
                 try {
                     // The built request is thrown away; what counts is whether building it
                     // throws. It has the shape of a Write: "W", the name and the value.
                     vartap::BuildRequest(context.globals().tag.value_or("x"),
                                          {"W", entry.name, entry.value});
                 } catch (const vartap::FrameError &error) {
                     throw Failure{kUsage, "the parameter file's entry " + EscapeText(entry.name) +
                                               " cannot be written: " + error.what() +
                                               "; nothing was written"};
                 }
             }
             ToolDevice device(context);
             // With the check on, the whole set is gone through here, before ApplyParameters sends
             // a write.
             const vartap::ParameterSet writable = Writable(context, set, true);
             // Without --allow-missing, an entry the device lacks surfaces as MissingEntries,
             // which Missing turns into status 6.
             const vartap::ApplyReport report = Missing(
                 [&] { return vartap::ApplyParameters(device, writable, *dryRun, *allowMissing); });
             size_t failed = 0;
             for (const auto &change : report.changes) {
                 nlohmann::json object;
                 Put(object, "name", change.name);
                 object["outcome"] = vartap::OutcomeName(change.outcome);
                 Put(object, "wanted", change.wanted);
                 // The old value, the new value and the message appear in the object when the
                 // report holds them, so a reader of the JSON has to expect absent keys.
                 if (change.before) Put(object, "before", *change.before);
                 if (change.after) Put(object, "after", *change.after);
                 if (!change.message.empty()) Put(object, "message", change.message);
                 const std::string name = EscapeText(change.name);
                 std::string text;
                 switch (change.outcome) {
                 case ChangeOutcome::Same:
                     text = name + " = " + Shown(change.before) + " (already)";
                     break;
                 case ChangeOutcome::Written:
                     text =
                         name + " = " + Shown(change.after) + " (was " + Shown(change.before) + ")";
                     break;
                 case ChangeOutcome::WouldWrite:
                     text = name + " = " + Shown(change.before) + " -> " +
                            EscapeText(change.wanted) + " (dry run: not written)";
                     break;
                 // The device took the write, but reading it back gave another value. Refused,
                 // below, is the case where it answered the write with an error.
                 case ChangeOutcome::NotStuck:
                     text = name + ": wrote " + EscapeText(change.wanted) + ", the device holds " +
                            Shown(change.after) + " (did not stick)";
                     break;
                 case ChangeOutcome::Refused:
                     text = name + ": the device refused " + EscapeText(change.wanted) + ": " +
                            EscapeText(change.message) + " (holds " + Shown(change.after) + ")";
                     break;
                 case ChangeOutcome::Missing:
                     text = name + ": not on the device (left out)";
                     break;
                 }
                 // Entries left out as missing are not counted, so with --allow-missing they do
                 // not make the command fail; nor do the changes a dry run merely announces.
                 if (change.outcome == ChangeOutcome::NotStuck ||
                     change.outcome == ChangeOutcome::Refused)
                     ++failed;
                 context.out().Result(object, text);
             }
             // Thrown after the loop, so that each entry's result has been written first. The
             // total counts all reported entries, also those that already matched: one refusal
             // among five gives "1 of 5".
             if (failed != 0) {
                 throw Failure{kDiffers, std::to_string(failed) + " of " +
                                             std::to_string(report.changes.size()) +
                                             " entries did not take the file's value"};
             }
             return kOk;
         };
     },
     "nothing is written when the file names entries the device lacks (status 6) unless "
     "--allow-missing; status 5 when a write did not stick"});

} // namespace
