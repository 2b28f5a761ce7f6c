#!/usr/bin/env bash
# Installs what building, running and testing need (Debian 12, as root).
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libx11-dev
    libcurl4-openssl-dev zlib1g-dev libdeflate-dev libssl-dev openssl curl
    fonts-liberation2 fonts-dejavu-core
    xvfb xauth
    python3 python3-pyftpdlib python3-openssl python3-aiosmtpd python3-dbf
    zip unzip
)
if [ "${QM_TEST_DEPS:-0}" = 1 ]; then
    # The Windows sources are compiled with MinGW and run under Wine; the dBASE
    # reader is fuzzed with clang's libFuzzer.
    packages+=(g++-mingw-w64-x86-64-posix wine64 clang libclang-rt-14-dev)
fi
if [ "${QM_WINDOWS_DEPS:-0}" = 1 ] || [ "${QM_TEST_DEPS:-0}" = 1 ]; then
    # The Windows program: cross-built from Debian's sources of its libraries, packed into a
    # portable ZIP and an NSIS installer, tested under Wine.
    packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
        dpkg-dev ninja-build perl nsis wine64 xvfb xauth)
fi
if [ "${QM_BENCH_DEPS:-0}" = 1 ]; then
    # Peers and tools of the benchmarks (bench/), run by hand.
    packages+=(pigz p7zip-full time vsftpd)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "Fehlende Pakete: ${missing[*]}" >&2
    echo "Bitte als root ausführen (oder: sudo apt-get install ${missing[*]})." >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
