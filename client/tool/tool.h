// The `vartap` tool's command table: what a command file needs to add one command.
//
// A command is one file, client/tool/cmd_<name>.cpp (the build finds it), that registers itself at
// start-up, and one line in the table of client/tool/registry.h that says where `vartap --help`
// lists it:
//
//     const bool registered = vartap::tool::RegisterCommand({
//         "read", "NAME...", "the value of each NAME", vartap::tool::OnSignal::Fail,
//         [](vartap::tool::Parameters &app) {
//             auto names = std::make_shared<std::vector<std::string>>();
//             app.Add("NAME", *names, "entry names").Required();
//             return [names](vartap::tool::Context &context) { ...; return vartap::tool::kOk; };
//         }});
//
// Every option and argument is parsed (and refused) before a handler runs, and the transport
// opens only when a handler first asks for it, so a bad command line never touches the device.
// The parser itself (CLI11) is main.cpp's alone; commands see only Parameters.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vartap/description.h"
#include "vartap/device.h"
#include "vartap/profile.h"

namespace CLI {
class App;
class Option;
} // namespace CLI

namespace vartap::tool {

// Exit statuses, as documented in `vartap --help`.
constexpr int kOk = 0;
constexpr int kDeviceError = 1; // E, INVALID or CHECKSUM_ERROR
constexpr int kUsage = 2;
constexpr int kNoAnswer = 3;     // no answer, or the transport failed
constexpr int kCorrupt = 4;      // a malformed or corrupted reply
constexpr int kDiffers = 5;      // the device differs from a parameter file / writes did not stick
constexpr int kMissing = 6;      // the parameter file names entries the device lacks
constexpr int kOutput = 7;       // the output could not be written (a full disk, a closed file)
constexpr int kSignalBase = 128; // + N: ended by signal N

// Ends the command with `status` and a one-line `message` (no "vartap: " prefix, no line feed).
// Device text in the message must already be escaped (EscapeText).
struct Failure {
    int status;
    std::string message;
    // Status 2 ends with the command's usage, unless the message says all there is (a value the
    // entry cannot hold is no fault of the command line).
    bool withUsage = true;
};

// The options before (or after) the command that every command shares.
struct Globals {
    std::string udp;    // HOST[:PORT], as given
    std::string serial; // DEVICE
    int baud = 115200;
    int timeoutMs = 1000;
    int retries = 2;
    std::optional<std::string> tag;
    bool json = false;
    std::string profile; // FILE, "" for none
};

// The one writer of results. In text mode each result is a line of text; with --json each is one
// JSON object on its own line. Device text goes into JSON through Put (valid UTF-8 as the same
// characters, anything else as "<key>_hex"), and the dump escapes every control character,
// C1 controls and DEL included, so no JSON line can drive a terminal.
class Printer {
  public:
    Printer(std::ostream &out, bool json);
    bool json() const { return json_; }
    // One result: `object` with --json, otherwise `text` and a line feed. Flushes, and throws
    // Failure{kOutput} when the output cannot be written.
    void Result(const nlohmann::json &object, const std::string &text);
    // Text mode only (a table's header); nothing with --json.
    void Heading(const std::string &text);
    // A whole JSON document that ends with a line feed (a file's text: a parameter set, a
    // profile): as it is, or with --json on one line.
    void Document(const std::string &text);
    // Throws Failure{kOutput} when what was written so far could not be written.
    void Flush();

  private:
    std::ostream &out_;
    bool json_;
};

// Sets object[key] to the device text `bytes`: as a string when it is valid UTF-8, otherwise as
// object[key + "_hex"], the bytes in lower-case hex.
void Put(nlohmann::json &object, const std::string &key, const std::string &bytes);
// `object` as one line of JSON, with every control character escaped.
std::string Dump(const nlohmann::json &object);

// What a handler works with: the global options, the printer, and the device, opened on first use.
class Context {
  public:
    Context(const Globals &globals, Printer &printer);
    ~Context();
    const Globals &globals() const { return globals_; }
    Printer &out() { return printer_; }
    // The device at --udp / --serial, opened on the first call; throws TransportError (or
    // Failure for a bad address).
    Device &device();
    Transport &transport(); // the device's
    DeviceOptions deviceOptions() const;
    // --udp / --serial as an Address; throws Failure{kUsage} for a bad one.
    Address address() const;
    // "udp://127.0.0.1:10000" once open; the address as given before.
    std::string Where() const;
    // The reply of a request, or a Failure saying what happened and what to check. `what` names
    // the request ("Read count"); `hint` replaces the advice given with INVALID.
    Reply Check(const std::optional<Reply> &reply, const std::string &what,
                const std::string &invalidHint = "") const;

