#!/bin/sh
# Runs a program under valgrind's memcheck; any error makes it exit with 99.
exec valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite "$@"
