#!/bin/sh
# Runs a program under valgrind's memcheck; any error makes it exit with 99.
# VARTAP_UNDER_VALGRIND tells the tests whose timings mean nothing here to skip.
VARTAP_UNDER_VALGRIND=1 exec valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite "$@"
