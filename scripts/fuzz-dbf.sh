#!/bin/sh
# Fuzzes the dBASE reader for a while: configures a clang build with the libFuzzer
# targets, builds fuzz_dbf and runs it on a copy of the checked-in corpus (with the
# table fixtures as extra seeds), so the corpus in the tree is never changed.
#
#   scripts/fuzz-dbf.sh [seconds]        default 30
#
# BUILD_DIR chooses the build folder (default build-fuzz in the source tree).
# Exits non-zero when the fuzzer finds a crash; the crashing input is left in the
# work folder it names. New corpus entries worth keeping are merged into the tree
# by hand:  fuzz_dbf -merge=1 tests/fixtures/dbf/corpus <work folder>/corpus
set -eu

seconds=${1:-30}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-fuzz}

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_FUZZ=ON -DQM_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target fuzz_dbf -j2

work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-dbf.XXXXXX")
mkdir "$work/corpus" "$work/seeds"
cp "$root"/tests/fixtures/dbf/corpus/* "$work/corpus/" 2>/dev/null || true
cp "$root"/tests/fixtures/dbf/*.dbf "$work/seeds/"
echo "fuzz_dbf: ${seconds}s, work folder $work"
cd "$work"
"$build/tests/productdata/fuzz_dbf" -max_total_time="$seconds" -max_len=2048 -timeout=10 \
    -rss_limit_mb=1024 -print_final_stats=1 "$work/corpus" "$work/seeds"
rm -rf "$work"
