// The demo action: the kind of function a table exposes as a VarAction entry.
#ifndef VARTAP_INCREMENT_A_H
#define VARTAP_INCREMENT_A_H

#include <cstdint>

// The demo counter, changed only by IncrementA.
extern int32_t A;

// Prints "IncrementA() called" and adds 1 to A.
void IncrementA();

#endif
