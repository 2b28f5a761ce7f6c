#!/bin/sh
# as-nobody.sh COMMAND [ARG...]: runs the test program COMMAND as the user nobody, for what
# root never meets (a folder it may not read). The program runs from a copy in a folder of
# its own that nobody can reach, removed afterwards. Not root, or without setpriv(1): COMMAND
# runs as it is. QM_AS_OWN_USER=1: as a user id of its own instead of nobody, one that no other
# process has (limits per user, such as the number of threads, then count this run alone).
set -eu
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null 2>&1; then
    exec "$@"
fi
program=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-nobody.XXXXXX")
trap 'rm -rf "$dir"' EXIT
trap 'exit 1' INT TERM
chmod 755 "$dir"
cp "$program" "$dir/"
user=nobody
group=nogroup
if [ "${QM_AS_OWN_USER:-0}" = 1 ]; then
    # Above the ids Debian hands out; the process id keeps parallel runs apart.
    user=$((3000000 + $$))
    group=$user
fi
mkdir "$dir/home" && chown "$user:$group" "$dir/home"
status=0
HOME="$dir/home" TMPDIR="$dir/home" setpriv --reuid="$user" --regid="$group" --clear-groups \
    "$dir/$(basename "$program")" "$@" || status=$?
exit "$status"
