// Reads the shared wire vectors (tests/vectors/wire.txt) and builds live tables from their
// fixtures.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "vartap/engine.h"

namespace vartap::test {

struct FixtureRow {
    std::string name;
    std::string kind; // bool int8 int16 int32 long string action text uint8 uint16 uint32 int64
                      // uint64 float, or "code"
    int code = 0;
    std::string initial;
    int meta = 0;
    int maxLength = 0;
    int readOnly = 0;
};

struct Fixture {
    std::string name;
    std::vector<FixtureRow> rows;
};

struct WireCase {
    std::string name;
    std::string fixture;
    std::string request;
    std::string reply;
    std::map<std::string, std::string> after; // row key (name or #N) -> value text
    std::map<std::string, int> calls;
    int line = 0;
};

// Keeps test names and failure messages readable.
inline void PrintTo(const WireCase &c, std::ostream *os) { *os << c.name; }

struct WireVectors {
    std::map<std::string, Fixture> fixtures;
    std::vector<WireCase> cases;
};

// Loads the vectors file; aborts the test program with a message naming the line on a syntax error.
WireVectors LoadWireVectors(const std::string &path);
// The vectors file of this source tree.
const WireVectors &SharedVectors();

// The shared vectors' cases for which `keep(the case, its fixture)` holds.
template <typename Keep> std::vector<WireCase> CasesWhere(Keep keep) {
    std::vector<WireCase> cases;
    for (const WireCase &c : SharedVectors().cases)
        if (keep(c, SharedVectors().fixtures.at(c.fixture))) cases.push_back(c);
    return cases;
}

std::string Unescape(const std::string &token);
// The NUL-separated fields of `bytes` (the last one is whatever follows the last NUL).
std::vector<std::string> SplitFields(const std::string &bytes);
// Bytes made readable: NUL as \0, line feed as \n, other control and high bytes as \xHH.
std::string Visible(const std::string &bytes);

// A fixture made real: storage for every row, functions that count their calls, and the table.
// Only one LiveTable may exist at a time (the functions' counters are shared).
class LiveTable {
  public:
    explicit LiveTable(const Fixture &fixture);
    LiveTable(const LiveTable &) = delete;
    LiveTable &operator=(const LiveTable &) = delete;
    ~LiveTable();

    const VariableEntry *Table() const { return entries_.data(); }
    // The row's current value as the vectors write it, or its call count for functions.
    std::string ValueOf(size_t row) const;
    int CallsOf(size_t row) const;
    bool IsFunction(size_t row) const;
    // Row index for a key of an `after` or `calls` statement.
    size_t RowOf(const std::string &key) const;
    size_t Rows() const { return fixture_.rows.size(); }
    const FixtureRow &Row(size_t row) const { return fixture_.rows[row]; }

  private:
    struct Slot {
        alignas(8) char bytes[64];
    };
    Fixture fixture_;
    std::vector<Slot> slots_;
    std::vector<VariableEntry> entries_;
    std::vector<int> functionIndex_;
};

// Checks the effect of `wireCase` on `table` against the initial values in `before`; returns a
// description of every difference, empty when the effect is the expected one.
std::string EffectMismatch(const WireCase &wireCase, const LiveTable &table,
                           const std::vector<std::string> &before);
std::vector<std::string> Snapshot(const LiveTable &table);

} // namespace vartap::test
