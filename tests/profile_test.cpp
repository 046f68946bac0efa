// Profiles: the file's grammar (a table of bad files, each refused with the file, the entry and
// the key), what describe writes and reads back, the check against a device's description, and
// the scaled value.
#include <string>

#include <gtest/gtest.h>

#include "vartap/engine.h"
#include "vartap/profile.h"

namespace {

using vartap::EntryKind;

// Puts the entries into an otherwise valid file, so a refusal can come just from the entries under
// test.
std::string File(const std::string &entries) {
    return R"({"format": "vartap-profile", "version": 1, "entries": [)" + entries + "]}";
}

// The first entry gives each key a value, and the second leaves most of them out to show what
// happens without them. Shown is then checked on both: it scales a number and adds the unit, or
// gives a label's text.
TEST(Profile, ReadsEveryKey) {
    const vartap::Profile profile = vartap::ParseProfile(
        File(R"({"name": "kp_milli", "kind": "variable", "type": "int32", "unit": "",
                 "scale": 0.001, "offset": 0, "minimum": 0, "maximum": 5000, "labels": {},
                 "description": "proportional gain", "group": "loop"},
                {"name": "mode", "type": "uint8", "labels": {"0": "off", "1": "run", "-1": "x"}})"),
        "p.json");
    ASSERT_EQ(profile.entries.size(), 2u);
    // Find returns a pointer to the entry, or null for an unknown name, as the last line of the
    // test shows. It is dereferenced here because the file above names the entry.
    const vartap::EntryProfile &kp = *profile.Find("kp_milli");
    EXPECT_EQ(kp.kind, EntryKind::Variable);
    EXPECT_EQ(kp.type, "int32");
    EXPECT_DOUBLE_EQ(kp.scale, 0.001);
    EXPECT_EQ(kp.minimum, 0.0);
    EXPECT_EQ(kp.maximum, 5000.0);
    EXPECT_EQ(kp.description, "proportional gain");
    EXPECT_EQ(kp.group, "loop");
    // 1250 * 0.001 + 0 = 1.25. The empty unit adds no blank after the number.
    EXPECT_EQ(kp.Shown("1250"), "1.25");
    // A copy, so that changing its unit and scale leaves the parsed profile as it was.
    vartap::EntryProfile volts = kp;
    volts.unit = "V";
    EXPECT_EQ(volts.Shown("1250"), "1.25 V");
    volts.scale = 1;
    // With a scale of 1 the number stays the same, but the unit alone is reason enough to show it.
    EXPECT_EQ(volts.Shown("1250"), "1250 V");
    // Text that isn't a number can't be scaled, so there is nothing to show.
    EXPECT_EQ(volts.Shown("fast"), "");
    const vartap::EntryProfile &mode = *profile.Find("mode");
    // The label keys are text in the file but numbers here, and may be negative.
    EXPECT_EQ(mode.labels.at(-1), "x");
    EXPECT_EQ(mode.Shown("1"), "run");
    // A value without a label, in an entry with neither unit nor scale, gives the empty string:
    // there is nothing to tell beyond the raw value.
    EXPECT_EQ(mode.Shown("7"), "");
    EXPECT_EQ(mode.Shown("void"), "");
    EXPECT_EQ(profile.Find("nothing"), nullptr);
}

