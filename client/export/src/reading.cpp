// Which entries a scrape reads: a Read of a function entry runs the function, so what the device
// says of its table decides, and only the config's `call` lets a function be read.
#include <algorithm>
#include <fnmatch.h>

#include "vartap/exporter.h"

namespace vartap::exporter {

bool CallAllowed(const std::vector<std::string> &call, const std::string &name) {
    return std::any_of(call.begin(), call.end(), [&](const std::string &rule) {
        // A listed name never holds a NUL; a named one may, and only equals a rule then.
        return rule == name || (name.find('\0') == std::string::npos &&
                                fnmatch(rule.c_str(), name.c_str(), 0) == 0);
    });
}

ReadDecision DecideRead(const DeviceDescription *description, bool unlistedMayBeFunctions,
                        const std::string &name, bool named, const std::vector<std::string> &call) {
    using Verdict = ReadDecision::Verdict;
    const bool allowed = CallAllowed(call, name);
    if (!description || !description->describesItself) {
        // Nothing says what the entry is: it is read when asked for by its name, as a person who
        // names it means it, and never because a pattern matched it.
        if (named || allowed) return {Verdict::Read, EntryKind::Unknown};
        return {Verdict::Refuse, EntryKind::Unknown};
    }
    const EntryDescription *row = description->Find(name);
    if (!row) {
        // Not listed: no such entry (the device answers INVALID), or a row it refused to list.
        if (unlistedMayBeFunctions && !allowed) return {Verdict::Refuse, EntryKind::Unknown};
        return {Verdict::Read, EntryKind::Unknown};
    }
    if (row->IsValue()) return {Verdict::Read, row->kind};
    if (row->IsFunction()) return {allowed ? Verdict::Read : Verdict::Refuse, row->kind};
    // A type the device keeps no value of: a Read of it is answered INVALID and runs nothing.
    return {named ? Verdict::Read : Verdict::Skip, row->kind};
}

} // namespace vartap::exporter
