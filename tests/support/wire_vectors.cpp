/*
 * Parses a text file of fixtures and request/reply cases, builds a live variable table from a
 * fixture, and tells whether a request changed just what its case says. Cases name their fixture,
 * and a LiveTable gives each row zeroed storage or a counting function from a shared pool. A test
 * takes a Snapshot first, runs the request against the table, then passes both to EffectMismatch.
 * The pool's counters and texts are globals, so one LiveTable may exist at a time.
 */
#include "wire_vectors.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vartap::test {
namespace {

// The functions in a table are plain pointers that carry no context, so each function row needs a
// function of its own to be counted apart. This is the most function rows a fixture may have, and
// it must match the numbers given to FunctionPool.
constexpr int kFunctionPool = 8;
int gCalls[kFunctionPool];
std::string gTexts[kFunctionPool];
// True while a LiveTable exists. A second one would also hand out functions from index 0 and mix
// its counts and texts with the first's.
bool gPoolInUse = false;

template <int N> void CountingAction() { ++gCalls[N]; }
// The returned pointer stays good until gTexts[N] is next changed, which here happens when a later
// table takes over this index.
template <int N> const char *CountingText() {
    ++gCalls[N];
    return gTexts[N].c_str();
}

// Expands the number pack into two parallel arrays, so actions[i] and texts[i] both count in
// gCalls[i].
template <int... N> struct Pool {
    static constexpr void (*actions[])() = {&CountingAction<N>...};
    static constexpr const char *(*texts[])() = {&CountingText<N>...};
};
using FunctionPool = Pool<0, 1, 2, 3, 4, 5, 6, 7>;

[[noreturn]] void Fail(const std::string &path, int line, const std::string &what) {
    std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), line, what.c_str());
    std::exit(2);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A kind missing from the map yields `code` unchanged; this is how a "code=" row puts an arbitrary
// type number in the table.
int TypeCode(const std::string &kind, int code) {
    static const std::map<std::string, int> codes = {
        {"bool", VarBool},     {"int8", VarInt8},         {"int16", VarInt16},
        {"int32", VarInt32},   {"long", VarLong},         {"string", VarString},
        {"action", VarAction}, {"text", VarTextFunction}, {"uint8", VarUInt8},
        {"uint16", VarUInt16}, {"uint32", VarUInt32},     {"int64", VarInt64},
        {"uint64", VarUInt64}, {"float", VarFloat}};
    auto it = codes.find(kind);
    return it == codes.end() ? code : it->second;
}

// Splits at the first '=', so a value may contain more of them but a key can't: "a=b=c" gives "a"
// and "b=c". Without '=' the value is empty.
std::pair<std::string, std::string> SplitAssignment(const std::string &token) {
    const auto eq = token.find('=');
    if (eq == std::string::npos) return {token, ""};
    return {token.substr(0, eq), token.substr(eq + 1)};
}

// A float of the vectors: its shortest text (std::to_chars), or 0xHHHHHHHH for exact bits.
float FloatOf(const std::string &text) {
    // Exact bits allow values that decimal text can't pin down, such as a particular NaN;
    // 0x3f800000 gives 1.0. The bits are copied with memcpy because a numeric conversion would
    // change them.
    if (text.rfind("0x", 0) == 0) {
        const auto bits = static_cast<uint32_t>(std::stoul(text, nullptr, 16));
        float value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    return std::strtof(text.c_str(), nullptr);
}

std::string FloatText(float value) {
    char text[32];
    // std::to_chars writes no terminating NUL, so the end must come from done.ptr.
    const auto done = std::to_chars(text, text + sizeof text, value);
    return std::string(text, done.ptr);
}

} // namespace

// Yields one field more than there are NULs: "a\0b\0" gives "a", "b" and "", and empty input gives
// one empty field. The last field is thus whatever follows the final NUL.
std::vector<std::string> SplitFields(const std::string &bytes) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t nul; (nul = bytes.find('\0', start)) != std::string::npos; start = nul + 1) {
        fields.push_back(bytes.substr(start, nul - start));
    }
    fields.push_back(bytes.substr(start));
    return fields;
}

