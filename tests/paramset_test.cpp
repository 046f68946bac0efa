// Parameter sets (vartap/paramset.h): the file format, name patterns, and diff and apply against
// a small device that stores the way the engine does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/wire_vectors.h"
#include "vartap/paramset.h"

namespace {

using vartap::ChangeOutcome;
using vartap::ParameterSet;

// Entries that keep what a write stores: a VarInt8 its low 8 bits, a VarBool True or False, a
// string at most 5 characters (longer is refused), a read-only one nothing.
class FakeDevice : public vartap::ParameterDevice {
  public:
    // The listing order is kept apart from the values because a std::map sorts by name, and the
    // tests expect results in the device's own order.
    std::vector<std::string> order{"count", "level", "flag", "label", "fixed"};
    std::map<std::string, std::string> values{
        {"count", "42"}, {"level", "-3"}, {"flag", "True"}, {"label", "hello"}, {"fixed", "1"}};
    // The names passed to Read and Write, in call order. The tests use them to prove what was
    // touched and when.
    std::vector<std::string> reads, writes;

    std::vector<std::string> Names() override { return order; }
    // The call is logged before the lookup, and at() throws for a name that isn't in the map, so
    // reading an entry the device lacks can't pass unnoticed.
    std::string Read(const std::string &name) override {
        reads.push_back(name);
        return values.at(name);
    }
    // Returns nullopt when the value was taken, or else the refusal text. The write is logged
    // first, so refused writes show up in the log too. Number entries go through std::stol, which
    // throws on text that doesn't start with a number.
    std::optional<std::string> Write(const std::string &name, const std::string &value) override {
        writes.push_back(name);
        if (name == "fixed") return "Read-only entry";
        if (name == "label") {
            if (value.size() > 5) return "String size overflow";
            values[name] = value;
        } else if (name == "flag") {
            // rfind with position 0 asks whether the value starts with '0'. So "False" and "0"
            // store False, and anything else, "yes" included, stores True.
            values[name] = value == "False" || value.rfind('0', 0) == 0 ? "False" : "True";
        } else if (name == "level") {
            // Only the low 8 bits survive, so 300 is stored as 300 - 256 = 44, which a read-back
            // then shows.
            values[name] = std::to_string(static_cast<int8_t>(std::stol(value)));
        } else {
            values[name] = std::to_string(std::stol(value));
        }
        return std::nullopt;
    }
};

// Wraps the entries in a set with a fixed device address and save time, so the tests state just
// the entries they are about.
ParameterSet Set(std::vector<vartap::ParameterEntry> entries) {
    return ParameterSet{"udp://127.0.0.1:10000", "2026-12-21T14:30:00Z", std::move(entries)};
}

// Three kinds of text are covered: plain, valid UTF-8 with quotes and a line break, and bytes that
// aren't UTF-8. The last name holds a NUL, so it is built with an explicit length of 3; its bytes
// ff 00 6e are what the hex key must show.
TEST(ParameterFile, RoundTripsTextAndBytes) {
    const ParameterSet set = Set(
        {{"count", "42"}, {"caf\xc3\xa9", "a \"q\"\n"}, {std::string("\xff\0n", 3), "\xfe\x01"}});
    const std::string text = vartap::FormatParameterFile(set);
    EXPECT_NE(text.find("\"caf\xc3\xa9\""), std::string::npos) << "UTF-8 stays as it is";
    EXPECT_NE(text.find("\"name_hex\": \"ff006e\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"value_hex\": \"fe01\""), std::string::npos) << text;
    const ParameterSet again = vartap::ParseParameterFile(text, "set.json");
    EXPECT_EQ(again.device, set.device);
    EXPECT_EQ(again.saved, set.saved);
    ASSERT_EQ(again.entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(again.entries[i].name, set.entries[i].name);
        EXPECT_EQ(again.entries[i].value, set.entries[i].value);
    }
    // A set without entries must also give a file that parses, rather than one that is refused as
    // incomplete.
    EXPECT_TRUE(
        vartap::ParseParameterFile(vartap::FormatParameterFile(Set({})), "x").entries.empty());
}

// The shared table of good and bad files (tests/vectors/parameter_files.txt).
struct FileCase {
    std::string name, text;
    // The line where the case starts in the table, for the trace of a failing test.
    int line = 0;
    bool good = false;
    // The entries a good file must give, in file order. A refused case doesn't look at them.
    std::vector<vartap::ParameterEntry> entries;
    std::string refusal; // what the message holds
};

// GoogleTest finds this by argument lookup and prints the case's name in place of a dump of the
// struct's bytes.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

// Gives what follows the statement and one separator character. Further blanks belong to the text:
// "text", two blanks and "a" give a blank and "a". A line that ends at the statement gives the
// empty string.
std::string Rest(const std::string &line, const std::string &statement) {
    const size_t at = line.find(statement) + statement.size();
    return at < line.size() ? line.substr(at + 1) : "";
}

// Builds the cases by adding each statement to the latest "case". It runs while the tests are
// being registered, outside any test, so a problem with the table aborts with a message on stderr
// instead of failing an assertion. Text pieces are joined without line breaks, since getline
// strips them; a case that needs one spells it in hex.
std::vector<FileCase> LoadFileCases() {
    std::ifstream in(VARTAP_PARAMETER_FILES);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", VARTAP_PARAMETER_FILES);
        std::abort();
    }
    std::vector<FileCase> cases;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::istringstream words(line);
        std::string statement;
        words >> statement;
        // Blank lines and comment lines are skipped here but still counted, so reported line
        // numbers match the table.
        if (statement.empty() || statement[0] == '#') continue;
        if (statement == "case") {
            cases.push_back({});
            words >> cases.back().name;
            cases.back().line = number;
            continue;
        }
        const auto bad = [&] {
            std::fprintf(stderr, "%s:%d: cannot read this line\n", VARTAP_PARAMETER_FILES, number);
            std::abort();
        };
        // A statement before the first "case" has nothing to add to, and cases.back() on an empty
        // vector would be undefined.
        if (cases.empty()) bad();
        FileCase &c = cases.back();
        if (statement == "text") {
            c.text += Rest(line, statement);
        } else if (statement == "repeat") {
            size_t times = 0;
            words >> times;
            const std::string count = std::to_string(times);
            // The count becomes part of the statement to skip, so "repeat 3 ab" leaves "ab", which
            // is then added three times. This keeps blanks inside the piece, which reading it as a
            // word would lose.
            const std::string piece = Rest(line, "repeat " + count);
            for (size_t i = 0; i < times; ++i)
                c.text += piece;
        } else if (statement == "hex") {
            std::string hex;
            words >> hex;
            // Two digits make one byte: "0a41" adds a line break and an A. The test on i + 1 keeps
            // substr from taking half a pair at the end.
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                c.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        } else if (statement == "good") {
            c.good = true;
        } else if (statement == "entry") {
            std::string name, value;
            // Name and value are split at blanks, so neither can hold a bare one in the table.
            words >> name >> value;
            c.entries.push_back({vartap::test::Unescape(name), vartap::test::Unescape(value)});
        } else if (statement == "refused") {
            c.refusal = Rest(line, statement);
        } else {
            bad();
        }
    }
    return cases;
}

