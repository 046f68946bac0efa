#!/bin/sh
# Runs a command in a private network namespace with only loopback up, when running as root (CI
# does), so that servers on fixed ports neither meet nor disturb anything else on the machine.
# Elsewhere it runs the command as it is.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net sh -c 'ip link set lo up && exec "$@"' netns-run "$@"
fi
exec "$@"
