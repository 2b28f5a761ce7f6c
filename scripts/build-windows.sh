#!/usr/bin/env bash
# Builds the Windows program with MinGW-w64 on Debian, and what the maker hands out:
#   dist/QuelmarkUpload/                     the portable folder (program, DLLs, Qt plugins,
#                                            German Qt translations)
#   dist/QuelmarkUpload-<version>-win64.zip  that folder as a ZIP
#   dist/QuelmarkUpload-Setup.exe            the installer (NSIS, for the current user)
#   scripts/build-windows.sh [build-folder]  (default: build-windows/ in the source tree)
# QM_WINDOWS_CACHED=1: take the libraries from the cache only (see build-windows-deps.sh --cached).
# QM_DIST=DIR: put what the maker hands out into DIR instead of dist/.
# QM_SIGN_PFX=FILE.p12 and QM_SIGN_PASSWORD_FILE=FILE: sign the program, the uninstaller and the
# setup file with that certificate (scripts/sign-windows.sh; QM_SIGN_TIMESTAMP_URL adds a time
# stamp). Without them everything is built unsigned, and the script says so.
# The libraries come from scripts/build-windows-deps.sh (built once, then cached). The test
# programs that run under Wine are built too; `ctest --test-dir <build-folder>` runs them there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: makensis reads its files from the folder of the installer script.
build=$(mkdir -p "${1:-$root/build-windows}" && cd "${1:-$root/build-windows}" && pwd)
dist=$(mkdir -p "${QM_DIST:-$root/dist}" && cd "${QM_DIST:-$root/dist}" && pwd)
target=x86_64-w64-mingw32

# Checked before the long build, not found wanting after it.
signing=0
if [ -n "${QM_SIGN_PFX:-}" ] || [ -n "${QM_SIGN_PASSWORD_FILE:-}" ]; then
    for f in "${QM_SIGN_PFX:-}" "${QM_SIGN_PASSWORD_FILE:-}"; do
        if [ ! -r "$f" ]; then
            echo "build-windows: signing needs QM_SIGN_PFX and QM_SIGN_PASSWORD_FILE, both readable files" >&2
            exit 2
        fi
    done
    command -v osslsigncode >/dev/null || { echo "build-windows: osslsigncode not found" >&2; exit 2; }
    signing=1
    echo "build-windows: signing with $QM_SIGN_PFX${QM_SIGN_TIMESTAMP_URL:+, time stamp from $QM_SIGN_TIMESTAMP_URL}"
fi

deps_args=()
[ "${QM_WINDOWS_CACHED:-0}" = 1 ] && deps_args=(--cached)
deps_list=$(bash "$root/scripts/build-windows-deps.sh" "${deps_args[@]}")
mapfile -t deps <<<"$deps_list"
qt=${deps[0]}
prefixes=$(IFS=';'; echo "${deps[*]}")

echo "build-windows: configuring $build"
cmake -G Ninja -S "$root" -B "$build" \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DQM_WINDOWS_DEPS="$prefixes" -DCMAKE_PREFIX_PATH="$prefixes" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_BUILD_TYPE=Release -DQM_WERROR=ON \
    -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build/bin" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/wine-run.sh" >/dev/null
echo "build-windows: building"
cmake --build "$build" -j"${QM_JOBS:-$(nproc)}"

# Every DLL a program may load, by file name: the libraries, zlib and the MinGW runtime.
declare -A available=()
gcc_dir=$(dirname "$($target-g++-posix -print-libgcc-file-name)")
for dir in "${deps[@]/%//bin}" /usr/$target/lib "$gcc_dir"; do
    for dll in "$dir"/*.dll; do
        [ -f "$dll" ] && available[$(basename "${dll,,}")]=$dll
    done
done

# deploy FILE FOLDER: copies the DLLs that FILE imports, and theirs, into FOLDER.
deploy() {
    local name
    for name in $($target-objdump -p "$1" | awk '/DLL Name:/ {print tolower($3)}'); do
        local src=${available[$name]:-}
        # Not ours to ship: a DLL of Windows itself.
        [ -n "$src" ] || continue
        if [ ! -f "$2/$(basename "$src")" ]; then
            cp "$src" "$2/"
            deploy "$src" "$2"
        fi
    done
}

# The plugins the program needs: the platform, the native style and the icon format. (The test
# programs that run under Wine need no window and no platform plugin.)
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qico.dll)

# The test programs and the program run from bin/: put the DLLs and plugins beside them.
for p in "${plugins[@]}"; do
    mkdir -p "$build/bin/$(dirname "$p")"
    cp "$qt/plugins/$p" "$build/bin/$p"
done
for exe in "$build"/bin/*.exe "$build"/bin/*/*.dll; do
    deploy "$exe" "$build/bin"
