#!/usr/bin/env bash
# Installs the dependencies, builds with warnings as errors and runs every test;
# then again with AddressSanitizer and UndefinedBehaviorSanitizer; then the
# Windows sources under Wine and a short fuzz run of the dBASE reader.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
QM_TEST_DEPS=1 bash scripts/install-deps.sh

# The archive test over 4 GiB needs room for a sparse source and the archive.
exclude=()
free_kb=$(df -Pk "${TMPDIR:-/tmp}" | awk 'NR==2 {print $4}')
if [ "${free_kb:-0}" -lt $((12 * 1024 * 1024)) ]; then
    echo "Weniger als 12 GiB frei: der Archivtest über 4 GiB wird übersprungen."
    exclude=(-LE large)
fi

echo "== Build (warnings as errors) and tests"
bash scripts/build.sh build-ci -DQM_WERROR=ON
ctest --test-dir build-ci --output-on-failure -j2 "${exclude[@]}"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Without the archive over 4 GiB and the capped upload of minutes (label long), whose code the
# shorter tests run here too.
QM_BUILD_TYPE=Debug bash scripts/build.sh build-asan -DQM_WERROR=ON -DQM_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j2 -LE 'large|long'

for extra in scripts/test-windows.sh scripts/fuzz-dbf.sh; do
    if [ -f "$extra" ]; then
        echo "== $extra"
        bash "$extra"
    fi
done
