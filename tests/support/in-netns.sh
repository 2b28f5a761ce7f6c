#!/bin/sh
# in-netns.sh COMMAND [ARG...]: runs COMMAND in a network namespace of its own, with only its
# loopback (up), and removes the namespace afterwards; QM_TEST_NETNS names it for COMMAND.
# Firewall rules a test loads there touch nothing of the machine's. Without root or ip(8)
# COMMAND runs as it is, without QM_TEST_NETNS (and a test that needs the namespace skips).
set -eu
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null 2>&1; then
    exec "$@"
fi
name=qm-test-$$-$(date +%s)
if ! ip netns add "$name" 2>/dev/null; then
    echo "in-netns: no network namespace could be made; running without one" >&2
    exec "$@"
fi
trap 'ip netns del "$name"' EXIT
trap 'exit 1' INT TERM
ip -n "$name" link set lo up
status=0
QM_TEST_NETNS=$name ip netns exec "$name" "$@" || status=$?
exit "$status"
