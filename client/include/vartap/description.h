// What a device says of its table: each row's name and code (Get), and, when the device describes
// itself (D), its kind, type, width and string length, with the table's fingerprint. Every tool
// takes its kinds and types from here, and checks a value against them before it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vartap/device.h"

namespace vartap {

enum class EntryKind {
    Unknown,      // the device does not describe itself: read only when named exactly
    Variable,     // a value that a Read reads and a Write stores
    ReadOnly,     // a value that a Read reads; a Write is refused by the device
    Function,     // VarAction: a Read runs it (and answers "void"); never written
    TextFunction, // VarTextFunction: a Read runs it and answers its text; never written
};

struct EntryDescription {
    int index = 0;
    std::string name; // the device's bytes
    int code = 0;     // the Get reply's metaCode
    EntryKind kind = EntryKind::Unknown;
    int type = 0;      // the type code without the read-only mark; 0 when unknown
    int width = 0;     // bytes of the variable (a string's buffer); 0 for functions
    int maxLength = 0; // a string's limit
    // A value that a Read of it is safe to make without running anything.
    bool IsValue() const { return kind == EntryKind::Variable || kind == EntryKind::ReadOnly; }
    bool IsFunction() const {
        return kind == EntryKind::Function || kind == EntryKind::TextFunction;
    }
};

struct DeviceDescription {
    bool describesItself = false;          // the device answered D (an older one answers INVALID)
    int rows = 0;                          // rows listed (entries and refused rows)
    std::optional<uint32_t> fingerprint;   // the device's, when it describes itself
    std::vector<EntryDescription> entries; // in table order
    std::vector<int> refusedRows;          // Gets the device refused (E, INVALID, ...)
    // The first entry of that name (as the engine looks names up); nothing when there is none.
    const EntryDescription *Find(const std::string &name) const;
};

// "variable", "read-only variable", "function", "text function", "unknown".
const char *KindName(EntryKind kind);
// "bool", "int8", "int16", "int32", "long", "string", "uint8", ..., "float", "double"; "" for 0
// and codes without rule.
const char *TypeName(int type);

// The whole numbers an integer type holds, lowest and highest, as decimal text ("-128", "127");
// nothing for types that are not integers.
std::optional<std::pair<std::string, std::string>> IntegerLimits(int type);

// Lists the table (Get from 0 until "Index out of range"), then describes each row (D INDEX) when
// the device describes itself (D with no index answers S). Rows the device refuses to list are
// noted and skipped. Throws what the device's requests throw. `onRow`, when given, sees each row
// as it is listed (an entry, a refused row, a row without answer) before it is described, and may
// throw to end the listing.
DeviceDescription Describe(Device &device, Deadline deadline = {},
                           const std::function<void(const ListedRow &)> &onRow = nullptr);

// Descriptions kept by address and fingerprint: a device whose D answers the fingerprint of a
// description kept for its address is not listed again. A device that does not describe itself
// is listed every time (nothing tells that its table did not change).
class DescriptionCache {
  public:
    const DeviceDescription &Get(Device &device, Deadline deadline = {},
                                 const std::function<void(const ListedRow &)> &onRow = nullptr);
    // Whether the device's table is still the one kept (false for a device that does not
    // describe itself, or when none is kept).
    bool Unchanged(Device &device, Deadline deadline = {});

  private:
    std::map<std::string, DeviceDescription> kept_;
};

// Nothing when `text` is a value the entry can hold as typed; otherwise why not, one line naming
// what it accepts: "not a whole number: '0.5' (int8 takes -128 to 127)", "out of range: int8 takes
// -128 to 127", "not a Boolean: use True, False, 1 or 0", "longer than the entry's 15 bytes".
// Entries of unknown type accept any text the packet can carry. `minimum` and `maximum` narrow a
// number's range further (a profile's).
std::optional<std::string> ValueRefusal(const EntryDescription &entry, const std::string &text,
                                        std::optional<double> minimum = std::nullopt,
                                        std::optional<double> maximum = std::nullopt);

// Whether a Read after a Write of `written` shows the value stored: the same number, the same
// Boolean, the same text (for floats: the same float).
bool SameValue(const EntryDescription &entry, const std::string &written,
               const std::string &readBack);

} // namespace vartap