// Turns a token of the vectors file into bytes. Tokens are split at white space, so a space is
// written \s and an empty value as a lone "-". Unknown escapes and a trailing backslash are kept
// as they stand.
std::string Unescape(const std::string &token) {
    if (token == "-") return "";
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] != '\\' || i + 1 == token.size()) {
            out += token[i];
            continue;
        }
        const char c = token[++i];
        switch (c) {
        case '0':
            out += '\0';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 's':
            out += ' ';
            break;
        case '\\':
            out += '\\';
            break;
        case 'x':
            // Takes exactly two hex digits: \x41 gives 'A', and a third digit is ordinary text.
            // With fewer, as in \x4, it falls through and the backslash and x are kept.
            if (i + 2 < token.size() && HexDigit(token[i + 1]) >= 0 &&
                HexDigit(token[i + 2]) >= 0) {
                out += static_cast<char>(HexDigit(token[i + 1]) * 16 + HexDigit(token[i + 2]));
                i += 2;
                break;
            }
            [[fallthrough]];
        default:
            out += '\\';
            out += c;
            break;
        }
    }
    return out;
}

std::string Visible(const std::string &bytes) {
    std::string out;
    char hex[8];
    // Unsigned, so that a byte such as 0xFF prints as \xff and not as a sign-extended int, and the
    // range test below sees bytes from 0x80 up as large.
    for (unsigned char c : bytes) {
        if (c == 0)
            out += "\\0";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// Reads line by line with two cursors: `fixture` takes entry lines and `current` takes request,
// reply, after and calls lines. Opening one clears the other, so a line in the wrong block reaches
// the final else and ends the run, as does a wrong number of arguments.
WireVectors LoadWireVectors(const std::string &path) {
    std::ifstream in(path);
    if (!in) Fail(path, 0, "cannot open the wire vectors");
    WireVectors vectors;
    Fixture *fixture = nullptr;
    WireCase *current = nullptr;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword) || keyword[0] == '#') continue;
        std::vector<std::string> args;
        for (std::string w; words >> w;)
            args.push_back(w);
        if (keyword == "fixture" && args.size() == 1) {
            // A name seen before opens the same fixture again, and further entries are appended to
            // its rows.
            fixture = &vectors.fixtures[args[0]];
            fixture->name = args[0];
            current = nullptr;
        } else if (keyword == "entry" && fixture != nullptr && args.size() >= 3) {
            FixtureRow row;
            row.name = Unescape(args[0]);
            row.kind = args[1];
            // "code=200" becomes kind "code" with code 200. With the kind cut down to "code", no
            // typed branch in LiveTable matches it, and its storage is shown as raw bytes.
            if (row.kind.rfind("code=", 0) == 0) {
                row.code = std::atoi(row.kind.c_str() + 5);
                row.kind = "code";
            }
            row.initial = Unescape(args[2]);
            for (size_t i = 3; i < args.size(); ++i) {
                auto [key, value] = SplitAssignment(args[i]);
                if (key == "meta")
                    row.meta = std::atoi(value.c_str());
                else if (key == "max")
                    row.maxLength = std::atoi(value.c_str());
                else if (key == "readonly")
                    row.readOnly = std::atoi(value.c_str());
                else
                    Fail(path, number, "unknown entry option " + key);
            }
            fixture->rows.push_back(row);
        } else if (keyword == "case" && args.size() == 2) {
            fixture = nullptr;
            vectors.cases.push_back(WireCase{});
            // Taken afresh after each push_back, since growth of the vector may move the earlier
            // cases.
            current = &vectors.cases.back();
            current->name = args[0];
            current->fixture = args[1];
            current->line = number;
        } else if (current != nullptr && keyword == "request" && args.size() == 1) {
            current->request = Unescape(args[0]);
        } else if (current != nullptr && keyword == "reply" && args.size() == 1) {
            current->reply = Unescape(args[0]);
        } else if (current != nullptr && (keyword == "after" || keyword == "calls")) {
            // One line may hold several key=value pairs, and repeated lines add to the same maps;
            // for a repeated key the last value wins.
            for (const auto &a : args) {
                auto [key, value] = SplitAssignment(a);
                if (keyword == "after")
                    current->after[key] = Unescape(value);
                else
                    current->calls[key] = std::atoi(value.c_str());
            }
        } else {
            Fail(path, number, "cannot read: " + line);
        }
    }
    // Checked only after the whole file is read, so a case may come before its fixture.
    for (const auto &c : vectors.cases) {
        if (vectors.fixtures.count(c.fixture) == 0)
            Fail(path, c.line, "unknown fixture " + c.fixture);
    }
    return vectors;
}

