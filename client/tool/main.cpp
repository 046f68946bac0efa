// vartap: talks to a device that serves a vartap table, over UDP or a serial line.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>

#include "console.h"
#include "registry.h"
#include "tool.h"

namespace {

using namespace vartap::tool;

// Written by the signal handler and read by Main, hence the type the standard lets a handler
// assign. Zero means that no signal has come.
volatile std::sig_atomic_t gSignal = 0;

// The number is stored before the stop is requested, so that code ended by the stop finds it set
// when Main works out 128+N.
void OnStopSignal(int number) {
    gSignal = number;
    vartap::RequestStop();
}

// What `vartap --help` says after the options and commands. Blocks are separated by an empty
// line: a line in capitals is a heading, lines holding a tab are a two-column list (term, tab,
// what it means), anything else is a paragraph. The formatter (Layout) lays them out.
const char *const kFooter = R"(TAGS

Each request carries a tag that its reply must repeat; a reply with another tag is ignored, so a late reply to an earlier request is never taken for this one's answer. A fixed --tag gives that up: a late reply to the previous request (or another peer's with the same tag) then passes for the answer. Every character of the tag is one less for the reply, so a long tag can make the reply of a long name or value too big (the device answers INVALID).

A resend after no answer may reach the device twice, when only the reply was lost: a Read of a function entry may then run the function twice.

WRITES

