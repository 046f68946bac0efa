// What a profile makes of an entry in the exposition: a family of its own whose name ends in the
// base unit (Prometheus's conventions: seconds, celsius, meters, grams, volts, amperes, joules,
// bytes, ratio), whose value is scaled, and whose HELP says the description, the raw entry and
// the scaling.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vartap/client.h"
#include "vartap/exporter.h"

namespace vartap::exporter {
namespace {

struct UnitRow {
    const char *unit;
    BaseUnit base;
};

// Units as people write them in a profile, exactly (case matters: "mA" is not "MA").
const UnitRow kUnits[] = {
    {"s", {"seconds", 1, 1}},
    {"sec", {"seconds", 1, 1}},
    {"seconds", {"seconds", 1, 1}},
    {"ms", {"seconds", 1, 1e3}},
    {"us", {"seconds", 1, 1e6}},
    {"\xc2\xb5s", {"seconds", 1, 1e6}}, // µs, the micro sign
    {"\xce\xbcs", {"seconds", 1, 1e6}}, // μs, the Greek letter
    {"ns", {"seconds", 1, 1e9}},
    {"min", {"seconds", 60, 1}},
    {"h", {"seconds", 3600, 1}},
    {"\xc2\xb0"
     "C",
     {"celsius", 1, 1}}, // °C
    {"degC", {"celsius", 1, 1}},
    {"celsius", {"celsius", 1, 1}},
    {"m", {"meters", 1, 1}},
    {"meters", {"meters", 1, 1}},
    {"km", {"meters", 1e3, 1}},
    {"cm", {"meters", 1, 1e2}},
    {"mm", {"meters", 1, 1e3}},
    {"um", {"meters", 1, 1e6}},
    {"\xc2\xb5m", {"meters", 1, 1e6}},
    {"\xce\xbcm", {"meters", 1, 1e6}},
    {"nm", {"meters", 1, 1e9}},
    {"g", {"grams", 1, 1}},
    {"grams", {"grams", 1, 1}},
    {"kg", {"grams", 1e3, 1}},
    {"mg", {"grams", 1, 1e3}},
    {"V", {"volts", 1, 1}},
    {"volts", {"volts", 1, 1}},
    {"kV", {"volts", 1e3, 1}},
    {"mV", {"volts", 1, 1e3}},
    {"uV", {"volts", 1, 1e6}},
    {"\xc2\xb5V", {"volts", 1, 1e6}},
    {"\xce\xbcV", {"volts", 1, 1e6}},
    {"A", {"amperes", 1, 1}},
    {"amperes", {"amperes", 1, 1}},
    {"mA", {"amperes", 1, 1e3}},
    {"uA", {"amperes", 1, 1e6}},
    {"\xc2\xb5"
     "A",
     {"amperes", 1, 1e6}},
    {"\xce\xbc"
     "A",
     {"amperes", 1, 1e6}},
    {"J", {"joules", 1, 1}},
    {"joules", {"joules", 1, 1}},
    {"mJ", {"joules", 1, 1e3}},
    {"kJ", {"joules", 1e3, 1}},
    {"MJ", {"joules", 1e6, 1}},
    {"Wh", {"joules", 3600, 1}},
    {"kWh", {"joules", 3.6e6, 1}},
    {"B", {"bytes", 1, 1}},
    {"bytes", {"bytes", 1, 1}},
    {"kB", {"bytes", 1e3, 1}},
    {"KiB", {"bytes", 1024, 1}},
    {"MB", {"bytes", 1e6, 1}},
    {"MiB", {"bytes", 1048576, 1}},
    {"GB", {"bytes", 1e9, 1}},
    {"GiB", {"bytes", 1073741824, 1}},
    {"%", {"ratio", 1, 100}},
    {"ratio", {"ratio", 1, 1}},
};

// Endings a gauge must not have: a counter's, a histogram's or summary's, an info metric's.
const char *const kReservedEndings[] = {"_total", "_count", "_sum", "_bucket", "_info", "_created"};

bool EndsWith(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// The entry's name in snake case, ASCII letters and digits only: "IncrementA" increment_a,
// "ADCValue" adc_value, "temp-1" temp_1; every other byte separates words.
std::string SnakeWords(const std::string &name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (Upper(c)) {
            const char before = i > 0 ? name[i - 1] : '\0';
            const char after = i + 1 < name.size() ? name[i + 1] : '\0';
            if (Lower(before) || Digit(before) || (Upper(before) && Lower(after))) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else if (Lower(c) || Digit(c)) {
            out += c;
        } else {
            out += '_';
        }
    }
    std::string words;
    for (const char c : out) {
        if (c == '_' && (words.empty() || words.back() == '_')) continue;
        words += c;
    }
    while (!words.empty() && words.back() == '_')
        words.pop_back();
    return words;
}

std::string Number(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// HELP text: a backslash and a line feed escaped (EscapeText leaves no line feed).
std::string HelpText(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

} // namespace

std::optional<BaseUnit> BaseUnitOf(const std::string &unit) {
    for (const UnitRow &row : kUnits)
        if (unit == row.unit) return row.base;
    return std::nullopt;
}

std::optional<ScaledFamily> FamilyOf(const EntryProfile &entry, const EntryDescription *row) {
    if (entry.unit.empty() && !entry.Scales() && entry.description.empty() && entry.labels.empty())
        return std::nullopt;
    const std::string words = SnakeWords(entry.name);
    if (words.empty()) return std::nullopt;
    ScaledFamily family;
    family.scale = entry.scale;
    family.offset = entry.offset;
    family.name = "vartap_entry_" + words;
    const auto base = BaseUnitOf(entry.unit);
    if (base) {
        family.multiplier = base->multiplier;
        family.divisor = base->divisor;
        if (!EndsWith(family.name, std::string("_") + base->suffix))
            family.name += std::string("_") + base->suffix;
    }
    for (const char *ending : kReservedEndings) {
        if (EndsWith(family.name, ending)) {
            family.name += "_value";
            break;
        }
    }

    std::string help;
    if (!entry.description.empty()) {
        help = EscapeText(entry.description);
        if (help.back() != '.') help += '.';
        help += ' ';
    }
    help += "The device's entry '" + EscapeText(entry.name) + "'";
    const std::string type = row && row->type != 0 ? TypeName(row->type) : entry.type;
    if (!type.empty()) help += " (" + type + ")";
    if (entry.scale != 1) help += " \xc3\x97 " + Number(entry.scale); // ×
    if (entry.offset != 0)
        help += (entry.offset < 0 ? " - " : " + ") + Number(std::fabs(entry.offset));
    if (!entry.unit.empty()) {
        help += ", in " + EscapeText(entry.unit);
        if (base && entry.unit != base->suffix)
            help += std::string(", exported in ") + base->suffix;
    }
    if (!entry.labels.empty()) {
        std::string labels;
        for (const auto &[value, label] : entry.labels)
            labels +=
                (labels.empty() ? "" : ", ") + std::to_string(value) + " " + EscapeText(label);
        help += "; " + labels;
    }
    help += '.';
    family.help = HelpText(help);
    return family;
}

std::string ScaledText(const ScaledFamily &family, const std::string &raw) {
    const std::string number = NumberText(raw);
    if (number.empty()) return "";
    if (family.scale == 1 && family.offset == 0 && family.multiplier == 1 && family.divisor == 1)
        return number;
    const double value = (std::strtod(number.c_str(), nullptr) * family.scale + family.offset) *
                         family.multiplier / family.divisor;
    if (!std::isfinite(value)) return "";
    // 15 significant digits: what a double holds of a value made from short decimals, without
    // the last digit's noise (3 * 0.1 is 0.30000000000000004).
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

} // namespace vartap::exporter
