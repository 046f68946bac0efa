// A device's profile: what only people know of its entries (a unit, a scale and offset for
// fixed-point values, a range, labels of enumerated values, a description, a group), in a JSON
// file a user edits. `vartap describe` writes one from the device with kinds and types filled in;
// docs/profiles.md describes the file. It uses nlohmann-json inside, not in this header.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vartap/description.h"

namespace vartap {

struct EntryProfile {
    std::string name;                        // bytes, as the device has them
    std::optional<EntryKind> kind;           // as the file says it; checked against the device
    std::string type;                        // a TypeName ("int32"), "" when the file gives none
    std::string unit;                        // of the scaled value: "ms", "rpm", ""
    double scale = 1, offset = 0;            // shown = device value * scale + offset
    std::optional<double> minimum, maximum;  // of the device value (before scaling)
    std::map<long long, std::string> labels; // of enumerated values (integer entries only)
    std::string description, group;
    // The device value `raw` as a person reads it, or "" when the profile adds nothing to it:
    // scaled with the unit ("1.25 V" for 1250 at 0.001), the label of an enumerated value
    // ("run"), the unit alone ("0.5 V/V").
    std::string Shown(const std::string &raw) const;
    // The enumerated value whose label is `text`, as decimal text, or nothing.
    std::optional<std::string> ValueOfLabel(const std::string &text) const;
    // The labels, "off (0), idle (1), run (2)", or "" when there are none.
    std::string LabelList() const;
    // Whether the value is scaled at all (a scale other than 1 or an offset other than 0).
    bool Scales() const { return scale != 1 || offset != 0; }
};

struct Profile {
    std::string where; // the file, escaped, for messages
    std::vector<EntryProfile> entries;
    const EntryProfile *Find(const std::string &name) const;
};

// A profile that cannot be used as given: one line naming the file, the entry and the key
// ("device.json: entry 'gain': \"scale\" must not be 0").
class ProfileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a profile's JSON text; `where` names it in messages. Refused: text that is not strict JSON
// (json_file.h), another "format" or "version", an unknown key anywhere, a key of the wrong type,
// an entry named twice, a kind or type that is no kind or type, a scale of 0 or not finite, a
// minimum above the maximum, labels that are not integers or for an entry whose type is no
// integer or Boolean. Throws ProfileError.
Profile ParseProfile(const std::string &text, const std::string &where);
// Reads the file at `path` ("-" for standard input) and parses it. Throws ProfileError.
Profile LoadProfile(const std::string &path);

// The JSON text of a profile for `description`: every entry with its kind and type, and what
// `keep` says of an entry of that name (units, ranges, ...) or empty values to fill in. Ends with
// a line feed. Entries whose names are not UTF-8 are left out (a JSON key cannot hold them).
std::string FormatProfile(const DeviceDescription &description, const std::string &device,
                          const Profile *keep = nullptr);

// Checks `profile` against the device's own description and drops what disagrees, so nothing of
// it is silently used: an entry the device lacks, a kind or type other than the device's, labels
// for an entry that is no integer, a range for a text entry. Returns one line for each entry
// dropped ("device.json: entry 'gain': the profile says int32, the device float (not used)").
// Kinds and types are checked only when the device describes itself.
std::vector<std::string> CheckProfile(Profile &profile, const DeviceDescription &description);

// The kind named by KindName, or nothing.
std::optional<EntryKind> KindFromName(const std::string &name);
// The type code named by TypeName, or 0.
int TypeFromName(const std::string &name);

} // namespace vartap
