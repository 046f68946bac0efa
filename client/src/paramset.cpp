// Parameter sets and their JSON file.
#include "vartap/paramset.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "vartap/client.h"
#include "vartap/json_file.h"

namespace vartap {
namespace {

using nlohmann::json;

// Saves, compares and applies named device values, and reads and writes the JSON file that keeps
// them. ParseParameterFile and FormatParameterFile turn text into a ParameterSet and back;
// SaveParameters fills one from a device, and DiffParameters and ApplyParameters hold one against
// what the device has now. Device access goes through ParameterDevice: its names are listed first,
// then read one by one. Only ApplyParameters writes, and it reads a value back after writing it.
constexpr const char *kFormat = "vartap-parameters";
constexpr int kVersion = 1;

// The plain key wins over the hex one. A key of the wrong type counts as absent, and hex that
// cannot be decoded ends in the same error as no key at all.
std::string TakeText(const json &entry, const std::string &key, const std::string &where) {
    const auto text = entry.find(key);
    if (text != entry.end() && text->is_string()) return text->get<std::string>();
    const auto hex = entry.find(key + "_hex");
    if (hex != entry.end() && hex->is_string()) {
        if (auto bytes = FromHex(hex->get<std::string>())) return *bytes;
    }
    throw ParameterFileError(where + ": an entry needs \"" + key + "\" (text) or \"" + key +
                             "_hex\" (lower-case hex)");
}

std::string Joined(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &name : names)
        out += (out.empty() ? "" : ", ") + EscapeText(name);
    return out;
}

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool Contains(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

ParameterSet ParseParameterFile(const std::string &text, const std::string &where) {
    json document;
    try {
        document = ParseStrictJson(text, where);
    } catch (const JsonFileError &error) {
        // Rethrown under this module's type, so bad syntax and bad content reach the caller as one
        // kind of error.
        throw ParameterFileError(error.what());
    }
    // value() throws on anything but an object, so is_object comes first. A missing key reads as
    // null, which equals no string.
    if (!document.is_object() || document.value("format", json()) != kFormat) {
        throw ParameterFileError(where + " is not a vartap parameter file (\"format\" must be \"" +
                                 kFormat + "\")");
    }
    const json version = document.value("version", json());
    // The integer test guards get, which throws on a string or a null; 1.0 is refused too, being a
    // float in this library.
    if (!version.is_number_integer() || version.get<long long>() != kVersion) {
        throw ParameterFileError(where + " has version " + version.dump() +
                                 "; this vartap reads version 1");
    }
    const json entries = document.value("entries", json());
    if (!entries.is_array()) throw ParameterFileError(where + ": \"entries\" must be a list");
    ParameterSet set;
    const json device = document.value("device", json());
    const json saved = document.value("saved", json());
    if (device.is_string()) set.device = device.get<std::string>();
    if (saved.is_string()) set.saved = saved.get<std::string>();
    for (const json &entry : entries) {
        if (!entry.is_object()) {
            throw ParameterFileError(where + ": each entry must be an object with a name and a "
                                             "value");
        }
        ParameterEntry parsed{TakeText(entry, "name", where), TakeText(entry, "value", where)};
        // Names are compared after decoding, so "name": "A" and "name_hex": "41" are the same
        // entry given twice.
        for (const auto &earlier : set.entries) {
            if (earlier.name == parsed.name) {
                throw ParameterFileError(where + " names " + EscapeText(parsed.name) + " twice");
            }
        }
        set.entries.push_back(std::move(parsed));
    }
    return set;
}

// Bytes that are not UTF-8 go under a _hex key, because dump() throws on them. A device address
// that is not UTF-8 is written as an empty string.
std::string FormatParameterFile(const ParameterSet &set) {
    json entries = json::array();
    for (const auto &entry : set.entries) {
        json item = json::object();
        PutDeviceText(item, "name", entry.name);
        PutDeviceText(item, "value", entry.value);
        entries.push_back(item);
    }
    // nlohmann keeps the keys sorted; the file reads better in this order, so it is put together
    // by hand around the dumped values.
    std::string out = "{\n  \"format\": " + json(kFormat).dump() +
                      ",\n  \"version\": " + std::to_string(kVersion) +
                      ",\n  \"device\": " + json(IsUtf8(set.device) ? set.device : "").dump() +
                      ",\n  \"saved\": " + json(set.saved).dump() + ",\n  \"entries\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
        const json &item = entries[i];
        // A const json must not be indexed with a key it lacks, so the key PutDeviceText chose is
        // looked up first.
        const char *nameKey = item.contains("name") ? "name" : "name_hex";
        const char *valueKey = item.contains("value") ? "value" : "value_hex";
        out += std::string(i == 0 ? "\n" : ",\n") + "    {" + json(nameKey).dump() + ": " +
               item[nameKey].dump() + ", " + json(valueKey).dump() + ": " + item[valueKey].dump() +
               "}";
    }
    out += entries.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

bool IsNamePattern(const std::string &text) {
    return text.find_first_of("*?") != std::string::npos;
}

bool MatchesNamePattern(const std::string &pattern, const std::string &name) {
    // Backtracking over the last `*` only: linear enough for names of at most 43 bytes.
    size_t p = 0, n = 0, star = std::string::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes one more byte and the pattern restarts behind it.
            // With a*c and abcc, the star first takes nothing, then b, then bc, and the final c
            // matches the end.
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match nothing, so ab* still fits ab.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// The order follows wanted, then the device's list, and a name comes once: b and * against a, b
// give b, a. An empty wanted gives an empty result, not everything.
std::vector<std::string> SelectNames(const std::vector<std::string> &listed,
                                     const std::vector<std::string> &wanted) {
    std::vector<std::string> chosen, missing;
    for (const auto &want : wanted) {
        bool found = false;
        for (const auto &name : listed) {
            const bool selected =
                IsNamePattern(want) ? MatchesNamePattern(want, name) : want == name;
            if (!selected) continue;
            found = true;
            if (!Contains(chosen, name)) chosen.push_back(name);
        }
        // Collected, not thrown at once, so the error names every want without a match, patterns
        // included.
        if (!found) missing.push_back(want);
    }
    if (!missing.empty()) {
        throw MissingEntries("the device has no entry " + Joined(missing), missing);
    }
    return chosen;
}

ParameterSet SaveParameters(ParameterDevice &device, const std::vector<std::string> &wanted,
                            const std::string &address) {
    ParameterSet set;
    set.device = address;
    // SelectNames runs before the first read, so an unknown name throws without reading any value.
    for (const auto &name : SelectNames(device.Names(), wanted))
        set.entries.push_back({name, device.Read(name)});
    set.saved = UtcNow();
    return set;
}

ParameterDiff DiffParameters(ParameterDevice &device, const ParameterSet &set) {
    const std::vector<std::string> listed = device.Names();
    ParameterDiff diff;
    std::vector<std::string> inFile;
    for (const auto &entry : set.entries) {
        inFile.push_back(entry.name);
        // An entry the device lacks is not read; every entry of the file lands in exactly one of
        // missing, same and differs.
        if (!Contains(listed, entry.name)) {
            diff.missing.push_back(entry.name);
            continue;
        }
        std::string now = device.Read(entry.name);
        if (now == entry.value)
            diff.same.push_back(entry.name);
        else
            diff.differs.push_back({entry.name, entry.value, std::move(now)});
    }
    for (const auto &name : listed) {
        if (!Contains(inFile, name)) diff.notInFile.push_back(name);
    }
    return diff;
}

const char *OutcomeName(ChangeOutcome outcome) {
    switch (outcome) {
    case ChangeOutcome::Same:
        return "same";
    case ChangeOutcome::Written:
        return "written";
    case ChangeOutcome::WouldWrite:
        return "would_write";
    case ChangeOutcome::NotStuck:
        return "not_stuck";
    case ChangeOutcome::Refused:
        return "refused";
    case ChangeOutcome::Missing:
        return "missing";
    }
    return "missing";
}

// An empty report is fine, and so is a dry run that would write. Entries skipped under
// allowMissing still make it false.
bool ApplyReport::Ok() const {
    return std::none_of(changes.begin(), changes.end(), [](const ParameterChange &change) {
        return change.outcome == ChangeOutcome::NotStuck ||
               change.outcome == ChangeOutcome::Refused || change.outcome == ChangeOutcome::Missing;
    });
}

ApplyReport ApplyParameters(ParameterDevice &device, const ParameterSet &set, bool dryRun,
                            bool allowMissing) {
    const std::vector<std::string> listed = device.Names();
    std::vector<std::string> missing;
    for (const auto &entry : set.entries) {
        if (!Contains(listed, entry.name)) missing.push_back(entry.name);
    }
    // This comes before any value is read or written, and holds for a dry run too.
    if (!missing.empty() && !allowMissing) {
        throw MissingEntries("the parameter file names entries the device lacks: " +
                                 Joined(missing) + "; nothing was written",
                             missing);
    }
    // Everything is read before anything is written, so a set that cannot be read is not half
    // applied.
    std::map<std::string, std::string> before;
    for (const auto &entry : set.entries) {
        // Absent entries get no place in before, and the count() below uses that to leave them
        // Missing.
        if (Contains(listed, entry.name)) before[entry.name] = device.Read(entry.name);
    }
    ApplyReport report;
    for (const auto &entry : set.entries) {
        ParameterChange change{
            entry.name, entry.value, std::nullopt, std::nullopt, ChangeOutcome::Missing, ""};
        if (before.count(entry.name) != 0) {
            const std::string &now = before[entry.name];
            change.before = now;
            if (now == entry.value) {
                change.after = now;
                change.outcome = ChangeOutcome::Same;
            } else if (dryRun) {
                // A dry run leaves after unset: nothing was written, so nothing is read back.
                change.outcome = ChangeOutcome::WouldWrite;
            } else if (auto refused = device.Write(entry.name, entry.value)) {
                // Write returns a value when the device refuses. The loop goes on with the next
                // entry, and what was written earlier stays.
                change.outcome = ChangeOutcome::Refused;
                change.message = *refused;
                change.after = device.Read(entry.name);
            } else {
                // An accepted write need not keep the value: if 300 is sent and 255 is read back,
                // the outcome is NotStuck.
                change.after = device.Read(entry.name);
                change.outcome =
                    *change.after == entry.value ? ChangeOutcome::Written : ChangeOutcome::NotStuck;
            }
        }
        report.changes.push_back(std::move(change));
    }
    return report;
}

} // namespace vartap
