// Parameter sets: the values of chosen entries saved to a JSON file, a device compared with such
// a file, and a file applied without writing blindly (read first, write only what differs, read
// each write back). The file format is shared with the Python package; docs/parameters.md
// describes it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vartap {

struct ParameterEntry {
    std::string name;  // bytes, as the device has them
    std::string value; // the value text, as a Read answers it
};

struct ParameterSet {
    std::string device; // where it was saved: "udp://127.0.0.1:10000"
    std::string saved;  // when, UTC: "2026-12-21T14:30:00Z"
    std::vector<ParameterEntry> entries;
};

// A parameter file that cannot be read: not strict JSON (UTF-8 only, no lone surrogate, every
// number finite), a key twice in one object, lists and objects nested deeper than 64, another
// "format", a "version" other than the integer 1, an entry without a name or value, a name given
// twice. what() is one line that starts with the file's name. tests/vectors/parameter_files.txt
// is the table of good and bad files that this reader and the Python package's both pass.
class ParameterFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads the JSON text of a parameter file. `where` names it in error messages. Throws
// ParameterFileError.
ParameterSet ParseParameterFile(const std::string &text, const std::string &where);
// The JSON text of a parameter file, indented, ending with a line feed. A name or value that is
// not valid UTF-8 is written as "name_hex" / "value_hex", the bytes in lower-case hex.
std::string FormatParameterFile(const ParameterSet &set);

// True when `text` holds `*` or `?`: it then selects names instead of naming one.
bool IsNamePattern(const std::string &text);
// `*` stands for any bytes (none too), `?` for one byte, every other byte for itself.
bool MatchesNamePattern(const std::string &pattern, const std::string &name);

// What the operations need of a device. Read and Write throw whatever the caller's transport and
// checks throw for a failure they cannot go on from (no answer, a corrupt reply, INVALID).
class ParameterDevice {
  public:
    virtual ~ParameterDevice() = default;
    // Every entry's name, in table order, by listing (no value is read, no function runs).
    virtual std::vector<std::string> Names() = 0;
    virtual std::string Read(const std::string &name) = 0;
    // Stores `value`; returns nothing when the device acknowledged it, or the device's E message
    // when it refused ("String size overflow", "Read-only entry").
    virtual std::optional<std::string> Write(const std::string &name, const std::string &value) = 0;
};

// Names a set refers to that the device lacks; nothing was written. what() is one line.
class MissingEntries : public std::runtime_error {
  public:
    MissingEntries(const std::string &what, std::vector<std::string> names)
        : std::runtime_error(what), names_(std::move(names)) {}
    const std::vector<std::string> &names() const { return names_; }

  private:
    std::vector<std::string> names_;
};

// The device's names that `wanted` selects (exact names, or patterns), in the order given, each
// once. Throws MissingEntries for an exact name the device lacks or a pattern that selects none.
std::vector<std::string> SelectNames(const std::vector<std::string> &listed,
                                     const std::vector<std::string> &wanted);

// Reads the entries `wanted` selects; only those are read (a Read of a function entry runs it).
// `address` and the current time go into the set.
ParameterSet SaveParameters(ParameterDevice &device, const std::vector<std::string> &wanted,
                            const std::string &address);

struct ParameterDifference {
    std::string name, inFile, onDevice;
};

struct ParameterDiff {
    std::vector<ParameterDifference> differs;
    std::vector<std::string> same;
    std::vector<std::string> missing;   // in the file, not on the device
    std::vector<std::string> notInFile; // on the device, not in the file (listed, never read)
    bool Equal() const { return differs.empty() && missing.empty(); }
};

// Reads every entry the file names and the device has, and compares it with the file.
ParameterDiff DiffParameters(ParameterDevice &device, const ParameterSet &set);

enum class ChangeOutcome {
    Same,       // the device already held the file's value; nothing written
    Written,    // written and read back as the file's value
    WouldWrite, // a dry run: it differs and would be written
    NotStuck,   // written, but the device holds another value (`after`)
    Refused,    // the device answered E (`message`)
    Missing,    // the device lacks it (only with allowMissing)
};
const char *OutcomeName(ChangeOutcome outcome);

struct ParameterChange {
    std::string name, wanted;
    std::optional<std::string> before, after;
    ChangeOutcome outcome;
    std::string message;
};

struct ApplyReport {
    std::vector<ParameterChange> changes;
    // True when every entry holds (or, in a dry run, already held or would get) its value.
    bool Ok() const;
};

// Applies `set`: reads every entry first, writes only those that differ (none with `dryRun`),
// reads each write back. When the file names entries the device lacks, throws MissingEntries and
// writes nothing, unless `allowMissing`: then they are reported as Missing.
ApplyReport ApplyParameters(ParameterDevice &device, const ParameterSet &set, bool dryRun,
                            bool allowMissing);

} // namespace vartap