class ParameterFiles : public ::testing::TestWithParam<FileCase> {};

// A good case must give exactly the listed entries in order. A refused case must throw
// ParameterFileError; an exception of another type isn't caught here and fails the test.
TEST_P(ParameterFiles, TakenOrRefusedAsTheTableSays) {
    const FileCase &c = GetParam();
    SCOPED_TRACE(std::string(VARTAP_PARAMETER_FILES) + ":" + std::to_string(c.line));
    if (c.good) {
        const ParameterSet set = vartap::ParseParameterFile(c.text, "set.json");
        ASSERT_EQ(set.entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(set.entries[i].name, c.entries[i].name) << i;
            EXPECT_EQ(set.entries[i].value, c.entries[i].value) << i;
        }
        return;
    }
    try {
        vartap::ParseParameterFile(c.text, "set.json");
        ADD_FAILURE() << "taken";
    } catch (const vartap::ParameterFileError &error) {
        const std::string what = error.what();
        // The table holds a part of the message, not the whole, so wording around it can change
        // without touching the table.
        EXPECT_NE(what.find(c.refusal), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << "one line: " << what;
        // rfind with position 0 checks that the message starts with the file name passed to the
        // parser.
        EXPECT_EQ(what.rfind("set.json", 0), 0u) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParameterFiles, ::testing::ValuesIn(LoadFileCases()),
                         [](const ::testing::TestParamInfo<FileCase> &info) {
                             // The case names become test names, so they must be unique and made
                             // of letters, digits and underscores.
                             return info.param.name;
                         });

// The star stands for any run of characters, the empty one included, and the question mark for
// exactly one. Brackets have no special meaning. A pattern must cover the whole name: "a*b*c"
// takes "aXbYbZc", where the second star has to run past a b, but not "aXbYbZ".
TEST(ParameterNames, Patterns) {
    const struct {
        const char *pattern, *name;
        bool matches;
    } cases[] = {
        {"count", "count", true},
        {"count", "counts", false},
        {"c*", "count", true},
        {"*t", "count", true},
        {"*", "", true},
        {"c?unt", "count", true},
        {"c?unt", "cunt", false},
        {"*A*", "IncrementA", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"[ab]", "a", false},
        {"**", "x", true},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(vartap::MatchesNamePattern(c.pattern, c.name), c.matches)
            << c.pattern << " " << c.name;
    }
}

TEST(ParameterNames, SelectInTheOrderGivenOrSayWhatIsMissing) {
    const std::vector<std::string> listed{"count", "level", "label", "flag"};
    // "l*" expands in the listing's order, to level and then label. The later "level" is already
    // selected and isn't added again.
    EXPECT_EQ(vartap::SelectNames(listed, {"flag", "l*", "level"}),
              (std::vector<std::string>{"flag", "level", "label"}));
    try {
        vartap::SelectNames(listed, {"count", "gone", "z*"});
        ADD_FAILURE() << "selected a name the device lacks";
    } catch (const vartap::MissingEntries &missing) {
        // Both the plain name and the pattern without a match are reported at once, while "count",
        // which exists, stays out of the list.
        EXPECT_EQ(missing.names(), (std::vector<std::string>{"gone", "z*"}));
    }
}

TEST(ParameterSets, SaveReadsOnlyWhatIsSelected) {
    FakeDevice device;
    const ParameterSet set = vartap::SaveParameters(device, {"l*", "count"}, "udp://x:1");
    // The order follows the patterns given, not the device's listing, where count comes first.
    EXPECT_EQ(device.reads, (std::vector<std::string>{"level", "label", "count"}));
    EXPECT_EQ(set.device, "udp://x:1");
    // Twenty characters is the length of a UTC time such as 2026-12-21T14:30:00Z.
    EXPECT_EQ(set.saved.size(), 20u) << set.saved;
    ASSERT_EQ(set.entries.size(), 3u);
    EXPECT_EQ(set.entries[1].value, "hello");
}

// The file's three entries fall into one list each: count differs, level is the same and gone is
// missing. The device's other three entries are reported by name, which needs no read.
TEST(ParameterSets, DiffSaysWhatDiffersAndWhatIsMissingOnEitherSide) {
    FakeDevice device;
    const auto diff =
        vartap::DiffParameters(device, Set({{"count", "7"}, {"level", "-3"}, {"gone", "1"}}));
    ASSERT_EQ(diff.differs.size(), 1u);
    EXPECT_EQ(diff.differs[0].name, "count");
    EXPECT_EQ(diff.differs[0].inFile, "7");
    EXPECT_EQ(diff.differs[0].onDevice, "42");
    EXPECT_EQ(diff.same, (std::vector<std::string>{"level"}));
    EXPECT_EQ(diff.missing, (std::vector<std::string>{"gone"}));
    EXPECT_EQ(diff.notInFile, (std::vector<std::string>{"flag", "label", "fixed"}));
    EXPECT_EQ(device.reads, (std::vector<std::string>{"count", "level"})) << "never reads the rest";
    EXPECT_FALSE(diff.Equal());
}

// The first flag turns on a dry run and the second lets the apply go on past missing entries. Here
// it is a real run that skips them, so count2 is reported as Missing while the other five are
// tried.
TEST(ParameterSets, ApplyReadsFirstWritesWhatDiffersAndReadsBack) {
    FakeDevice device;
    const auto report = vartap::ApplyParameters(device,
                                                Set({{"count", "7"},
                                                     {"level", "300"},
                                                     {"flag", "yes"},
                                                     {"label", "toolong"},
                                                     {"fixed", "2"},
                                                     {"count2", "1"}}),
                                                false, true);
    EXPECT_EQ(device.writes,
              (std::vector<std::string>{"count", "level", "flag", "label", "fixed"}));
    // The log also holds the read-backs made after the writes, so just its first five names are
    // compared.
    const std::vector<std::string> firstReads(device.reads.begin(), device.reads.begin() + 5);
    EXPECT_EQ(firstReads, (std::vector<std::string>{"count", "level", "flag", "label", "fixed"}))
        << "every value read before the first write";
    // An outcome depends on the text read back. level was given 300 and stores 44; flag was given
    // "yes" and reads "True"; neither equals the file's text, so both are NotStuck. Refused
    // entries keep their old value. A null after means the value isn't checked, as a missing entry
    // has none to read.
    const struct {
        ChangeOutcome outcome;
        const char *after, *message;
    } expected[] = {
        {ChangeOutcome::Written, "7", ""},
        {ChangeOutcome::NotStuck, "44", ""},
        {ChangeOutcome::NotStuck, "True", ""},
        {ChangeOutcome::Refused, "hello", "String size overflow"},
        {ChangeOutcome::Refused, "1", "Read-only entry"},
        {ChangeOutcome::Missing, nullptr, ""},
    };
    ASSERT_EQ(report.changes.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const auto &change = report.changes[i];
        EXPECT_EQ(change.outcome, expected[i].outcome) << change.name;
        if (expected[i].after) {
            ASSERT_TRUE(change.after.has_value()) << change.name;
            EXPECT_EQ(*change.after, expected[i].after) << change.name;
        }
        EXPECT_EQ(change.message, expected[i].message) << change.name;
    }
    // One entry that wasn't stored as asked is enough to make the report not Ok.
    EXPECT_FALSE(report.Ok());
}

// The write does change the stored value here, from False to True. It still counts as NotStuck,
// because the result is compared with the text in the file and not with the value before.
TEST(ParameterSets, ABoolThatStoresTrueForYesDoesNotStick) {
    FakeDevice device;
    device.values["flag"] = "False";
    const auto report = vartap::ApplyParameters(device, Set({{"flag", "yes"}}), false, false);
    ASSERT_EQ(report.changes.size(), 1u);
    EXPECT_EQ(report.changes[0].outcome, ChangeOutcome::NotStuck);
    EXPECT_EQ(*report.changes[0].after, "True");
}

// With both flags off, one missing entry stops the apply before the device is read or written, so
// count isn't changed on its own. A dry run does read, as it must compare, but reports WouldWrite
// where a real run would write.
TEST(ParameterSets, NothingIsWrittenWhenAnEntryIsMissingOrInADryRun) {
    FakeDevice device;
    const ParameterSet set = Set({{"count", "7"}, {"gone", "1"}});
    EXPECT_THROW(vartap::ApplyParameters(device, set, false, false), vartap::MissingEntries);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_TRUE(device.reads.empty()) << "refused before reading anything";
    const auto dry =
        vartap::ApplyParameters(device, Set({{"count", "7"}, {"level", "-3"}}), true, false);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(dry.changes[0].outcome, ChangeOutcome::WouldWrite);
    EXPECT_EQ(dry.changes[1].outcome, ChangeOutcome::Same);
    // A difference found in a dry run is no failure.
    EXPECT_TRUE(dry.Ok());
    EXPECT_EQ(device.values["count"], "42");
}

} // namespace
