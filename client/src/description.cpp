// A device's description (Get and D), and the checks of a value against an entry's type.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vartap/description.h"
#include "vartap/engine.h"

namespace vartap {
namespace {

// The bounds as numbers (for the check) and as text (for the message, exact on every platform:
// a long double may be a double, which cannot print 2^64 - 1).
struct Range {
    // The limits are inclusive at both ends. long double serves every integer type, signed or not,
    // with one comparison.
    long double low, high;
    const char *lowText, *highText;
};

// The range of an integer type as the engine stores it; nothing for other types.
std::optional<Range> IntegerRange(int type) {
    // VarLong shares the 32-bit range whatever the size of long on this machine. Bool, float and
    // text types give nothing, which callers use to tell whether a type is an integer.
    switch (type) {
    case VarInt8:
        return Range{-128, 127, "-128", "127"};
    case VarInt16:
        return Range{-32768, 32767, "-32768", "32767"};
    case VarInt32:
    case VarLong:
        return Range{-2147483648.0L, 2147483647.0L, "-2147483648", "2147483647"};
    case VarUInt8:
        return Range{0, 255, "0", "255"};
    case VarUInt16:
        return Range{0, 65535, "0", "65535"};
    case VarUInt32:
        return Range{0, 4294967295.0L, "0", "4294967295"};
    case VarInt64:
        return Range{-9223372036854775808.0L, 9223372036854775807.0L, "-9223372036854775808",
                     "9223372036854775807"};
    case VarUInt64:
        return Range{0, 18446744073709551615.0L, "0", "18446744073709551615"};
    default:
        return std::nullopt;
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [+|-]digits, as every integer type takes it (codes 1 to 5 read more, but a tool sends only
// what means the same to them all). The value, exactly, for the range check.
std::optional<long double> StrictInteger(const std::string &text) {
    // Skips one sign. An empty text or a lone sign then has no digit left and is refused by the
    // next line; leading zeros, as in "007", are fine.
    size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (at == text.size() || text.size() > 40) return std::nullopt;
    for (size_t i = at; i < text.size(); ++i)
        if (!IsDigit(text[i])) return std::nullopt;
    errno = 0;
    return std::strtold(text.c_str(), nullptr);
}

// The float grammar of the engine: [+|-] (digits [. digits] | . digits) [(e|E) [+|-] digits].
bool FloatGrammar(const std::string &text, size_t *significant) {
    // Counts into significant the digits from the first nonzero one on, before and after the point
    // but not in the exponent: "0.0012" has 2, "100" has 3 and "0.00" has 0. ValueRefusal uses
    // that 0 to tell a real zero from a number that became zero. Hexadecimal, "inf" and "nan",
    // which strtof would take, do not pass.
    size_t i = 0, digits = 0;
    bool leading = true;
    *significant = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    auto take = [&] {
        while (i < text.size() && IsDigit(text[i])) {
            if (text[i] != '0') leading = false;
            if (!leading) ++*significant;
            ++digits;
            ++i;
        }
    };
    take();
    if (i < text.size() && text[i] == '.') {
        ++i;
        take();
    }
    // At least one digit must stand before the exponent, on either side of the point: "5." and
    // ".5" pass, while "." and "e5" do not.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const size_t start = i;
        while (i < text.size() && IsDigit(text[i]))
            ++i;
        // An exponent sign or letter without a digit, as in "1e" or "1e+", is refused.
        if (i == start) return false;
    }
    return i == text.size();
}

std::string Number(long double value) {
    // Whole numbers print in full, so a bound of 1000000000000 does not turn into 1e+12. The limit
    // of 1e19 keeps the text within the buffer; anything larger, an infinity or a fraction takes
    // the short form below.
    if (value == std::floor(value) && std::fabs(value) < 1e19L) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0Lf", value);
        return text;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.9Lg", value);
    return text;
}

std::string Takes(int type, const Range &range) {
    return std::string(TypeName(type)) + " takes " + range.lowText + " to " + range.highText;
}

} // namespace

// Gives the first entry of that name, or null. The pointer leads into entries, so it must not be
// used after that vector has changed.
const EntryDescription *DeviceDescription::Find(const std::string &name) const {
    for (const EntryDescription &entry : entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

const char *KindName(EntryKind kind) {
    switch (kind) {
    case EntryKind::Variable:
        return "variable";
    case EntryKind::ReadOnly:
        return "read-only variable";
    case EntryKind::Function:
        return "function";
    case EntryKind::TextFunction:
        return "text function";
    default:
        return "unknown";
    }
}

// Gives an empty string, not null, for a code it does not know. Describe tests for exactly that to
// mark an entry as Unknown.
const char *TypeName(int type) {
    switch (type) {
    case VarBool:
        return "bool";
    case VarInt8:
        return "int8";
    case VarInt16:
        return "int16";
    case VarInt32:
        return "int32";
    case VarLong:
        return "long";
    case VarString:
        return "string";
    case VarAction:
        return "action";
    case VarTextFunction:
        return "text";
    case VarUInt8:
        return "uint8";
    case VarUInt16:
        return "uint16";
    case VarUInt32:
        return "uint32";
    case VarInt64:
        return "int64";
    case VarUInt64:
        return "uint64";
    case VarFloat:
        return "float";
    case VarDouble:
        return "double";
    default:
        return "";
    }
}

// The exact texts rather than the numbers, so a caller can show the limits without rounding. Types
// without an integer range, bool among them, give nothing.
std::optional<std::pair<std::string, std::string>> IntegerLimits(int type) {
    const auto range = IntegerRange(type);
    if (!range) return std::nullopt;
    return std::make_pair(std::string(range->lowText), std::string(range->highText));
}

// Works in two steps: the listing gives names, codes and indexes, then D requests add types and
// sizes where the device answers them. One deadline covers both, and a failed second step still
// leaves a usable list of names.
DeviceDescription Describe(Device &device, Deadline deadline,
                           const std::function<void(const ListedRow &)> &onRow) {
    DeviceDescription description;
    device.List(
        [&](const ListedRow &row) {
            // Called before the row is sorted, so the caller sees refused rows too, and rows
            // counts both sorts.
            if (onRow) onRow(row);
            ++description.rows;
            if (row.IsEntry()) {
                EntryDescription entry;
                entry.index = row.index;
                entry.name = row.reply->name;
                entry.code = row.reply->code;
                description.entries.push_back(std::move(entry));
            } else {
                description.refusedRows.push_back(row.index);
            }
            return true;
        },
        deadline);
    // D without an index asks for the table as a whole, whose fingerprint lets DescriptionCache
    // notice a change later.
    const auto table = device.Request({"D"}, false, deadline);
    if (!table || table->kind != ReplyKind::Table) return description; // INVALID: an older device
    description.describesItself = true;
    description.fingerprint = table->fingerprint;
    for (EntryDescription &entry : description.entries) {
        const auto row = device.Request({"D", std::to_string(entry.index)}, false, deadline);
        // An entry whose row is missing, or whose answer carries another index, keeps its name and
        // code but gets no type, and the rest are still asked.
        if (!row || row->kind != ReplyKind::Row || row->index != entry.index) continue;
        // The lower 7 bits are the type; the read-only mark is a flag beside them and must be
        // masked off before the code is compared.
        const int code = row->type & 0x7F;
        const bool readOnly = (row->type & VarReadOnly) != 0;
        entry.type = code;
        entry.width = row->width;
        entry.maxLength = row->maxLength;
        // Functions are told apart by type before readOnly is looked at, so that flag matters just
        // for types that hold a value.
        if (code == VarAction)
            entry.kind = EntryKind::Function;
        else if (code == VarTextFunction)
            entry.kind = EntryKind::TextFunction;
        else if (code == VarDouble || *TypeName(code) == '\0')
            entry.kind = EntryKind::Unknown; // a code the engine keeps no value for
        else
            entry.kind = readOnly ? EntryKind::ReadOnly : EntryKind::Variable;
    }
    return description;
}

const DeviceDescription &
DescriptionCache::Get(Device &device, Deadline deadline,
                      const std::function<void(const ListedRow &)> &onRow) {
    const std::string address = device.Address();
    const auto kept = kept_.find(address);
    // A description without a fingerprint cannot be checked, so such a device is listed again on
    // each call. With one, a single D request takes the place of the whole listing, and onRow is
    // then not called.
    if (kept != kept_.end() && kept->second.fingerprint) {
        const auto table = device.Request({"D"}, false, deadline);
        if (table && table->kind == ReplyKind::Table &&
            table->fingerprint == *kept->second.fingerprint)
            return kept->second;
    }
    // Replaces the entry for this address. The reference returned leads into the cache, so a later
    // Get for the same address may change what it shows.
    return kept_[address] = Describe(device, deadline, onRow);
}

// True just when the device answers with the kept fingerprint. No answer, nothing kept or no
// fingerprint all give false, and the cache itself is left as it is.
bool DescriptionCache::Unchanged(Device &device, Deadline deadline) {
    const auto kept = kept_.find(device.Address());
    if (kept == kept_.end() || !kept->second.fingerprint) return false;
    const auto table = device.Request({"D"}, false, deadline);
    return table && table->kind == ReplyKind::Table &&
           table->fingerprint == *kept->second.fingerprint;
}

// Returns the reason not to write the text, or nothing when it may be sent. The kind of entry is
// judged first, then the text against the type, and last the caller's own range, so the most basic
// reason is the one reported.
std::optional<std::string> ValueRefusal(const EntryDescription &entry, const std::string &text,
                                        std::optional<double> minimum,
                                        std::optional<double> maximum) {
    // The number parsers below read a C string and would stop at a NUL, judging just the part
    // before it.
    if (text.find('\0') != std::string::npos || text.find('\n') != std::string::npos)
        return std::string("a value cannot hold a NUL or a line feed");
    switch (entry.kind) {
    case EntryKind::ReadOnly:
        return std::string("a read-only entry: the device refuses writes");
    case EntryKind::Function:
    case EntryKind::TextFunction:
        return std::string("a function: a write does nothing (call it instead)");
    case EntryKind::Unknown:
        if (entry.type == 0) break; // the device did not say: anything the packet carries
        return std::string("the device keeps no value of this row's type: a write stores nothing");
    case EntryKind::Variable:
        break;
    }
    // The caller's range is inclusive, and either end may be left open.
    const auto narrowed = [&](long double value) -> std::optional<std::string> {
        if ((minimum && value < *minimum) || (maximum && value > *maximum))
            // An open end is said as such, not as a number (valgrind's long double would print
            // an infinity as the largest finite value).
            return "out of range: allowed " +
                   (minimum ? Number(static_cast<long double>(*minimum)) : std::string("-inf")) +
                   " to " +
                   (maximum ? Number(static_cast<long double>(*maximum)) : std::string("inf"));
        return std::nullopt;
    };
    if (entry.type == VarBool) {
        if (text != "True" && text != "False" && text != "1" && text != "0")
            return "not a Boolean: '" + EscapeText(text) + "' (use True, False, 1 or 0)";
        return std::nullopt;
    }
    if (const auto range = IntegerRange(entry.type)) {
        const auto value = StrictInteger(text);
        if (!value)
            return "not a whole number: '" + EscapeText(text) + "' (" + Takes(entry.type, *range) +
                   ")";
        // The type's own range comes before the caller's: 300 for a uint8 is refused for the type
        // even when the caller allows up to 1000.
        if (*value < range->low || *value > range->high)
            return "out of range: " + Takes(entry.type, *range);
        return narrowed(*value);
    }
    if (entry.type == VarFloat) {
        size_t significant = 0;
        if (!FloatGrammar(text, &significant))
            return "not a number: '" + EscapeText(text) +
                   "' (float takes decimal text such as 0.5, -2 or 1e-3)";
        if (significant > 32) return std::string("out of range: more than 32 significant digits");
        errno = 0;
        const float value = std::strtof(text.c_str(), nullptr);
        // The grammar lets no "inf" through, so an infinity here means that the number was too
        // large, such as 1e39.
        if (std::isinf(value)) return std::string("out of range: beyond the largest float");
        // "1e-50" has a significant digit but becomes 0 as a float, so it is refused, while
        // "0.000" has none and is a true zero.
        if (value == 0 && significant > 0)
            return std::string("out of range: too small for a float (it would store 0)");
        return narrowed(value);
    }
    if (entry.type == VarString) {
        // Counts bytes, not characters, so text beyond ASCII reaches the limit sooner. A text of
        // exactly maxLength bytes fits.
        if (text.size() > static_cast<size_t>(entry.maxLength))
            return "longer than the entry's " + std::to_string(entry.maxLength) + " bytes";
        if (minimum || maximum) return std::string("a text entry has no range");
        return std::nullopt;
    }
    // Of unknown type: only a range, when one is given, is checked.
    if (minimum || maximum) {
        size_t significant = 0;
        // The grammar is checked first because strtold alone would accept a prefix, such as the 12
        // of "12abc".
        if (!FloatGrammar(text, &significant)) return "not a number: '" + EscapeText(text) + "'";
        return narrowed(std::strtold(text.c_str(), nullptr));
    }
    return std::nullopt;
}

// Tells whether a value read back is the one written, although the device may spell it
// differently. How much may differ depends on the type.
bool SameValue(const EntryDescription &entry, const std::string &written,
               const std::string &readBack) {
    if (entry.type == VarBool) {
        // The device answers with True or False, so a written "1" must match "True" and a "0" must
        // match "False".
        const bool on = written == "True" || written == "1";
        return readBack == (on ? "True" : "False");
    }
    if (IntegerRange(entry.type)) {
        // Compares as numbers, so "+5" and "005" equal "5". If either text is no whole number the
        // result is false.
        const auto a = StrictInteger(written), b = StrictInteger(readBack);
        return a && b && *a == *b;
    }
    if (entry.type == VarFloat) {
        size_t digits = 0;
        // A written text outside the grammar, or a "nan" read back, is compared letter by letter,
        // since a NaN never equals itself as a number.
        if (readBack == "nan" || !FloatGrammar(written, &digits)) return written == readBack;
        if (readBack == "inf" || readBack == "-inf") return false;
        if (!FloatGrammar(readBack, &digits)) return false;
        // Both are rounded to float before they are compared, so "0.1" matches a "0.100000001"
        // read back: they are the same float.
        const float a = std::strtof(written.c_str(), nullptr);
        const float b = std::strtof(readBack.c_str(), nullptr);
        // 0 and -0 compare equal as numbers, so the sign is checked separately.
        return a == b && std::signbit(a) == std::signbit(b);
    }
    if (written == readBack) return true;
    // Text must match byte for byte: "1.0" and "1" are different strings, although the numeric
    // comparison below would call them equal.
    if (entry.type == VarString) return false;
    // Unknown type: the same number written another way.
    size_t digits = 0;
    return FloatGrammar(written, &digits) && FloatGrammar(readBack, &digits) &&
           std::strtold(written.c_str(), nullptr) == std::strtold(readBack.c_str(), nullptr);
}

} // namespace vartap