    // The device's description (Get and D), read on the first call. Each row of --profile the
    // device contradicts is said once on standard error (and not used). `onRow` sees each row
    // listed the first time; without it a row with no answer, or an answer no Get gives, ends
    // the command.
    const DeviceDescription &
    Description(const std::function<void(const ListedRow &)> &onRow = nullptr);
    // Before a write: when the device's table changed since it was described (its fingerprint),
    // says so and describes it again.
    void BeforeWrite();
    // The entry's description when the device lists NAME, else nothing.
    const EntryDescription *Entry(const std::string &name);
    // --profile's entry of NAME (checked against the device), or nothing.
    const EntryProfile *ProfileOf(const std::string &name);
    bool HasProfile() const { return profile_.has_value(); }
    // A note on standard error: "vartap: MESSAGE", or with --json {"note": MESSAGE}.
    void Note(const std::string &message) const;

  private:
    void Described();

    const Globals &globals_;
    Printer &printer_;
    std::unique_ptr<Device> device_;
    std::optional<Profile> profile_; // as loaded, then as checked
    DescriptionCache cache_;
    const DeviceDescription *description_ = nullptr;
};

// One option or argument a command declared with Parameters::Add; each call returns it for more.
class Parameter {
  public:
    explicit Parameter(CLI::Option *option) : option_(option) {}
    Parameter &Required();
    // A whole number from `low` to `high`, by ParseNumber's rules.
    Parameter &Whole(long low, long high);
    // A number (decimals allowed) from `low` to `high`.
    Parameter &Within(double low, double high);
    // Any check of the text given: "" when it is good, otherwise the one-line reason.
    Parameter &Check(std::function<std::string(const std::string &)> check);
    // How many values a list argument takes.
    Parameter &Expected(int least, int most);
    // Not given together with `other`.
    Parameter &Excludes(const Parameter &other);

  private:
    CLI::Option *option_;
};

// What a command declares its options and arguments on. `name` is "--option VALUE" (VALUE names
// the value in the help: "--rate HZ"), "--flag", or "ARGUMENT" for a positional one; `help` is
// its line in `vartap COMMAND --help`. A list takes every value given (an option may then be
// repeated); anything else one value, given once.
class Parameters {
  public:
    explicit Parameters(CLI::App &app) : app_(app) {}
    Parameter Add(const std::string &name, std::string &into, const std::string &help);
    Parameter Add(const std::string &name, std::vector<std::string> &into, const std::string &help);
    Parameter Add(const std::string &name, int &into, const std::string &help);
    Parameter Add(const std::string &name, long &into, const std::string &help);
    Parameter Add(const std::string &name, unsigned &into, const std::string &help);
    Parameter Add(const std::string &name, double &into, const std::string &help);
    Parameter Flag(const std::string &name, bool &into, const std::string &help);

  private:
    CLI::App &app_;
};

using Handler = std::function<int(Context &)>;

// What a signal (SIGINT, SIGTERM) means to a command: a failure, 128 + N (one request and its
// answer cut short), or the normal end of a command that runs until stopped.
enum class OnSignal { Fail, EndNormally };

struct Command {
    std::string name;
    std::string arguments; // for the synopsis: "NAME...", "INDEX"
    std::string summary;   // one line for `vartap --help`
    OnSignal onSignal;
    // Declares the command's own options and arguments and returns its handler, which runs only
    // when the whole command line parsed.
    std::function<Handler(Parameters &app)> setup;
    // More for `vartap COMMAND --help`, as plain sentences: the formatter lays them out.
    std::string details = "";
};

// Adds a command to the table; returns true so a file can register with a namespace-scope
// constant. Call only before main starts parsing.
bool RegisterCommand(Command command);

// Strict numbers for options and arguments: the whole text, decimal digits with an optional minus,
// within [low, high]; anything else is a usage error naming `what`.
long ParseNumber(const std::string &text, const std::string &what, long low, long high);

} // namespace vartap::tool
