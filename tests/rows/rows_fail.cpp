// Rows that must not compile, one per VARTAP_FAULT; without one, the same file compiles, so each
// failure is the fault's own. tests/compile_fail.cmake compiles it and checks the message.
#include <cstdint>

#if VARTAP_FAULT == 8 // a float in a build without floats
#define VARTAP_WITHOUT_FLOAT
#endif
#include "vartap/rows.h"

namespace {

int32_t count = 0;
char label[16] = "";
const int32_t kBuild = 1;
void Reset() {}

#if VARTAP_FAULT == 1 // a double: the engine has no rule for it
double gain = 0;
constexpr VariableEntry kRow = vartap::Row("gain", gain);
#elif VARTAP_FAULT == 2 // a plain char: a character, signed on some targets and not on others
char letter = 'a';
constexpr VariableEntry kRow = vartap::Row("letter", letter);
#elif VARTAP_FAULT == 3 // 32 characters: a Read or Get of it cannot fit
constexpr VariableEntry kRow = vartap::Row("abcdefghijklmnopqrstuvwxyz012345", count);
#elif VARTAP_FAULT == 4 // 34 characters of text: its Read cannot fit
char big[35] = "";
constexpr VariableEntry kRow = vartap::ReadOnlyRow("big", big);
#elif VARTAP_FAULT == 5 // a name of 5 and a text of 26: the Write of the longest text cannot fit
char note[27] = "";
constexpr VariableEntry kRow = vartap::Row("notes", note);
#elif VARTAP_FAULT == 6 // a const variable in a writable row
constexpr VariableEntry kRow = vartap::Row("build", kBuild);
#elif VARTAP_FAULT == 7 // a function of a shape the engine cannot call
int Answer() { return 42; }
constexpr VariableEntry kRow = vartap::Row("answer", Answer);
#elif VARTAP_FAULT == 8
float gain = 0;
constexpr VariableEntry kRow = vartap::Row("gain", gain);
#else // the same builders, within every limit
char note[26] = "";
char big[34] = "";
constexpr VariableEntry kRow = vartap::Row("notes", note);
constexpr VariableEntry kOthers[] = {vartap::Row("abcdefghijklmnopqrstuvwxyz01234", count),
                                     vartap::Row("label", label),
                                     vartap::ReadOnlyRow("big", big),
                                     vartap::ReadOnlyRow("build", kBuild),
                                     vartap::Row("reset", Reset),
                                     VARTAP_END_OF_TABLE};
static_assert(kOthers[2].maxLength == 33, "the longest readable text");
#endif

} // namespace

const VariableEntry *Row() { return &kRow; }