// The cases go from the whole file inwards: broken JSON, the wrong format or version, unknown keys
// at the top, and then faults within an entry. An entry with a name is reported by it; one without
// a name, or one that is no object, gets a message about the file.
TEST(Profile, BadFilesAreRefusedNamingFileEntryAndKey) {
    const struct {
        // The file's text and a part of the message it must cause. The part may stop early, as in
        // "kind must be", where the rest of the message isn't tested.
        std::string text;
        const char *message;
    } cases[] = {
        {"{\"format\": ", "p.json is not JSON"},
        {"[]", "p.json: not a vartap profile"},
        {R"({"format": "vartap-parameters", "version": 1, "entries": []})",
         "p.json: not a vartap profile"},
        {R"({"format": "vartap-profile", "version": 2, "entries": []})", "p.json: version 2"},
        {R"({"format": "vartap-profile", "version": 1, "entries": {}})",
         "p.json: \"entries\" must be a list"},
        {R"({"format": "vartap-profile", "version": 1, "entries": [], "units": 1})",
         "p.json: unknown key \"units\""},
        {File(R"({"name": "a", "unit": "ms", "unit": "s"})"), "the key \"unit\" is given twice"},
        {File(R"({"name": "a", "units": "ms"})"), "p.json: entry 'a': unknown key \"units\""},
        {File(R"({"name": "a", "unit": 5})"), "p.json: entry 'a': \"unit\" must be text"},
        {File(R"({"name": "a", "scale": "2"})"), "p.json: entry 'a': \"scale\" must be a number"},
        {File(R"({"name": "a", "scale": 0})"), "p.json: entry 'a': \"scale\" must not be 0"},
        {File(R"({"name": "a", "minimum": 5, "maximum": 1})"),
         "p.json: entry 'a': \"minimum\" 5 is above \"maximum\" 1"},
        {File(R"({"name": "a", "type": "float", "labels": {"0": "off"}})"),
         "p.json: entry 'a': \"labels\" are for integer and Boolean entries, not float"},
        {File(R"({"name": "a", "labels": {"zero": "off"}})"),
         "p.json: entry 'a': \"labels\": 'zero' is no whole number"},
        {File(R"({"name": "a", "labels": {"0": 1}})"),
         "p.json: entry 'a': \"labels\": the label of 0 must be text"},
        {File(R"({"name": "a", "labels": ["off"]})"), "p.json: entry 'a': \"labels\" must be"},
        {File(R"({"name": "a", "kind": "knob"})"), "p.json: entry 'a': \"kind\" must be"},
        {File(R"({"name": "a", "type": "int9"})"), "p.json: entry 'a': \"type\" 'int9' is no type"},
        {File(R"({"unit": "ms"})"), "p.json: an entry needs a \"name\""},
        {File(R"("a")"), "p.json: each entry must be an object"},
        {File(R"({"name": "a"}, {"name": "a"})"), "p.json: entry 'a': named twice"},
    };
    for (const auto &bad : cases) {
        try {
            vartap::ParseProfile(bad.text, "p.json");
            // Reached when the parser took the file. The failure is recorded and the loop goes on,
            // so one run shows every bad case that was accepted.
            ADD_FAILURE() << "accepted: " << bad.text;
        } catch (const vartap::ProfileError &error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(bad.message), std::string::npos)
                << message << "\nwanted: " << bad.message;
            // The parser's message must stay on one line, even when it reports broken JSON.
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

// A device with five entries that cover the three kinds: variables of a float, an integer and a
// text type, an action, and a read-only number. The profile tests below are written against these
// names, types and positions.
vartap::DeviceDescription Device() {
    vartap::DeviceDescription description;
    description.describesItself = true;
    description.fingerprint = 1234;
    auto add = [&](const char *name, EntryKind kind, int type) {
        vartap::EntryDescription entry;
        // Taken before the push, so the first entry gets index 0.
        entry.index = static_cast<int>(description.entries.size());
        entry.name = name;
        entry.kind = kind;
        entry.type = type;
        description.entries.push_back(entry);
    };
    add("gain", EntryKind::Variable, VarFloat);
    add("mode", EntryKind::Variable, VarUInt8);
    add("label", EntryKind::Variable, VarString);
    add("IncrementA", EntryKind::Function, VarAction);
    add("version", EntryKind::ReadOnly, VarInt32);
    return description;
}

// The kept profile names mode before gain, but the written one follows the device: five entries,
// with IncrementA at position 3. Units, labels and ranges come from the kept profile, while names,
// kinds and types come from the device. An entry that wasn't kept, such as label, has no range.
TEST(Profile, WhatDescribeWritesReadsBackWithWhatWasKept) {
    vartap::Profile keep = vartap::ParseProfile(
        File(R"({"name": "mode", "unit": "", "labels": {"2": "run"}, "minimum": 0, "maximum": 3},
                {"name": "gain", "unit": "V/V", "description": "loop gain"})"),
        "keep.json");
    const std::string text = vartap::FormatProfile(Device(), "udp://127.0.0.1:10000", &keep);
    // The text is read back with the ordinary parser, so describe can't write a file that the
    // parser would refuse.
    const vartap::Profile written = vartap::ParseProfile(text, "written");
    ASSERT_EQ(written.entries.size(), 5u);
    EXPECT_EQ(written.entries[3].name, "IncrementA");
    EXPECT_EQ(written.entries[3].kind, EntryKind::Function);
    EXPECT_EQ(written.entries[3].type, "action");
    EXPECT_EQ(written.Find("version")->kind, EntryKind::ReadOnly);
    EXPECT_EQ(written.Find("mode")->labels.at(2), "run");
    EXPECT_EQ(written.Find("mode")->maximum, 3.0);
    EXPECT_EQ(written.Find("gain")->unit, "V/V");
    EXPECT_EQ(written.Find("label")->minimum, std::nullopt);
    EXPECT_NE(text.find("\"fingerprint\": 1234"), std::string::npos);
    // CheckProfile removes entries from the profile it is given, so it gets a copy. The size is
    // checked afterwards to show that nothing was dropped.
    vartap::Profile again = written;
    EXPECT_TRUE(vartap::CheckProfile(again, Device()).empty());
    EXPECT_EQ(again.entries.size(), 5u);
}

// Four of the six entries contradict the device: a different type, an unknown name, a different
// kind and a range on a text. The other two stay, gain2 because it claims nothing but a name and
// mode because labels suit its integer type.
TEST(Profile, WhatTheDeviceContradictsIsReportedAndDropped) {
    vartap::Profile profile = vartap::ParseProfile(File(R"({"name": "gain", "type": "int32"},
                {"name": "missing"},
                {"name": "version", "kind": "variable"},
                {"name": "gain2"},
                {"name": "label", "maximum": 4},
                {"name": "mode", "unit": "", "labels": {"1": "on"}})"),
                                                   "p.json");
    vartap::DeviceDescription device = Device();
    // Added to this test's copy of the description, so that gain2 exists on the device.
    vartap::EntryDescription extra;
    extra.name = "gain2";
    extra.kind = EntryKind::Variable;
    extra.type = VarFloat;
    device.entries.push_back(extra);
    const auto problems = vartap::CheckProfile(profile, device);
    const std::vector<std::string> expected = {
        "p.json: entry 'gain': the profile says int32, the device float (not used)",
        "p.json: entry 'missing': the device has no such entry (not used)",
        "p.json: entry 'version': the profile says variable, the device read-only variable (not "
        "used)",
        "p.json: entry 'label': a range for a text entry (not used)",
    };
    // The whole list is compared, so an extra problem fails the test too. Problems come in the
    // order of the profile's entries.
    EXPECT_EQ(problems, expected);
    // The entries that are left keep their order, so their positions close up after the drops.
    ASSERT_EQ(profile.entries.size(), 2u);
    EXPECT_EQ(profile.entries[0].name, "gain2");
    EXPECT_EQ(profile.entries[1].name, "mode");
    // Labels checked against the device's type when the file gives none.
    vartap::Profile labelled =
        vartap::ParseProfile(File(R"({"name": "gain", "labels": {"0": "off"}})"), "p.json");
    // The parser can refuse labels on a float just when the file states the type. Here it doesn't,
    // so the conflict comes to light when the device's type is known.
    EXPECT_EQ(vartap::CheckProfile(labelled, Device()),
              std::vector<std::string>{"p.json: entry 'gain': labels for an entry of type float "
                                       "(integers and Booleans only) (not used)"});
    // A device that does not describe itself: only names are checked.
    vartap::DeviceDescription older = Device();
    // The description still says that gain is a float, which would contradict int32 as in the test
    // above. With the mark off, that type must not be used against the profile.
    older.describesItself = false;
    vartap::Profile typed =
        vartap::ParseProfile(File(R"({"name": "gain", "type": "int32"})"), "p.json");
    EXPECT_TRUE(vartap::CheckProfile(typed, older).empty());
}

} // namespace
