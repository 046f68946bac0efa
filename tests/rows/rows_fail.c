/* Rows that must not compile, one per VARTAP_FAULT; without one, the same file compiles, so each
 * failure is the fault's own. tests/compile_fail.cmake compiles it and checks the message. */
#if VARTAP_FAULT == 8 /* a float in a build without floats */
#define VARTAP_WITHOUT_FLOAT
#endif
#include "vartap/rows.h"

static int32_t count = 0;
static void Reset(void) {}
static const char *Text(void) { return ""; }

#if VARTAP_FAULT == 1 /* a double: the engine has no rule for it */
static double gain = 0;
static const VariableEntry row = VARTAP_ROW("gain", gain, 0);
#elif VARTAP_FAULT == 2 /* a plain char: a character, signed on some targets and not on others */
static char letter = 'a';
static const VariableEntry row = VARTAP_ROW("letter", letter, 0);
#elif VARTAP_FAULT == 3 /* 32 characters: a Read or Get of it cannot fit */
static const VariableEntry row = VARTAP_ROW("abcdefghijklmnopqrstuvwxyz012345", count, 0);
#elif VARTAP_FAULT == 4 /* 34 characters of text: its Read cannot fit */
static const char big[35] = "";
static const VariableEntry row = VARTAP_READ_ONLY_ROW("big", big, 0);
#elif VARTAP_FAULT == 5 /* a name of 5 and a text of 26: the Write of the longest text cannot fit  \
                         */
static char note[27] = "";
static const VariableEntry row = VARTAP_ROW("notes", note, 0);
#elif VARTAP_FAULT == 6 /* a const variable in a writable row */
static const int32_t build = 1;
static const VariableEntry row = VARTAP_ROW("build", build, 0);
#elif VARTAP_FAULT == 7 /* a text function in an action row */
static const VariableEntry row = VARTAP_ACTION_ROW("text", Text, 0);
#elif VARTAP_FAULT == 8
static float gain = 0;
static const VariableEntry row = VARTAP_ROW("gain", gain, 0);
#else /* the same builders, within every limit */
static char note[26] = "";
static const char big[34] = "";
static const int32_t build = 1;
static const VariableEntry row = VARTAP_ROW("notes", note, 0);
static const VariableEntry others[] = {VARTAP_ROW("abcdefghijklmnopqrstuvwxyz01234", count, 0),
                                       VARTAP_READ_ONLY_ROW("big", big, 0),
                                       VARTAP_READ_ONLY_ROW("build", build, 0),
                                       VARTAP_ACTION_ROW("reset", Reset, 0),
                                       VARTAP_TEXT_ROW("text", Text, 0),
                                       VARTAP_END_OF_TABLE};
const VariableEntry *Others(void) { return others; }
#endif

const VariableEntry *Row(void) { return &row; }
