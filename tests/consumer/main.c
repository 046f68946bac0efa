/*
 * Exits with 0 when the five bytes checksum to 0xC8F0, otherwise 1.
 */
#include <vartap/engine.h>

int main(void) { return ComputeChecksum("abcde", 5) == 0xC8F0 ? 0 : 1; }