const WireVectors &SharedVectors() {
    // Loaded once, at the first call; later calls share the same object.
    static const WireVectors vectors = LoadWireVectors(VARTAP_WIRE_VECTORS);
    return vectors;
}

// Builds the engine's table from the fixture. slots_ has its full size before the loop because the
// entries keep pointers into it, and the entries also point at the names in fixture_.rows, so
// neither may be resized while the table is in use.
LiveTable::LiveTable(const Fixture &fixture) : fixture_(fixture), slots_(fixture.rows.size()) {
    if (gPoolInUse) {
        std::fprintf(stderr, "two live tables at once\n");
        std::abort();
    }
    gPoolInUse = true;
    int nextFunction = 0;
    for (size_t i = 0; i < fixture_.rows.size(); ++i) {
        const FixtureRow &row = fixture_.rows[i];
        Slot &slot = slots_[i];
        std::memset(slot.bytes, 0, sizeof slot.bytes);
        // The read-only mark is a flag bit joined to the type code, so a read-only row keeps its
        // type.
        VariableEntry entry{row.name.c_str(), slot.bytes,
                            static_cast<uint8_t>(TypeCode(row.kind, row.code) |
                                                 (row.readOnly != 0 ? VarReadOnly : 0)),
                            static_cast<int8_t>(row.meta), static_cast<uint8_t>(row.maxLength)};
        // Serves the kinds up to 32 bits except uint32. A long may have only 32 bits, so uint32
        // and the 64-bit kinds parse the text again with wider functions. Text that isn't a number
        // gives 0 here.
        const long number = std::strtol(row.initial.c_str(), nullptr, 10);
        int function = -1;
        if (row.kind == "bool")
            slot.bytes[0] = static_cast<char>(number);
        else if (row.kind == "int8")
            *reinterpret_cast<int8_t *>(slot.bytes) = static_cast<int8_t>(number);
        else if (row.kind == "int16")
            *reinterpret_cast<int16_t *>(slot.bytes) = static_cast<int16_t>(number);
        else if (row.kind == "int32" || row.kind == "long")
            *reinterpret_cast<int32_t *>(slot.bytes) = static_cast<int32_t>(number);
        else if (row.kind == "uint8")
            *reinterpret_cast<uint8_t *>(slot.bytes) = static_cast<uint8_t>(number);
        else if (row.kind == "uint16")
            *reinterpret_cast<uint16_t *>(slot.bytes) = static_cast<uint16_t>(number);
        else if (row.kind == "uint32")
            *reinterpret_cast<uint32_t *>(slot.bytes) =
                static_cast<uint32_t>(std::stoul(row.initial));
        else if (row.kind == "int64")
            *reinterpret_cast<int64_t *>(slot.bytes) = std::stoll(row.initial);
        else if (row.kind == "uint64")
            *reinterpret_cast<uint64_t *>(slot.bytes) = std::stoull(row.initial);
        else if (row.kind == "float")
            *reinterpret_cast<float *>(slot.bytes) = FloatOf(row.initial);
        else if (row.kind == "string")
            std::snprintf(slot.bytes, sizeof slot.bytes, "%s", row.initial.c_str());
        else if (row.kind == "action" || row.kind == "text") {
            // A ninth function row would index past the pool, so it stops the process.
            if (nextFunction == kFunctionPool) std::abort();
            function = nextFunction++;
            // The counters outlive each table, so they're zeroed when a row claims one.
            gCalls[function] = 0;
            gTexts[function] = row.initial;
            if (row.kind == "action")
                entry.value.action = FunctionPool::actions[function];
            else
                entry.value.text = FunctionPool::texts[function];
        }
        // Parallel to the fixture's rows: the pool index of a function row, or -1 for a row with
        // storage.
        functionIndex_.push_back(function);
        entries_.push_back(entry);
    }
    // The row with a null name ends the table.
    entries_.push_back(VariableEntry{nullptr, nullptr, 0, 0, 0});
}

// Frees the pool for the next table; without this, the next constructor would abort.
LiveTable::~LiveTable() { gPoolInUse = false; }

bool LiveTable::IsFunction(size_t row) const { return functionIndex_[row] >= 0; }

int LiveTable::CallsOf(size_t row) const {
    return IsFunction(row) ? gCalls[functionIndex_[row]] : 0;
}