Before a Write the tool describes the device (each entry's kind and type) and checks the value: a whole number in the type's range, True, False, 1 or 0 for a Boolean, a string no longer than its entry, and the range of --profile. What the entry cannot hold is refused with status 2 and nothing is sent; --raw sends it as typed. A variable is then read back, and a stored value other than the one written is status 5 ("stored 44, not 300"); --no-read-back skips that. A function entry is never written nor read back (vartap call runs it), and an entry of a device that does not describe itself is read back only with --read-back (a Read of a function runs it).

TEXT AND JSON

Everything a device sends is escaped before it is printed: valid UTF-8 passes as it is, \ is \\, NUL is \0, line feed is \n, and every other control byte, C1 control or byte that is not UTF-8 is \xHH. With --json, device text that is valid UTF-8 is a JSON string of the same characters (controls as \u escapes); text that is not valid UTF-8 is given instead under the key with "_hex" appended (for example "value_hex"), as lower-case hex of its bytes. Errors are one line on standard error; with --json, one object {"error": MESSAGE, "status": N}.

EXIT STATUS

0	success
1	the device answered with an error (E, INVALID or CHECKSUM_ERROR)
2	usage error (nothing was sent)
3	no answer, no device at the address, or the transport failed
4	a malformed or corrupted reply (the error shows the reply, escaped)
5	the device differs from a parameter file, or a write did not stick
6	the parameter file names entries the device lacks (nothing written)
7	the output could not be written (a full disk, a closed pipe's file)
128+N	ended by signal N (130 for SIGINT, 143 for SIGTERM); commands that run until stopped (watch, ui, export, bridge) end normally with 0

EXAMPLES

vartap list	the table of the device at 127.0.0.1:10000
vartap read count uptime	two values
vartap --udp 192.0.2.7 write label hello	a Write, checked, and what it stored
vartap --profile device.json read offset	a value scaled, with its unit (vartap describe > device.json writes a profile)
vartap --serial /dev/ttyUSB0 --baud 115200 watch count --interval 200	five rounds a second over a serial line)";

constexpr size_t kWidth = 96;  // columns of the help text
// The second column is therefore 96 - 30 = 66 columns wide, the width descriptions are wrapped to.
constexpr size_t kColumn = 30; // where a list's second column starts

// `text` in lines of at most `width` columns, broken between words, joined by line feeds.
std::string Wrap(const std::string &text, size_t width) {
    std::string out, line, word;
    // Moves the finished word into the current line, first closing that line if the word does not
    // fit. The 1 counts the joining space: at width 10, "abcd" and "efghij" need 4 + 1 + 6 = 11,
    // so the second word starts a new line. A word longer than the width is not split; it gets a
    // line to itself.
    auto flush = [&] {
        if (word.empty()) return;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += (out.empty() ? "" : "\n") + line;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        word.clear();
    };
    // The added space ends the last word, which would otherwise be lost. Line feeds count as
    // spaces and runs of either collapse to one, so existing line breaks in the text are not kept.
    for (const char c : text + " ") {
        if (c == ' ' || c == '\n') {
            flush();
        } else {
            word += c;
        }
    }
    if (!line.empty()) out += (out.empty() ? "" : "\n") + line;
    return out;
}

// Lays the help out with CLI11's formatter: option and command descriptions wrapped in the second
// column, values named as the commands name them ("--rate HZ"), the footer's blocks as above.
class Layout : public CLI::Formatter {
  public:
    explicit Layout(std::map<const CLI::App *, const Command *> commands)
        : commands_(std::move(commands)) {
        column_width(kColumn);
    }

    std::string make_description(const CLI::App *app) const override {
        return Wrap(app->get_description(), kWidth) + "\n\n";
    }

    // An app that is not in the map is the top-level one, which gets the general form; a command
    // gets its own synopsis.
    std::string make_usage(const CLI::App *app, std::string) const override {
        const auto found = commands_.find(app);
        std::string usage =
            Wrap("Usage: " +
                     (found == commands_.end()
                          ? "vartap [--udp HOST[:PORT] | --serial DEVICE [--baud N]] "
                            "[--timeout MS] [--retries N] [--tag TEXT] [--json] [--profile FILE] "
                            "COMMAND "
                            "[ARGS...]"
                          : Synopsis(*found->second)),
                 kWidth);
        // Continuation lines are indented by seven spaces to stand under the text after "Usage: ".
        // Each replacement is eight characters long, so the search resumes just past it and does
        // not find the same line feed again.
        for (size_t n = 0; (n = usage.find('\n', n)) != std::string::npos; n += 8)
            usage.replace(n, 1, "\n       ");
        return usage + "\n";
    }

    // A positional argument shows no value name, since its own name already says what goes there;
    // an option shows it after a space, as in "--rate HZ".
    std::string make_option_opts(const CLI::Option *option) const override {
        const std::string value = option->get_type_name();
        return option->get_positional() || value.empty() ? "" : " " + value;
    }

    // The suffix is added before wrapping so that it counts towards the line's width.
    std::string make_option_desc(const CLI::Option *option) const override {
        std::string text = option->get_description();
        if (option->get_required()) text += " (required)";
        return Wrap(text, kWidth - kColumn);
    }

    std::string make_subcommand(const CLI::App *sub) const override {
        std::stringstream out;
        const auto found = commands_.find(sub);
        // substr(7) drops the leading "vartap " from the synopsis: "vartap write NAME VALUE" is
        // listed as "write NAME VALUE". The width is two less to leave room for the indent
        // format_help puts before the name.
        std::string name =
            Wrap(found == commands_.end() ? sub->get_name() : Synopsis(*found->second).substr(7),
                 kWidth - 2);
        // Further lines of a long name are indented by four spaces; the step of five skips the
        // line feed and those spaces.
        for (size_t n = 0; (n = name.find('\n', n)) != std::string::npos; n += 5)
            name.replace(n, 1, "\n    ");
        CLI::detail::format_help(out, name, Wrap(sub->get_description(), kWidth - kColumn),
                                 kColumn);
        return out.str();
    }

    // Takes the footer one block at a time and picks a layout for each. It serves the commands'
    // details as well as kFooter, so the block rules hold for both; an empty footer gives empty
    // text.
    std::string make_footer(const CLI::App *app) const override {
        const std::string footer = app->get_footer();
        std::string out;
        size_t at = 0;
        while (at < footer.size()) {
            size_t end = footer.find("\n\n", at);
            if (end == std::string::npos) end = footer.size();
            const std::string block = footer.substr(at, end - at);
            // Steps over the empty line between blocks. After the last block this lies past the
            // end of the footer, which ends the loop.
            at = end + 2;
            // Tested before the heading rule, so a list whose text has no lower-case letters is
            // still laid out as a list.
            if (block.find('\t') != std::string::npos) {
                std::stringstream list;
                std::stringstream lines(block);
                for (std::string line; std::getline(lines, line);) {
                    const size_t tab = line.find('\t');
                    CLI::detail::format_help(list, line.substr(0, tab),
                                             Wrap(line.substr(tab + 1), kWidth - kColumn), kColumn);
                }
                out += list.str() + "\n";
            } else if (std::none_of(block.begin(), block.end(),
                                    [](char c) { return c >= 'a' && c <= 'z'; })) {
                // One line feed only, so the heading sits directly above the block that follows
                // it.
                out += block + ":\n";
            } else {
                // Wrapped two columns narrower because each line is then indented by two spaces;
                // the step of three passes the inserted line feed and indent.
                std::string wrapped = Wrap(block, kWidth - 2);
                for (size_t n = 0; (n = wrapped.find('\n', n)) != std::string::npos; n += 3)
                    wrapped.replace(n, 1, "\n  ");
                out += "  " + wrapped + "\n\n";
            }
        }
        return out;
    }

    // Static and public because Usage calls it without a Layout, which keeps error messages and
    // help in the same wording.
    static std::string Synopsis(const Command &command) {
        return "vartap " + command.name +
               (command.arguments.empty() ? "" : " " + command.arguments);
    }

  private:
    // Borrowed pointers: the keys are compared by address only, and the values point to commands
    // in Table().
    std::map<const CLI::App *, const Command *> commands_;
};

std::string Usage(const Command &command) { return Layout::Synopsis(command); }

// A CLI11 check from one that gives "" for good text or the reason.
CLI::Validator Checked(std::function<std::string(const std::string &)> check) {
    // CLI11 hands a validator text it may change; passing it on as const leaves the argument as
    // typed. The empty description adds nothing to the help.
    return CLI::Validator([check](std::string &text) { return check(text); }, "");
}

// Turns ParseNumber's exception into the text a CLI11 check returns, so a bad number is reported
// as a parse error and not as a Failure escaping from the parser.
std::string NumberCheck(const std::string &text, long low, long high) {
    try {
        ParseNumber(text, "the value", low, high);
        return "";
    } catch (const Failure &failure) {
        return failure.message;
    }
}

// The edit distance (insertions, deletions, substitutions, swaps of neighbours) from a to b.
size_t Distance(const std::string &a, const std::string &b) {
    // d[i][j] is the distance from the first i characters of a to the first j of b, so the answer
    // ends up in the last cell.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Against an empty string the distance is the length of the other one: i deletions here, j
    // insertions in the next loop.
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of deleting from a, inserting from b, or replacing, which costs nothing
            // when the two characters are equal.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Swapped neighbours cost one step instead of two substitutions. For "lits" and "list"
            // the last cell becomes d[2][2] + 1 = 1. The tests on i and j keep the indexes from
            // going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// "unknown command 'lst' (did you mean 'list'? see vartap --help)": the nearest command, when it
// is near enough to be what was meant.
std::string UnknownCommand(const std::string &given, const std::vector<Command *> &commands) {
    const Command *nearest = nullptr;
    size_t best = 0;
    for (const Command *command : commands) {
        const size_t distance = Distance(given, command->name);
        // A strict comparison, so on a tie the command that stands earlier in the list is kept.
        if (nearest == nullptr || distance < best) {
            nearest = command;
            best = distance;
        }
    }
    // A third of the command's name may differ, and at least one edit: "list" allows 1, so "lst"
    // is near enough; "describe" allows 8 / 3 = 2. With no commands nearest stays null and nothing
    // is suggested.
    const bool near = nearest != nullptr && best <= std::max<size_t>(1, nearest->name.size() / 3);
    return "unknown command '" + vartap::EscapeText(given) + "' (" +
           (near ? "did you mean '" + nearest->name + "'? " : std::string()) + "see vartap --help)";
}

// The one line of an error on standard error: text, or with --json one JSON object.
int Report(bool json, int status, const std::string &message) {
    // The status is also the return value, so that callers can report and return in one statement.
    if (json) {
        nlohmann::json object;
        object["error"] = message;
        object["status"] = status;
        std::cerr << Dump(object) << "\n";
    } else {
        std::cerr << "vartap: " << message << "\n";
    }
    std::cerr.flush();
    return status;
}

// Before parsing ends --json may not be set yet; an error of the parse itself still honours it.
bool AskedForJson(int argc, char **argv) {
    // Stops at "--", after which arguments are values: in `write NAME -- --json` the last word is
    // the value to write.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// Where a command stands in kCommandOrder (one missing there comes after all of them).
size_t Place(const Command &command) {
    // For a name that is not found, the distance is the array's length, which is greater than any
    // listed position. "list" gives 0 and "write" 4.
    const auto *end = std::end(kCommandOrder);
    return static_cast<size_t>(std::find(std::begin(kCommandOrder), end, command.name) -
                               std::begin(kCommandOrder));
}

// Runs the tool in order: sort the commands, declare the options, let each command declare its
// own, parse, run the chosen handler, and map what it throws to an exit status. Exceptions from
// outside the run itself pass to Guarded.
int Main(int argc, char **argv) {
    // Pointers into the table, so sorting them leaves the table's own order alone. Registration
    // has to be complete by now, or the pointers could be left dangling as the table grows.
    std::vector<Command *> commands;
    for (Command &command : Table())
        commands.push_back(&command);
    // Stable, so commands missing from kCommandOrder, which share one place, keep their order of
    // registration.
    std::stable_sort(commands.begin(), commands.end(),
                     [](const Command *a, const Command *b) { return Place(*a) < Place(*b); });

    // The options below write into this object by reference during the parse; its values are final
    // only after app.parse returns.
    Globals globals;
    CLI::App app{"vartap - read, write and watch the variables a running program exposes. It "
                 "sends vartap requests to a device (any program that serves a vartap table) and "
                 "prints the replies. Every reply is checked: its checksum, its tag and that it "
                 "answers the request. Options may come before or after the command; numbers are "
                 "whole decimal numbers in range.",
                 "vartap"};
    // Lets a subcommand pass options it does not know up to the app, so that `read count --json`
    // works. It is set before any subcommand is added because CLI11 copies the setting when it
    // creates one.
    app.fallthrough();
    // Zero is allowed so that a bare `vartap` parses and gets the plain "no command given" message
    // further down.
    app.require_subcommand(0, 1);
    app.set_help_flag("-h,--help", "this text; COMMAND --help for one command's options");
    app.footer(kFooter);
    // The address is parsed here only to find errors early: a bad one becomes a usage error in the
    // parse, before a device is opened.
    auto *udp = app.add_option("--udp", globals.udp,
                               "the device's UDP address (default 127.0.0.1, port 10000); an IPv6 "
                               "address with a port is written [ADDRESS]:PORT")
                    ->type_name("HOST[:PORT]")
                    ->check(Checked([](const std::string &text) -> std::string {
                        try {
                            vartap::UdpShortForm(text);
                            return "";
                        } catch (const vartap::AddressError &error) {
                            return error.what();
                        }
                    }));
    auto *serial = app.add_option("--serial", globals.serial,
                                  "a serial line or pseudo-terminal, set to raw 8N1")
                       ->type_name("DEVICE")
                       ->check(Checked([](const std::string &text) {
                           return text.empty() ? std::string("--serial needs a device path") : "";
                       }));
    app.add_option("--baud", globals.baud,
                   "the serial line's speed, a standard rate from 1200 to 921600 (default "
                   "115200); only with --serial")
        ->type_name("N")
        ->check(Checked([](const std::string &text) -> std::string {
            try {
                const long baud = ParseNumber(text, "--baud", 1, 4000000);
                if (!vartap::IsSupportedBaud(static_cast<int>(baud))) {
                    return "--baud " + text +
                           " is not a rate the line can be set to (use a standard rate from 1200 "
                           "to 921600)";
                }
                return "";
            } catch (const Failure &failure) {
                return failure.message;
            }
        }))
        ->needs(serial);
    // CLI11 records an exclusion on both options, so this one call covers either order on the
    // command line.
    udp->excludes(serial);
    app.add_option("--timeout", globals.timeoutMs,
                   "how long to wait for each reply, 1 to 3600000 (default 1000)")
        ->type_name("MS")
        ->check(Checked([](const std::string &text) { return NumberCheck(text, 1, 3600000); }));
    app.add_option("--retries", globals.retries,
                   "how often to resend, 0 to 100 (default 2): when nothing came back at all, and "
                   "once after a CHECKSUM_ERROR (the device saw a damaged request and changed "
                   "nothing)")
        ->type_name("N")
        ->check(Checked([](const std::string &text) { return NumberCheck(text, 0, 100); }));
    app.add_option("--tag", globals.tag,
                   "the tag of every request (default: a fresh one-character tag each; see TAGS)")
        ->type_name("TEXT");
    app.add_flag("--json", globals.json, "one JSON object per line instead of text");
    app.add_option("--profile", globals.profile,
                   "the device's profile (units, scales, ranges, labels; vartap describe writes "
                   "one): values are shown scaled and writes checked against its ranges")
        ->type_name("FILE");
    // Has to follow the declarations above, since it changes only options that already exist. A
    // global option given twice is an error instead of one value silently winning.
    for (CLI::Option *option : app.get_options()) {
        option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }

    // Owns the handlers, and through their captures the storage the options write to, so it must
    // stay alive from setup until the handler has run.
    std::map<const CLI::App *, std::pair<Command *, Handler>> handlers;
    std::map<const CLI::App *, const Command *> synopses;
    for (Command *command : commands) {
        CLI::App *sub = app.add_subcommand(command->name, command->summary);
        Parameters parameters(*sub);
        // setup declares the command's options on sub and returns its handler. It has to run
        // before the loop below, which goes through those options.
        handlers[sub] = {command, command->setup(parameters)};
        synopses[sub] = command;
        sub->footer(command->details);
        sub->set_help_flag("-h,--help", "this text");
        for (CLI::Option *option : sub->get_options()) {
            // Options that take several values keep their own policy; Throw would refuse a second
            // value for them.
            if (option->get_items_expected_max() == 1) {
                option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
            }
        }
    }
    // Made after the loop because it copies synopses; built earlier, it would know no commands.
    const auto layout = std::make_shared<Layout>(synopses);
    app.formatter(layout);
    // The commands were created before the app had this formatter, so each is given it here. With
    // a filter argument, even an empty one, get_subcommands lists declared commands rather than
    // parsed ones.
    for (CLI::App *sub : app.get_subcommands({}))
        sub->formatter(layout);

    const bool json = AskedForJson(argc, argv);
    // The command that was reached on the command line, or null. It also serves the catch blocks
    // below, where the parse stopped partway, so that help and errors can fit the command.
    auto parsedCommand = [&]() -> Command * {
        for (auto &entry : handlers) {
            if (entry.first->parsed()) return entry.second.first;
        }
        return nullptr;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        // CallForHelp is itself a ParseError, so it must be caught first, or asking for help would
        // be reported as a usage error.
        Command *command = parsedCommand();
        std::cout << (command ? app.get_subcommand(command->name)->help() : app.help());
        // The help went straight to std::cout, so it is flushed here before the return, through a
        // Printer as command output is.
        Printer(std::cout, false).Flush();
        return kOk;
    } catch (const CLI::ParseError &error) {
        Command *command = parsedCommand();
        // With no command recognised, a leftover first word is taken for a mistyped command and
        // gets a suggestion. One starting with "-" is an option and falls through to the parser's
        // own message.
        if (!command) {
            const auto extra = app.remaining();
            if (!extra.empty() && extra.front().rfind("-", 0) != 0) {
                return Report(json, kUsage, UnknownCommand(extra.front(), commands));
            }
        }
        // The parser's message can quote what was typed, so control bytes are escaped before they
        // reach the terminal.
        std::string message = vartap::EscapeText(error.what());
        // Rewords CLI11's text for a repeated option: "--tag: At Most 1 required but received 2"
        // becomes "--tag given twice".
        const size_t repeated = message.find(": At Most 1 required but received");
        if (repeated != std::string::npos) {
            message.resize(repeated);
            message += " given twice";
        }
        message += command ? " (usage: " + Usage(*command) + "; see vartap --help)"
                           : " (see vartap --help)";
        return Report(json, kUsage, message);
    }
    Command *command = parsedCommand();
    if (!command) return Report(json, kUsage, "no command given (see vartap --help)");
    Printer printer(std::cout, globals.json);

    int status = kOk;
    try {
        // Built inside the try, so that whatever it throws is mapped to a status by the same
        // handlers as the command's own errors.
        Context context(globals, printer);
        status = handlers[app.get_subcommand(command->name)].second(context);
        // Flushed inside the try, so that a Failure from the output sets the status too.
        printer.Flush();
    } catch (const Failure &failure) {
        // Usage errors return at once, without the signal check at the end; other failures only
        // set the status and go on to it.
        if (failure.status == kUsage) {
            return Report(globals.json, kUsage,
                          failure.message +
                              (failure.withUsage ? " (usage: " + Usage(*command) + ")" : ""));
        }
        status = Report(globals.json, failure.status, failure.message);
    } catch (const vartap::FrameError &error) {
        return Report(globals.json, kUsage,
                      std::string("cannot send that request: ") + error.what());
    } catch (const vartap::Interrupted &) {
        // For a command that runs until stopped, the signal is the normal way out. Otherwise the
        // status tells which one came: SIGINT is 2, giving 130.
        status = command->onSignal == OnSignal::EndNormally ? kOk : kSignalBase + gSignal;
    } catch (const vartap::NoDevice &error) {
        status = Report(globals.json, kNoAnswer, error.what());
    } catch (const vartap::TransportError &error) {
        status = Report(globals.json, kNoAnswer,
                        std::string(error.what()) + ": check the device path or address");
    }
    // A signal that came while nothing waited still means the command was cut short.
    if (gSignal != 0 && command->onSignal == OnSignal::Fail) {
        // A status that already names a signal is kept; any other is replaced, even success. With
        // SIGTERM (15) a status of 3 becomes 143.
        return status >= kSignalBase ? status : kSignalBase + gSignal;
    }
    return status;
}

// Catches what Main lets through, such as a Failure while help is flushed or a standard exception
// its handlers do not name. Main's Globals are gone by then, so the arguments are searched again
// for --json.
int Guarded(int argc, char **argv) {
    try {
        return Main(argc, argv);
    } catch (const Failure &failure) {
        return Report(AskedForJson(argc, argv), failure.status, failure.message);
    } catch (const std::exception &error) {
        return Report(AskedForJson(argc, argv), kNoAnswer, error.what());
    }
}

} // namespace

int main(int argc, char **argv) {
    // Installed before the arguments are read, so that a signal during start-up is recorded too.
    platform::StopOn(OnStopSignal);
    platform::UseUtf8Console();
    // Guarded's own handlers can throw while they report; this outer try keeps that from ending
    // the program through std::terminate.
    try {
        return Guarded(argc, argv);
    } catch (...) {
        return kNoAnswer; // reporting the failure failed too (no memory): nothing more to say
    }
}

// The commands' side of the parser (tool.h): options and arguments declared on CLI11.
namespace vartap::tool {
namespace {

// "--rate HZ" to ("--rate", "HZ"); "NAME" to ("NAME", "").
std::pair<std::string, std::string> NameAndValue(const std::string &name) {
    // Splits at the first space only, so what follows may itself hold spaces and is kept whole as
    // the value's name.
    const size_t space = name.find(' ');
    if (space == std::string::npos) return {name, ""};
    return {name.substr(0, space), name.substr(space + 1)};
}

// CLI11 keeps a reference to `into` and writes to it during the parse, so the caller must keep it
// alive until then. T decides how the text is converted.
template <typename T>
Parameter AddTo(CLI::App &app, const std::string &name, T &into, const std::string &help) {
    const auto [flag, value] = NameAndValue(name);
    CLI::Option *option = app.add_option(flag, into, help);
    // Replaces the type name CLI11 would derive from T. For a name without a value part this is
    // empty, and the help then shows nothing after the option.
    option->type_name(value);
    return Parameter(option);
}

} // namespace

// Like the other setters, returns itself for chaining. A Parameter only points to an option the
// CLI::App owns, so copies refer to the same option.
Parameter &Parameter::Required() {
    option_->required();
    return *this;
}

Parameter &Parameter::Whole(long low, long high) {
    // The check sees the text before CLI11 converts it, so the user gets ParseNumber's message for
    // a malformed or out-of-range number.
    option_->check(
        Checked([low, high](const std::string &text) { return NumberCheck(text, low, high); }));
    return *this;
}

Parameter &Parameter::Within(double low, double high) {
    // The range's description is blanked because CLI11 would otherwise add it to the option's
    // help.
    option_->check(CLI::Range(low, high).description(""));
    return *this;
}

Parameter &Parameter::Check(std::function<std::string(const std::string &)> check) {
    option_->check(Checked(std::move(check)));
    return *this;
}

// A maximum above one also exempts the option from the policy Main sets on single-valued options,
// because this runs during setup, before that loop.
Parameter &Parameter::Expected(int least, int most) {
    option_->expected(least, most);
    return *this;
}

Parameter &Parameter::Excludes(const Parameter &other) {
    option_->excludes(other.option_);
    return *this;
}

// One overload for each type an option can be stored in; all share AddTo, so names are split and
// labelled alike.
Parameter Parameters::Add(const std::string &name, std::string &into, const std::string &help) {
    return AddTo(app_, name, into, help);
}
Parameter Parameters::Add(const std::string &name, std::vector<std::string> &into,
                          const std::string &help) {
    return AddTo(app_, name, into, help);
}
Parameter Parameters::Add(const std::string &name, int &into, const std::string &help) {
    return AddTo(app_, name, into, help);
}
Parameter Parameters::Add(const std::string &name, long &into, const std::string &help) {
    return AddTo(app_, name, into, help);
}
Parameter Parameters::Add(const std::string &name, unsigned &into, const std::string &help) {
    return AddTo(app_, name, into, help);
}
Parameter Parameters::Add(const std::string &name, double &into, const std::string &help) {
    return AddTo(app_, name, into, help);
}
// The name goes to CLI11 unsplit, since a flag has no value part to separate.
Parameter Parameters::Flag(const std::string &name, bool &into, const std::string &help) {
    return Parameter(app_.add_flag(name, into, help));
}

} // namespace vartap::tool