done

echo "build-windows: portable folder $dist/QuelmarkUpload"
version=$(sed -n 's/^project(QuelmarkUpload VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
portable=$dist/QuelmarkUpload
rm -rf "$portable"
mkdir -p "$portable/translations"
cp "$build/bin/QuelmarkUpload.exe" "$portable/"
for p in "${plugins[@]}"; do
    mkdir -p "$portable/$(dirname "$p")"
    cp "$build/bin/$p" "$portable/$p"
done
for f in "$portable"/QuelmarkUpload.exe "$portable"/*/*.dll; do
    deploy "$f" "$portable"
done
cp /usr/share/qt6/translations/qtbase_de.qm "$portable/translations/"
# Qt looks for its plugins and translations relative to the program.
printf '[Paths]\r\nPrefix = .\r\nTranslations = translations\r\n' >"$portable/qt.conf"
find "$portable" -name '*.exe' -o -name '*.dll' | xargs $target-strip --strip-unneeded
if [ "$signing" = 1 ]; then
    bash "$root/scripts/sign-windows.sh" "$portable/QuelmarkUpload.exe"
fi

zipfile=$dist/QuelmarkUpload-$version-win64.zip
rm -f "$zipfile"
(cd "$dist" && zip -q -r -9 "$zipfile" QuelmarkUpload)

# The installer's list of the portable folder: the setup file installs exactly these files and
# the uninstaller removes exactly these, and a folder only when nothing else is left in it
# (children before their parents).
files_nsh=$build/installed-files.nsh
(
    cd "$portable"
    if find . -mindepth 1 | grep -q '[^A-Za-z0-9._/+-]'; then
        echo "build-windows: a file name the installer's list cannot hold:" >&2
        find . -mindepth 1 | grep '[^A-Za-z0-9._/+-]' >&2
        exit 1
    fi
    echo '!macro QM_FOR_EACH_FILE DO'
    find . -type f | LC_ALL=C sort | sed -e 's|^\./||' -e 's|/|\\|g' -e 's|.*|    !insertmacro ${DO} "&"|'
    echo '!macroend'
    echo '!macro QM_FOR_EACH_FOLDER DO'
    find . -mindepth 1 -type d | LC_ALL=C sort -r | sed -e 's|^\./||' -e 's|/|\\|g' -e 's|.*|    !insertmacro ${DO} "&"|'
    echo '!macroend'
) >"$files_nsh"

echo "build-windows: installer $dist/QuelmarkUpload-Setup.exe"
nsis_args=(-V2 -INPUTCHARSET UTF8 -DVERSION_NSH="$build/version.nsh" -DFILES="$files_nsh"
    -DSOURCE="$portable" -DOUTFILE="$dist/QuelmarkUpload-Setup.exe")
if [ "$signing" = 1 ]; then
    nsis_args+=(-DSIGN="bash \"$root/scripts/sign-windows.sh\"")
fi
makensis "${nsis_args[@]}" "$root/packaging/windows/installer.nsi"

ls -l "$zipfile" "$dist/QuelmarkUpload-Setup.exe"
if [ "$signing" = 0 ]; then
    echo "build-windows: NOT SIGNED: the program, the uninstaller and the setup file carry no signature" \
        "(set QM_SIGN_PFX and QM_SIGN_PASSWORD_FILE to sign them)"
fi
