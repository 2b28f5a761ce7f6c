#!/bin/sh
# The Windows program, tested under Wine:
# 1. the Windows platform sources, compiled with MinGW into a small test program, run in a fresh
#    Wine prefix and a virtual X display;
# 2. the whole program and its libraries built for Windows (scripts/build-windows.sh), and the
#    test programs that need no Linux-only peer run as Windows programs (CTest, each in a fresh
#    prefix through scripts/wine-run.sh);
# 3. what Windows shows of the built files: icon, version information, manifest
#    (tests/windows/check_resources.py);
# 4. the real program installed by its setup file and run end to end, upgraded and uninstalled
#    (tests/windows/e2e_wine.py);
# 5. the build signed with a throw-away certificate, the signatures verified
#    (tests/windows/signing_test.py).
#   scripts/test-windows.sh [build-folder]     (default: build-windows/ in the source tree)
# Needs: g++-mingw-w64-x86-64-posix, wine64, xvfb (xvfb-run), xauth; scripts/build-windows.sh
# installs the rest.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-windows"}
mkdir -p "$build"
build=$(cd "$build" && pwd)

cxx=${QM_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
wine=${QM_WINE:-/usr/lib/wine/wine64}
wineserver=${QM_WINESERVER:-$(dirname "$wine")/wineserver}
for tool in "$cxx" "$wine" "$wineserver" xvfb-run; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "test-windows: $tool not found" >&2
        exit 2
    fi
done

exe="$build/platform_wine_test.exe"
echo "test-windows: compiling $exe"
"$cxx" -std=c++20 -O1 -Wall -Wextra -Werror -municode \
    -I"$root/src" \
    "$root/tests/platform/wine/platform_wine_test.cpp" \
    "$root"/src/platform/*.cpp \
    "$root"/src/platform/windows/*.cpp \
    -static -static-libgcc -static-libstdc++ \
    -lole32 -luser32 -lws2_32 \
    -o "$exe"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/qm-wineprefix.XXXXXX")
cleanup() {
    # The prefix's own wineserver must be gone before its folder is removed.
    WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
}
trap cleanup EXIT INT TERM

export WINEPREFIX="$prefix"
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs in the fresh prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY

echo "test-windows: running under Wine (fresh prefix $prefix)"
status=0
# Inside the virtual display: set up the prefix, then three runs — as the prefix comes; with the
# prefix set to Windows 10, where only the true version (not the compatibility answer given to
# programs without a manifest) says 10.0; and with the shell's taskbar object disabled, so that the
# failed TaskbarInit is exercised. Then stop this prefix's Wine processes while the display exists.
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
    wine=$1 wineserver=$2 exe=$3
    # A hung Wine must not hold a CI job: every step has a time limit.
    limit="timeout -k 10 300"
    $limit "$wine" wineboot -i >/dev/null 2>&1 </dev/null
    rc=0
    echo "--- run 1: default prefix"
    $limit "$wine" "$exe" </dev/null || rc=1
    $limit "$wine" winecfg -v win10 >/dev/null 2>&1 </dev/null
    $limit "$wineserver" -w
    echo "--- run 2: prefix set to Windows 10"
    $limit "$wine" "$exe" --expect-os="Windows 10" </dev/null || rc=1
    echo "--- run 3: taskbar object disabled"
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;explorerframe=" $limit "$wine" "$exe" --no-taskbar </dev/null || rc=1
    "$wineserver" -k >/dev/null 2>&1
    exit $rc' sh "$wine" "$wineserver" "$exe" || status=$?
echo "test-windows: platform test exit status $status"
[ "$status" = 0 ] || exit "$status"

# The libraries are built once per machine into a cache (about 47 minutes on two cores, the
# longest part of a first run) and reused afterwards. QM_WINDOWS_BUILD_DEPS=0 uses only what the
# cache holds and skips the Windows program's tests, saying so, when it holds nothing.
if bash "$root/scripts/build-windows-deps.sh" --cached >/dev/null 2>&1; then
    cached=1
elif [ "${QM_WINDOWS_BUILD_DEPS:-1}" = 0 ]; then
    echo "test-windows: SKIPPED the Windows program's tests: its libraries are not in the cache."
    echo "test-windows: build them once with: bash scripts/build-windows-deps.sh (or scripts/build-windows.sh)"
    exit 0
else
    echo "test-windows: the Windows libraries are not in the cache: building them (once per machine)"
    cached=0
fi
echo "test-windows: building the Windows program"
QM_WINDOWS_CACHED=$cached bash "$root/scripts/build-windows.sh" "$build"
echo "test-windows: the test programs as Windows programs under Wine"
ctest --test-dir "$build" --output-on-failure -j2
echo "test-windows: icon, version information and manifest of the built files"
/usr/bin/python3 "$root/tests/windows/check_resources.py" --dist "$root/dist"
echo "test-windows: the installed program end to end under Wine"
xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 "$root/tests/windows/e2e_wine.py" \
    --dist "$root/dist" --bin "$build/bin"
echo "test-windows: the build signed with a throw-away certificate"
xvfb-run -a /usr/bin/python3 "$root/tests/windows/signing_test.py" --build "$build" --dist "$root/dist"
