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
set -euo pipefail
# A failed step inside $(...) must stop the script too: else a broken build would be
# installed and marked as done.
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")/.." && pwd)
cache=${QM_WINDOWS_CACHE:-/var/cache/quelmark-windows}
jobs=${QM_JOBS:-$(nproc)}
# Raised whenever a recipe below changes, so that an old build is not taken for a new one.
recipe=1

log() { echo "build-windows-deps: $*" >&2; }
# The folders go to the caller (fd 3); everything the tools print goes to standard error.
exec 3>&1 1>&2

target=x86_64-w64-mingw32
mingw=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix 2>/dev/null || true)

if [ "${1:-}" = --cached ]; then
    status=0
    for name in qt6-base openssl curl libdeflate; do
        found=$(ls -d "$cache/$name"-*-mingw$mingw-r$recipe/.done 2>/dev/null | sort -V | tail -n 1 || true)
        if [ -z "$found" ]; then
            log "not in the cache $cache: $name"
            status=3
        else
            dirname "$found" >&3
        fi
    done
    exit $status
fi

QM_WINDOWS_DEPS=1 bash "$here/scripts/install-deps.sh" >&2

toolchain=$here/cmake/mingw-w64-x86_64.cmake
mingw=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)
mkdir -p "$cache/src"

# Source packages come from the same archive as the binary ones: a deb-src entry beside each deb one.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/quelmark-deb-src.sources
    if [ -f "$list" ] || apt-cache showsrc qt6-base 2>/dev/null | grep -q '^Package:'; then
        return
    fi
    log "adding deb-src entries ($list)"
    local found=0
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        if grep -q '^Types:.*\bdeb\b' "$f"; then
            sed 's/^Types:.*/Types: deb-src/' "$f" >>"$list"
            echo >>"$list"
            found=1
        fi
    done
    if [ -f /etc/apt/sources.list ]; then
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
            >/etc/apt/sources.list.d/quelmark-deb-src.list || true
        [ -s /etc/apt/sources.list.d/quelmark-deb-src.list ] && found=1
    fi
    if [ $found = 0 ]; then
        log "no Debian archive found in /etc/apt to take sources from"
        exit 1
    fi
    apt-get update -q >&2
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
        if (cd "$dl" && apt-get source -q --download-only "$pkg=$v" >&2 2>/dev/null); then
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

# The folder a package is installed into; its name holds everything the build depends on.
prefix_of() { echo "$cache/$1-$2-mingw$mingw-r$recipe"; }

# cached_build <source package> <title> <build function> [key suffix]: fetches the source and,
# unless the cache already holds that version, runs <build function> <source> <work folder>
# <install folder>; prints the install folder. The suffix names what else the build depends on.
cached_build() {
    local pkg=$1 title=$2 recipe_fn=$3 suffix=${4:-} src ver out work
    src=$(fetch "$pkg")
    ver=$(version_of "$src" "$pkg")
    out=$(prefix_of "$pkg" "$ver$suffix")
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
    curl_ssl=$1
    cached_build curl libcurl recipe_curl "+$(basename "$curl_ssl" | sed 's/-mingw.*//')"
}

ensure_deb_src
start=$(date +%s)
wanted=${*:-qt openssl curl libdeflate}
for part in $wanted; do
    case $part in
    qt) build_qt >&3 ;;
    openssl) build_openssl >&3 ;;
    curl) build_curl "$(build_openssl)" >&3 ;;
    libdeflate) build_libdeflate >&3 ;;
    *)
        log "unknown part: $part"
        exit 2
        ;;
    esac
done
log "ready after $(($(date +%s) - start)) s"
