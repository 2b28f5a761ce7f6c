#!/usr/bin/env bash
# Builds the Windows libraries the program needs (Qt, OpenSSL, libcurl, libdeflate) with MinGW-w64
# from Debian's own source packages, into a cache folder keyed by the package versions, so that
# later runs reuse them. zlib comes built from libz-mingw-w64-dev.
#   scripts/build-windows-deps.sh        prints the folders to put on CMAKE_PREFIX_PATH, one a line
#   scripts/build-windows-deps.sh qt openssl curl libdeflate   only those (in that order)
#   scripts/build-windows-deps.sh --cached   only what the cache holds (newest version of each),
#                                            nothing built or fetched; exit status 3 when a
#                                            library is missing
# QM_WINDOWS_CACHE: the cache folder (default /var/cache/quelmark-windows). Needs root for apt.
# A cache folder's name holds the package version, the MinGW version and a digest of the recipe
# that built it (its shell text and the toolchain file), so a changed recipe builds anew by
# itself. Builds on one machine take turns through a lock in the cache folder.
set -euo pipefail
# A failed step inside $(...) must stop the script too: else a broken build would be
# installed and marked as done.
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${QM_WINDOWS_CACHE:-/var/cache/quelmark-windows}
jobs=${QM_JOBS:-$(nproc)}
toolchain=$here/cmake/mingw-w64-x86_64.cmake

log() { echo "build-windows-deps: $*" >&2; }
# The folders go to the caller (fd 3); everything the tools print goes to standard error.
exec 3>&1 1>&2

target=x86_64-w64-mingw32
cached_only=0
if [ "${1:-}" = --cached ]; then
    cached_only=1
    shift
fi

if [ $cached_only = 0 ]; then
    QM_WINDOWS_DEPS=1 bash "$here/scripts/install-deps.sh" >&2
fi
mingw=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || true)
if [ -z "$mingw" ]; then
    log "g++-mingw-w64-x86-64-posix is not installed"
    exit 3
fi

# Source packages come from the same archive as the binary ones: a deb-src entry beside each deb one.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/quelmark-deb-src.sources
    local list_old=/etc/apt/sources.list.d/quelmark-deb-src.list
    # Whether the entries were written by an earlier run or not: while apt knows no source
    # package, its lists are fetched again (a failed update earlier must not stick).
    if apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Package:'; then
        return
    fi
    if [ ! -f "$list" ] && [ ! -f "$list_old" ]; then
        log "adding deb-src entries ($list)"
        local found=0 f
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            if grep -q '^Types:.*\bdeb\b' "$f"; then
                sed 's/^Types:.*/Types: deb-src/' "$f" >>"$list.new"
                echo >>"$list.new"
                found=1
            fi
        done
        if [ -f "$list.new" ]; then
            mv "$list.new" "$list"
        fi
        if [ -f /etc/apt/sources.list ]; then
            grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$list_old.new" || true
            if [ -s "$list_old.new" ]; then
                mv "$list_old.new" "$list_old"
                found=1
            else
                rm -f "$list_old.new"
            fi
        fi
        if [ $found = 0 ]; then
            log "no Debian archive found in /etc/apt to take sources from"
            exit 1
        fi
    fi
    log "fetching the archive's source lists (apt-get update)"
    apt-get update -q >&2
    if ! apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Package:'; then
        log "the archive serves no source packages (see apt-get update above)"
        exit 1
    fi
}

# fetch <source package>: unpacks the newest version the archive serves (falling back to older
# ones whose files are still there) into $cache/src/<package>-<version>; prints that folder.
fetch() {
    local pkg=$1 dir v
    for v in $(apt-cache showsrc "$pkg" | awk '/^Version:/ {print $2}' | sort -V -r -u); do
        dir=$cache/src/$pkg-$v
        if [ -f "$dir/.unpacked" ]; then
            echo "$dir"
            return
        fi
        local dl=$cache/src/download
        mkdir -p "$dl"
        if (cd "$dl" && apt-get source -q --download-only "$pkg=$v" >&2); then
            rm -rf "$dir"
            dpkg-source -x "$dl/${pkg}_${v#*:}.dsc" "$dir" >&2
            touch "$dir/.unpacked"
            echo "$dir"
            return
        fi
        log "$pkg $v could not be fetched, trying an older version"
    done
    log "no source of $pkg could be fetched"
    exit 1
}

version_of() { basename "$1" | sed "s/^$2-//"; }

# The digest of a recipe: its own shell text and the toolchain file it builds with.
recipe_key() { { declare -f "$1"; cat "$toolchain"; } | sha256sum | cut -c1-12; }

