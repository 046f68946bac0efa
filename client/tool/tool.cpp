// What every command shares: the printer, the device context, strict numbers, the table.
#include "tool.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <ostream>

#include "registry.h"
#include "vartap/json_file.h"

namespace vartap::tool {

// The table is a local static, built on the first call, because commands register from
// namespace-scope constants in other files and C++ leaves the order of initialisation between
// files open. A plain global could still be unbuilt when the first command arrives.
std::vector<Command> &Table() {
    static std::vector<Command> table;
    return table;
}

// Commands stay in the order they arrive, and a name registered twice is kept twice. Growing the
// vector may move its elements, so a reference into the table does not survive a later
// registration.
bool RegisterCommand(Command command) {
    Table().push_back(std::move(command));
    return true;
}

long ParseNumber(const std::string &text, const std::string &what, long low, long high) {
    const size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    // Empty text and a lone "-" have no digit after start and are refused. Eighteen digits at most
    // keep value below 10^18, which a 64-bit long holds, so the loop needs no overflow test;
    // leading zeros count towards the eighteen.
    bool good = text.size() > start && text.size() - start <= 18;
    long value = 0;
    // The loop ends at the first character that is no digit, leaving a meaningless value that is
    // not used, since good is tested before the range. For "-42", start is 1, value goes 4, then
    // 42, and the sign makes it -42. A leading "+" or a space is refused.
    for (size_t i = start; good && i < text.size(); ++i) {
        good = text[i] >= '0' && text[i] <= '9';
        value = value * 10 + (text[i] - '0');
    }
    if (start == 1) value = -value;
    if (!good || value < low || value > high) {
        throw Failure{kUsage, what + " must be a whole number from " + std::to_string(low) +
                                  " to " + std::to_string(high) + ", not '" + EscapeText(text) +
                                  "'"};
    }
    return value;
}

Printer::Printer(std::ostream &out, bool json) : out_(out), json_(json) {}

void Printer::Result(const nlohmann::json &object, const std::string &text) {
    out_ << (json_ ? Dump(object) : text) << '\n';
    Flush();
}

void Printer::Heading(const std::string &text) {
    if (json_) return;
    out_ << text << '\n';
    Flush();
}

// The text is parsed in both modes, so text that is not JSON throws before anything is written.
// Text mode then prints the original layout, while --json prints the parsed object through Dump.
void Printer::Document(const std::string &text) {
    const std::string document = text.substr(0, text.size() - 1); // Result ends the line
    Result(nlohmann::json::parse(document), document);
}

void Printer::Flush() {
    // Cleared first so that a value left by an earlier call is not reported as the reason. The
    // stream's failed state persists, so the test below also catches a write that failed before
    // this flush.
    errno = 0;
    out_.flush();
    if (!out_) {
        const int error = errno;
        throw Failure{kOutput, std::string("cannot write the output") +
                                   (error != 0 ? std::string(": ") + std::strerror(error) : "")};
    }
}

void Put(nlohmann::json &object, const std::string &key, const std::string &bytes) {
    PutDeviceText(object, key, bytes);
}

// The replace handler turns invalid UTF-8 into U+FFFD where the default would throw. The dumped
// text is therefore valid UTF-8, in which C2 can only be a lead byte, so looking one byte ahead is
// enough.
std::string Dump(const nlohmann::json &object) {
    // The dump escapes controls below 0x20 but passes DEL and the C1 controls (U+0080..U+009F,
    // bytes C2 80..C2 9F) as they are; a terminal may act on them, so they are escaped too. They
    // can only stand inside strings, where \u escapes mean the same characters.
    const std::string dumped =
        object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(dumped.size());
    for (size_t i = 0; i < dumped.size(); ++i) {
        const auto c = static_cast<unsigned char>(dumped[i]);
        const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += "\\u00";
            out += kHex[next >> 4];
            out += kHex[next & 0x0F];
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Context::Context(const Globals &globals, Printer &printer) : globals_(globals), printer_(printer) {
    // Read before anything is sent: a bad profile ends the command with nothing sent.
    if (!globals_.profile.empty()) {
        try {
            profile_ = LoadProfile(globals_.profile);
        } catch (const ProfileError &error) {
            throw Failure{kUsage, std::string(error.what()) + "; nothing was sent", false};
        }
    }
}

// Notes go to standard error so that they never mix with the results on the printer's stream. The
// text form prints the message unchanged, so device text in it must already be escaped.
void Context::Note(const std::string &message) const {
    if (globals_.json) {
        nlohmann::json object;
        object["note"] = message;
        std::cerr << Dump(object) << "\n";
    } else {
        std::cerr << "vartap: " << message << "\n";
    }
    std::cerr.flush();
}

// Once a description is held, later calls return it at once and do not call onRow.
const DeviceDescription &Context::Description(const std::function<void(const ListedRow &)> &onRow) {
    if (description_) return *description_;
    // A row without an answer, or answered with what no Get answers, ends the listing here (the
    // command could not trust what it would do next); a row the device refuses is skipped.
    const auto guarded = [&](const ListedRow &row) {
        // A caller's onRow replaces the checks below entirely, so it has to deal with unanswered
        // rows itself.
        if (onRow) return onRow(row);
        if (row.IsEntry() || row.IsRefused()) return;
        const std::string what = "Get " + std::to_string(row.index);
        // Check throws for a missing reply and for the kinds it refuses. If it returns, the reply
        // was well formed but of a kind that does not fit a Get, hence the corrupt status.
        const Reply reply = Check(row.reply, what);
        throw Failure{kCorrupt, "unexpected reply to " + what + ": \"" + EscapeText(reply.bytes) +
                                    "\"; check that the peer is a vartap device"};
    };
    // Assigned only after the listing succeeds: if a row ends it with a Failure, description_
    // stays null and the next call lists again.
    description_ = &cache_.Get(device(), {}, guarded);
    Described();
    return *description_;
}

// A device that does not describe itself is said where it matters, once: list shows "unknown",
// write says why it did not read back, save which entries it skipped.
void Context::Described() {
    if (profile_) {
        for (const std::string &problem : CheckProfile(*profile_, *description_))
            Note(problem);
    }
}

// Does nothing when no description was read yet or the device does not describe itself, as there
// is then no fingerprint to compare.
void Context::BeforeWrite() {
    if (!description_ || !description_->describesItself) return;
    if (cache_.Unchanged(device())) return;
    // Copied before the cache is asked again, so the note can still name the old fingerprint.
    const auto was = description_->fingerprint;
    description_ = &cache_.Get(device());
    Note("the device's table changed while vartap ran (fingerprint " +
         std::to_string(was.value_or(0)) + ", now " +
         (description_->fingerprint ? std::to_string(*description_->fingerprint)
                                    : std::string("none")) +
         "): described again before writing");
    // The held profile was already checked against the old table, so it is loaded afresh and
    // checked whole against the new one.
    if (profile_) profile_ = LoadProfile(globals_.profile);
    Described();
}

const EntryDescription *Context::Entry(const std::string &name) { return Description().Find(name); }

const EntryProfile *Context::ProfileOf(const std::string &name) {
    if (!profile_) return nullptr;
    // Called for its effect: the first description also checks the profile, so the lookup sees
    // checked entries. Without a profile the device is not contacted at all.
    Description();
    return profile_->Find(name);
}

Context::~Context() = default;

// A serial device wins when both are given, and the baud rate matters only then. With neither, the
// address is the local host.
Address Context::address() const {
    try {
        return globals_.serial.empty()
                   ? UdpShortForm(globals_.udp.empty() ? "127.0.0.1" : globals_.udp)
                   : SerialShortForm(globals_.serial, globals_.baud);
    } catch (const AddressError &error) {
        throw Failure{kUsage, error.what()};
    }
}

Transport &Context::transport() { return device().transport(); }

DeviceOptions Context::deviceOptions() const {
    return DeviceOptions{std::chrono::milliseconds(globals_.timeoutMs), globals_.retries,
                         globals_.tag};
}

Device &Context::device() {
    // If opening throws, device_ stays empty and the next call tries again.
    if (!device_) device_ = std::make_unique<Device>(address(), deviceOptions());
    return *device_;
}

// Never opens the device, so an error message can use it at any time.
std::string Context::Where() const {
    if (device_) return device_->Address();
    if (!globals_.serial.empty()) return "serial://" + EscapeText(globals_.serial);
    return "udp://" + EscapeText(globals_.udp.empty() ? "127.0.0.1" : globals_.udp);
}

Reply Context::Check(const std::optional<Reply> &reply, const std::string &what,
                     const std::string &invalidHint) const {
    const std::string request = EscapeText(what);
    if (!reply) {
        const bool serial = !globals_.serial.empty();
        // The count includes the first attempt: with 2 retries the message says 3 tries.
        throw Failure{kNoAnswer,
                      "no answer to " + request + " from " + Where() + " within " +
                          std::to_string(globals_.timeoutMs) + " ms (" +
                          std::to_string(globals_.retries + 1) +
                          " tries): check that the device is running" +
                          (serial ? ", the line and its baud rate" : " and its address and port")};
    }
    switch (reply->kind) {
    case ReplyKind::Error:
        throw Failure{kDeviceError,
                      "the device refused " + request + ": " + EscapeText(reply->text)};
    case ReplyKind::Invalid:
        throw Failure{kDeviceError,
                      "the device answered INVALID to " + request + ": " +
                          (invalidHint.empty()
                               ? std::string("check the name (names are case-sensitive, 'vartap "
                                             "list' shows them) and that the entry can be read")
                               : invalidHint)};
    case ReplyKind::ChecksumError:
        throw Failure{kDeviceError, "the device saw a bad checksum in " + request +
                                        (globals_.retries > 0 ? " (also when sent again)" : "") +
                                        ": the request is damaged on the way; check the link"};
    case ReplyKind::BadChecksum:
    case ReplyKind::Malformed:
    case ReplyKind::ForeignTag:
        throw Failure{kCorrupt, "corrupted reply to " + request + ": " + reply->problem + ": \"" +
                                    EscapeText(reply->bytes) +
                                    "\"; check the link and that the peer is a vartap device"};
    // Every other kind is returned as it is, so the caller must still see that it fits the
    // request, as Description does for Get.
    default:
        return *reply;
    }
}

} // namespace vartap::tool
