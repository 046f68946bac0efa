#include <vartap/rows.h>

// A float row: it builds against an engine with floats and must not against one without.
static float gain = 0.5f;
static const VariableEntry table[] = {VARTAP_ROW("gain", gain, 0), VARTAP_END_OF_TABLE};

int main(void) { return table[0].type == VarFloat ? 0 : 1; }
