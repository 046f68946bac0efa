/*
 * Logs each call to stdout, flushed so pipes see it immediately, then counts it.
 */
#include "increment_a.h"

#include <cstdio>

int32_t A = 0;

void IncrementA() {
    std::printf("IncrementA() called\n");
    std::fflush(stdout);
    ++A;
}