# cached_build <source package> <title> <build function> [key suffix]: fetches the source and,
# unless the cache already holds that version built by this recipe, runs <build function>
# <source> <work folder> <install folder>; prints the install folder. The suffix names what else
# the build depends on. With --cached: the newest version the cache holds of this recipe, or
# status 3.
cached_build() {
    local pkg=$1 title=$2 recipe_fn=$3 suffix=${4:-} key src ver out work
    key=$(recipe_key "$recipe_fn")
    if [ $cached_only = 1 ]; then
        out=$(ls -d "$cache/$pkg"-*"$suffix-mingw$mingw-$key"/.done 2>/dev/null |
            sort -V | tail -n 1 || true)
        if [ -z "$out" ]; then
            log "not in the cache $cache: $pkg (recipe $key)"
            return 3
        fi
        dirname "$out"
        return
    fi
    src=$(fetch "$pkg")
    ver=$(version_of "$src" "$pkg")
    out=$cache/$pkg-$ver$suffix-mingw$mingw-$key
    if [ ! -f "$out/.done" ]; then
        log "$title $ver"
        work=$cache/build/$pkg-$ver
        rm -rf "$out" "$work"
        mkdir -p "$work"
        "$recipe_fn" "$src" "$work" "$out"
        rm -rf "$work"
        touch "$out/.done"
    fi
    echo "$out"
}

recipe_libdeflate() {
    local src=$1 out=$3
    make -C "$src" -j"$jobs" CC=$target-gcc-posix AR=$target-ar \
        TARGET_MACHINE=$target libdeflate.dll libdeflatestatic.lib >&2
    mkdir -p "$out/bin" "$out/lib" "$out/include"
    cp "$src/libdeflate.dll" "$out/bin/"
    cp "$src/libdeflate.lib" "$out/lib/libdeflate.dll.a"
    cp "$src/libdeflate.h" "$out/include/"
}

recipe_openssl() {
    local src=$1 work=$2 out=$3
    # Only the libraries: libcurl needs libssl, the program's MD5 libcrypto.
    (cd "$work" && "$src/Configure" mingw64 shared no-tests no-ui-console \
        --cross-compile-prefix=$target- --prefix="$out" --libdir=lib >&2 &&
        make -j"$jobs" build_libs >&2 && make install_dev >&2)
}

# The OpenSSL folder libcurl is built against.
curl_ssl=
recipe_curl() {
    local src=$1 work=$2 out=$3 ssl=$curl_ssl
    # FTP and SMTP over OpenSSL; nothing else the program does not speak.
    cmake -G Ninja -S "$src" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_PREFIX_PATH="$ssl" \
        -DQM_WINDOWS_DEPS="$ssl" \
        -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
        -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$ssl" -DCURL_USE_SCHANNEL=OFF \
        -DCURL_WINDOWS_SSPI=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF \
        -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
        -DCURL_DISABLE_LDAP=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none >&2
    cmake --build "$work" -j"$jobs" >&2
    cmake --install "$work" >&2
}

recipe_qt() {
    local src=$1 work=$2 out=$3
    # The host tools (moc, rcc, uic) are Debian's own of the same version.
    # tabletevent: Debian's source leaves out the Wintab header the plugin would need.
    # OpenGL stays on: the Windows platform plugin of 6.4 does not build without it.
    # directwrite3: its font database is built only together with Direct2D, which the
    # program does not use; without it the plugin takes the GDI font database (its default).
    cmake -G Ninja -S "$src" -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DCMAKE_INSTALL_PREFIX="$out" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_printsupport=OFF -DFEATURE_dbus=OFF \
        -DFEATURE_concurrent=OFF -DFEATURE_vulkan=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=ON \
        -DFEATURE_tabletevent=OFF -DFEATURE_zstd=OFF -DFEATURE_androiddeployqt=OFF \
        -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF -DFEATURE_jpeg=OFF -DFEATURE_freetype=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_png=OFF -DFEATURE_system_doubleconversion=OFF >&2
    cmake --build "$work" -j"$jobs" >&2
    cmake --install "$work" >&2
}

build_qt() { cached_build qt6-base "Qt (about 1000 steps; the longest part)" recipe_qt; }
build_openssl() { cached_build openssl OpenSSL recipe_openssl; }
build_libdeflate() { cached_build libdeflate libdeflate recipe_libdeflate; }
build_curl() {
    local ssl
    # Its own statement: a failed OpenSSL build inside an argument would not stop the script.
    ssl=$(build_openssl) || return 3
    curl_ssl=$ssl
    cached_build curl libcurl recipe_curl "+$(basename "$ssl" | sed 's/-mingw.*//')"
}

wanted=${*:-qt openssl curl libdeflate}
for part in $wanted; do
    case $part in
    qt | openssl | curl | libdeflate) ;;
    *)
        log "unknown part: $part"
        exit 2
        ;;
    esac
done
if [ $cached_only = 1 ]; then
    status=0
    for part in $wanted; do
        "build_$part" >&3 || status=3
    done
    exit $status
fi

mkdir -p "$cache/src"
# One build at a time per cache: a second one waits, then finds the libraries done.
exec 9>"$cache/.lock"
if ! flock -n 9; then
    log "another build holds $cache/.lock; waiting for it"
    flock 9
fi
ensure_deb_src
start=$(date +%s)
for part in $wanted; do
    "build_$part" >&3
done
log "ready after $(($(date +%s) - start)) s"
