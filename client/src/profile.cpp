// Profiles: the JSON file, its checks, and the scaled value.
#include "vartap/profile.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "vartap/client.h"
#include "vartap/engine.h"
#include "vartap/json_file.h"

namespace vartap {
namespace {

using nlohmann::json;

// ParseProfile accepts only this "format" and FormatProfile writes it from the same constant, so a
// written profile passes that check when read back.
constexpr const char *kFormat = "vartap-profile";
// Compared for equality, so raising it refuses every file written with the earlier number. The
// message in ParseProfile spells the number out and has to change with it.
constexpr int kVersion = 1;

// Reader::Entry refuses a key that is not in this list, so a misspelt "minimun" is an error and
// not a limit that silently goes missing. A new key has to be added here, read in Reader::Entry
// and written by FormatProfile, or it is lost when a profile is written again.
const char *const kEntryKeys[] = {"name",    "kind",    "type",   "unit",        "scale", "offset",
                                  "minimum", "maximum", "labels", "description", "group"};

// Labels are looked up by whole number, so only integer and Boolean types may carry them. The 0
// that TypeFromName gives for an unknown name ends in the default and is refused.
bool LabelledType(int type) {
    switch (type) {
    case VarBool:
    case VarInt8:
    case VarInt16:
    case VarInt32:
    case VarLong:
    case VarUInt8:
    case VarUInt16:
    case VarUInt32:
    case VarInt64:
    case VarUInt64:
        return true;
    default:
        return false;
    }
}

// A whole number as a label's key: [-]digits, nothing else.
std::optional<long long> LabelKey(const std::string &text) {
    const size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    // A lone "-" has size 1 and start 1, so it is refused like empty text. Eighteen digits always
    // fit a long long, which keeps strtoll below from overflowing.
    if (text.size() == start || text.size() - start > 18) return std::nullopt;
    for (size_t i = start; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    return std::strtoll(text.c_str(), nullptr, 10);
}

// Ten significant digits hide binary rounding: 0.1 * 3 is shown as 0.3, not 0.30000000000000004.
// Longer whole numbers are rounded too: 12345678901 becomes 1.23456789e+10.
std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Checks the parts of a profile and turns each fault into a ProfileError that names the source. A
// failed check does not return, so the code after it may rely on what was checked.
class Reader {
  public:
    explicit Reader(std::string where) : where_(std::move(where)) {}

    // An empty `entry` leaves the middle part out, for faults of the whole file or of an entry
    // whose name is not known yet. With where_ "p.json" and entry "speed" the message begins
    // "p.json: entry 'speed': ".
    [[noreturn]] void Fail(const std::string &entry, const std::string &message) const {
        throw ProfileError(where_ + (entry.empty() ? "" : ": entry '" + EscapeText(entry) + "'") +
                           ": " + message);
    }

    // An absent key, a null and an empty text all come back as "", so callers cannot tell them
    // apart.
    std::string Text(const json &object, const char *key, const std::string &entry) const {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) return "";
        if (!found->is_string()) Fail(entry, std::string("\"") + key + "\" must be text");
        return found->get<std::string>();
    }

    // Absent and null give nullopt, not 0, because 0 is a meaningful minimum or offset.
    // FormatProfile relies on this when it writes null for a limit that is not set.
    std::optional<double> Real(const json &object, const char *key,
                               const std::string &entry) const {
        const auto found = object.find(key);
        if (found == object.end() || found->is_null()) return std::nullopt;
        if (!found->is_number()) Fail(entry, std::string("\"") + key + "\" must be a number");
        return found->get<double>();
    }

    EntryProfile Entry(const json &item) const {
        if (!item.is_object()) Fail("", "each entry must be an object with a \"name\"");
        // The name is checked first because every later message quotes it.
        const auto name = item.find("name");
        if (name == item.end() || !name->is_string() || name->get<std::string>().empty())
            Fail("", "an entry needs a \"name\" (text)");
        EntryProfile entry;
        entry.name = name->get<std::string>();
        for (const auto &member : item.items()) {
            bool known = false;
            for (const char *key : kEntryKeys)
                known = known || member.key() == key;
            if (!known) Fail(entry.name, "unknown key \"" + EscapeText(member.key()) + "\"");
        }
        const std::string kind = Text(item, "kind", entry.name);
        if (!kind.empty()) {
            entry.kind = KindFromName(kind);
            if (!entry.kind)
                Fail(entry.name, "\"kind\" must be variable, read-only variable, function, text "
                                 "function or unknown, not '" +
                                     EscapeText(kind) + "'");
        }
        entry.type = Text(item, "type", entry.name);
        // An empty type means the profile does not state one, and the check is left out.
        // TypeFromName answers 0 for a name it does not know.
        if (!entry.type.empty() && TypeFromName(entry.type) == 0)
            Fail(entry.name, "\"type\" '" + EscapeText(entry.type) +
                                 "' is no type (bool, int8, "
                                 "..., float)");
        entry.unit = Text(item, "unit", entry.name);
        entry.description = Text(item, "description", entry.name);
        entry.group = Text(item, "group", entry.name);
        // The defaults 1 and 0 leave a value as it is: value * 1 + 0.
        entry.scale = Real(item, "scale", entry.name).value_or(1);
        entry.offset = Real(item, "offset", entry.name).value_or(0);
        // With a scale of 0 every raw value would be shown as the offset.
        if (entry.scale == 0) Fail(entry.name, "\"scale\" must not be 0");
        entry.minimum = Real(item, "minimum", entry.name);
        entry.maximum = Real(item, "maximum", entry.name);
        // Either limit may stand alone, and equal limits pass.
        if (entry.minimum && entry.maximum && *entry.minimum > *entry.maximum)
            Fail(entry.name, "\"minimum\" " + Number(*entry.minimum) + " is above \"maximum\" " +
                                 Number(*entry.maximum));
        const auto labels = item.find("labels");
        if (labels != item.end() && !labels->is_null()) {
            if (!labels->is_object())
                Fail(entry.name, "\"labels\" must be an object of value: label (\"0\": \"off\")");
            // Empty labels pass for any type, since FormatProfile writes "labels": {} for entries
            // that have none, floats included. Without a stated type the question waits for
            // CheckProfile, which knows the device's type.
            if (!labels->empty() && !entry.type.empty() && !LabelledType(TypeFromName(entry.type)))
                Fail(entry.name,
                     "\"labels\" are for integer and Boolean entries, not " + entry.type);
            for (const auto &label : labels->items()) {
                const auto value = LabelKey(label.key());
                if (!value)
                    Fail(entry.name,
                         "\"labels\": '" + EscapeText(label.key()) + "' is no whole number");
                // The key needs no escaping here: LabelKey has let through only digits and a
                // leading minus.
                if (!label.value().is_string())
                    Fail(entry.name, "\"labels\": the label of " + label.key() + " must be text");
                // Keys are compared as numbers, so "1" and "01" name the same label and the one
                // visited later replaces the other.
                entry.labels[*value] = label.value().get<std::string>();
            }
        }
        return entry;
    }

  private:
    std::string where_;
};

} // namespace

// Inverts KindName by trying each kind, so the two cannot drift apart in spelling. A new kind must
// join this list to be readable from a profile.
std::optional<EntryKind> KindFromName(const std::string &name) {
    for (EntryKind kind : {EntryKind::Unknown, EntryKind::Variable, EntryKind::ReadOnly,
                           EntryKind::Function, EntryKind::TextFunction})
        if (name == KindName(kind)) return kind;
    return std::nullopt;
}

// Inverts TypeName by trying the codes 1 to 127; 0 stands for no such type. Empty text is turned
// away first because TypeName can give an empty name, which would otherwise match a code without
// one.
int TypeFromName(const std::string &name) {
    if (name.empty()) return 0;
    for (int code = 1; code < 0x80; ++code)
        if (name == TypeName(code)) return code;
    return 0;
}

// Gives the text to show for a raw value, or "" when the profile adds nothing to it. A label wins
// over scaling and is looked up by the raw value. With no labels, scale 0.1, offset -40 and unit
// "C", raw "250" becomes 250 * 0.1 - 40, shown as "-15 C".
std::string EntryProfile::Shown(const std::string &raw) const {
    char *end = nullptr;
    const double value = std::strtod(raw.c_str(), &end);
    // The whole text has to be a number: "12abc" stops strtod early, and "inf" or "nan" parse but
    // are not finite.
    const bool number = !raw.empty() && end == raw.c_str() + raw.size() && std::isfinite(value);
    if (!number) return "";
    if (!labels.empty() && value == std::floor(value)) {
        const auto label = labels.find(static_cast<long long>(value));
        if (label != labels.end()) return label->second;
    }
    if (!Scales() && unit.empty()) return "";
    // Without scaling the raw text is kept as the device sent it, so a long integer is not cut to
    // the ten digits of Number.
    return (Scales() ? Number(value * scale + offset) : raw) + (unit.empty() ? "" : " " + unit);
}

std::optional<std::string> EntryProfile::ValueOfLabel(const std::string &text) const {
    for (const auto &[value, label] : labels)
        if (label == text) return std::to_string(value);
    return std::nullopt;
}

std::string EntryProfile::LabelList() const {
    std::string list;
    for (const auto &[value, label] : labels)
        list += (list.empty() ? "" : ", ") + EscapeText(label) + " (" + std::to_string(value) + ")";
    return list;
}

// The pointer leads into `entries`, so it lasts only until that vector is changed.
const EntryProfile *Profile::Find(const std::string &name) const {
    for (const EntryProfile &entry : entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

Profile ParseProfile(const std::string &text, const std::string &where) {
    json document;
    try {
        document = ParseStrictJson(text, where);
    } catch (const JsonFileError &error) {
        // Callers then have one exception type to catch for bad JSON and for a bad profile.
        throw ProfileError(error.what());
    }
    const Reader reader(where);
    // The object test must come first, because value() throws on any other kind of JSON. A missing
    // "format" becomes null, which never equals kFormat.
    if (!document.is_object() || document.value("format", json()) != kFormat)
        reader.Fail("",
                    std::string("not a vartap profile (\"format\" must be \"") + kFormat + "\")");
    for (const auto &member : document.items()) {
        const std::string &key = member.key();
        if (key != "format" && key != "version" && key != "device" && key != "fingerprint" &&
            key != "entries")
            reader.Fail("", "unknown key \"" + EscapeText(key) + "\"");
    }
    const json version = document.value("version", json());
    if (!version.is_number_integer() || version.get<long long>() != kVersion)
        reader.Fail("", "version " + version.dump() + "; this vartap reads version 1");
    // "device" and "fingerprint" are checked for their type only; neither is stored in the
    // Profile.
    const json device = document.value("device", json());
    if (!device.is_null() && !device.is_string()) reader.Fail("", "\"device\" must be text");
    const json fingerprint = document.value("fingerprint", json());
    if (!fingerprint.is_null() && !fingerprint.is_number_unsigned())
        reader.Fail("", "\"fingerprint\" must be a whole number");
    const json entries = document.value("entries", json());
    if (!entries.is_array()) reader.Fail("", "\"entries\" must be a list");
    Profile profile;
    profile.where = where;
    for (const json &item : entries) {
        EntryProfile entry = reader.Entry(item);
        // Find returns the first match, so a second entry of the same name could never be reached.
        if (profile.Find(entry.name)) reader.Fail(entry.name, "named twice");
        profile.entries.push_back(std::move(entry));
    }
    return profile;
}

Profile LoadProfile(const std::string &path) {
    std::string text;
    // `where` goes into messages, so a path is escaped; the file is opened with the path as given.
    const std::string where = path == "-" ? "standard input" : EscapeText(path);
    if (path == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw ProfileError("cannot read the profile " + where);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return ParseProfile(text, where);
}

// Writes one entry for each one of the device. Name, kind and type come from the device, the rest
// from the entry of the same name in `keep`, if there is one. Entries found only in `keep` are not
// written.
std::string FormatProfile(const DeviceDescription &description, const std::string &device,
                          const Profile *keep) {
    std::string out = "{\n  \"format\": " + json(kFormat).dump() +
                      ",\n  \"version\": " + std::to_string(kVersion) +
                      ",\n  \"device\": " + json(IsUtf8(device) ? device : "").dump();
    if (description.fingerprint)
        out += ",\n  \"fingerprint\": " + std::to_string(*description.fingerprint);
    out += ",\n  \"entries\": [";
    bool first = true;
    for (const EntryDescription &row : description.entries) {
        // dump() throws on text that is not UTF-8, so such an entry is left out, just as such a
        // device name is written as "" above.
        if (!IsUtf8(row.name)) continue;
        const EntryProfile *kept = keep ? keep->Find(row.name) : nullptr;
        const EntryProfile blank;
        const EntryProfile &from = kept ? *kept : blank;
        json labels = json::object();
        for (const auto &label : from.labels)
            labels[std::to_string(label.first)] = label.second;
        auto real = [](const std::optional<double> &value) {
            return value ? json(*value).dump() : std::string("null");
        };
        // By hand, in this order: the keys a person edits after the ones the device filled in.
        out += std::string(first ? "\n" : ",\n") + "    {\"name\": " + json(row.name).dump() +
               ", \"kind\": " + json(KindName(row.kind)).dump() +
               ", \"type\": " + json(TypeName(row.type)).dump() +
               ",\n     \"unit\": " + json(from.unit).dump() +
               ", \"scale\": " + json(from.scale).dump() +
               ", \"offset\": " + json(from.offset).dump() +
               ", \"minimum\": " + real(from.minimum) + ", \"maximum\": " + real(from.maximum) +
               ",\n     \"labels\": " + labels.dump() +
               ", \"description\": " + json(from.description).dump() +
               ", \"group\": " + json(from.group).dump() + "}";
        first = false;
    }
    out += "\n  ]\n}\n";
    return out;
}

// Drops from `profile` the entries that do not fit the device and returns one message for each.
// The others keep their order. If the device does not describe itself, only the names can be
// compared.
std::vector<std::string> CheckProfile(Profile &profile, const DeviceDescription &description) {
    std::vector<std::string> problems;
    std::vector<EntryProfile> kept;
    for (EntryProfile &entry : profile.entries) {
        const EntryDescription *row = description.Find(entry.name);
        std::string problem;
        if (!row) {
            problem = "the device has no such entry";
        } else if (description.describesItself) {
            // The first mismatch decides, so an entry with several is reported once. Type and kind
            // are compared only where the profile states them.
            const std::string type = TypeName(row->type);
            if (!entry.type.empty() && entry.type != type)
                problem = "the profile says " + entry.type + ", the device " +
                          (type.empty() ? std::string("a type without a name") : type);
            else if (entry.kind && *entry.kind != row->kind)
                problem = std::string("the profile says ") + KindName(*entry.kind) +
                          ", the device " + KindName(row->kind);
            else if (!entry.labels.empty() && !LabelledType(row->type))
                problem = "labels for an entry of type " + type + " (integers and Booleans only)";
            else if ((entry.minimum || entry.maximum) && row->type == VarString)
                problem = "a range for a text entry";
        }
        if (problem.empty()) {
            kept.push_back(std::move(entry));
        } else {
            // The name can still be read here because the entry is moved from only in the other
            // branch.
            problems.push_back(profile.where + ": entry '" + EscapeText(entry.name) +
                               "': " + problem + " (not used)");
        }
    }
    profile.entries = std::move(kept);
    return problems;
}

} // namespace vartap