// Renders a row's present value as text, the form in which EffectMismatch compares it with the
// case. A float must therefore be written in the vectors just as std::to_chars gives it: "0.5",
// not "0.50".
std::string LiveTable::ValueOf(size_t row) const {
    const FixtureRow &r = fixture_.rows[row];
    const char *bytes = slots_[row].bytes;
    if (r.kind == "bool") return std::to_string(static_cast<unsigned char>(bytes[0]));
    if (r.kind == "int8") return std::to_string(*reinterpret_cast<const int8_t *>(bytes));
    if (r.kind == "int16") return std::to_string(*reinterpret_cast<const int16_t *>(bytes));
    if (r.kind == "int32" || r.kind == "long")
        return std::to_string(*reinterpret_cast<const int32_t *>(bytes));
    if (r.kind == "uint8") return std::to_string(*reinterpret_cast<const uint8_t *>(bytes));
    if (r.kind == "uint16") return std::to_string(*reinterpret_cast<const uint16_t *>(bytes));
    if (r.kind == "uint32") return std::to_string(*reinterpret_cast<const uint32_t *>(bytes));
    if (r.kind == "int64") return std::to_string(*reinterpret_cast<const int64_t *>(bytes));
    if (r.kind == "uint64") return std::to_string(*reinterpret_cast<const uint64_t *>(bytes));
    if (r.kind == "float") return FloatText(*reinterpret_cast<const float *>(bytes));
    // Bounded by the slot's size, so a string that fills its storage with no NUL is still read
    // within it.
    if (r.kind == "string") return std::string(bytes, strnlen(bytes, sizeof slots_[row].bytes));
    if (IsFunction(row)) return "calls " + std::to_string(CallsOf(row));
    return Visible(std::string(bytes, sizeof slots_[row].bytes));
}

// "#2" means row 2, counted from 0, and reaches rows whose names are repeated; a plain name finds
// the first match. The '#' test comes before unescaping, so a name that itself starts with '#' can
// be written with \x23. The index isn't checked here, so callers must compare the result with
// Rows().
size_t LiveTable::RowOf(const std::string &key) const {
    if (!key.empty() && key[0] == '#') return static_cast<size_t>(std::atoi(key.c_str() + 1));
    const std::string name = Unescape(key);
    for (size_t i = 0; i < fixture_.rows.size(); ++i) {
        if (fixture_.rows[i].name == name) return i;
    }
    return fixture_.rows.size();
}

std::vector<std::string> Snapshot(const LiveTable &table) {
    std::vector<std::string> values;
    for (size_t i = 0; i < table.Rows(); ++i)
        values.push_back(table.ValueOf(i));
    return values;
}

// Returns "" when all is as expected. Rows not listed under "after" must still hold their value
// from `before`, and functions not listed under "calls" must not have run, so unwanted side
// effects show up too. Calls are counted from the table's construction, not from the snapshot, so
// each case needs a fresh table.
std::string EffectMismatch(const WireCase &wireCase, const LiveTable &table,
                           const std::vector<std::string> &before) {
    std::vector<std::string> expected = before;
    std::vector<int> expectedCalls(table.Rows(), 0);
    std::string problems;
    for (const auto &[key, value] : wireCase.after) {
        const size_t row = table.RowOf(key);
        // A key that names no row is reported at once, as a mistake in the case itself; value and
        // call mismatches are gathered so that one run shows them all.
        if (row >= table.Rows()) return "no row " + key;
        expected[row] = value;
    }
    for (const auto &[key, count] : wireCase.calls) {
        const size_t row = table.RowOf(key);
        if (row >= table.Rows() || !table.IsFunction(row)) return "no function " + key;
        expectedCalls[row] = count;
    }
    for (size_t i = 0; i < table.Rows(); ++i) {
        if (table.IsFunction(i)) {
            if (table.CallsOf(i) != expectedCalls[i]) {
                problems += table.Row(i).name + " called " + std::to_string(table.CallsOf(i)) +
                            " times, expected " + std::to_string(expectedCalls[i]) + "; ";
            }
        } else if (table.ValueOf(i) != expected[i]) {
            problems += "row " + std::to_string(i) + " (" + Visible(table.Row(i).name) +
                        ") holds " + table.ValueOf(i) + ", expected " + expected[i] + "; ";
        }
    }
    return problems;
}

} // namespace vartap::test
