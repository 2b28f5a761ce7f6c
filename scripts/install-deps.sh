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
    # reader is fuzzed with clang's libFuzzer. The upload-only accounts of deploy/
    # are tested on ProFTPD (with mod_digest and mod_tls) and on vsftpd, whose PAM
    # service checks a password file and locks out an address after failed logins
    # (in pam_python); the rule set for their passive ports in a network namespace of the
    # test's own. The server's Debian package is judged by lintian. A network drive that stops
    # answering is a FUSE file system (python3-fusepy).
    packages+=(g++-mingw-w64-x86-64-posix wine64 clang libclang-rt-14-dev
        proftpd-core proftpd-mod-crypto libpam-pwdfile libpam-python libwrap0 libcap2
        nftables iproute2 lintian python3-fusepy)
fi
if [ "${QM_WINDOWS_DEPS:-0}" = 1 ] || [ "${QM_TEST_DEPS:-0}" = 1 ]; then
    # The Windows program: cross-built from Debian's sources of its libraries, packed into a
    # portable ZIP and an NSIS installer, tested under Wine.
    packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
        dpkg-dev ninja-build perl nsis wine64 fonts-wine xvfb xauth locales)
    # Signing what the maker hands out (Authenticode); the tests read the files' resources
    # (python3-pefile) and the icon a window hands to X11 (xwininfo, xprop). The icon's drawing
    # is rendered by scripts/make-icon.sh (librsvg2-bin, icoutils), only when it changes.
    packages+=(osslsigncode python3-pefile x11-utils librsvg2-bin icoutils)
fi
if [ "${QM_BENCH_DEPS:-0}" = 1 ]; then
    # Peers and tools of the benchmarks (bench/), run by hand.
    packages+=(pigz p7zip-full time libwrap0 libcap2)
fi

# vsftpd and ProFTPD exclude each other as Debian packages; vsftpd's program is
# unpacked here instead (tests/peers/UploadServers.cpp and bench/ look for it).
vsftpd_dir=/usr/local/lib/quelmark-test/vsftpd
want_vsftpd=0
if [ "${QM_TEST_DEPS:-0}" = 1 ] || [ "${QM_BENCH_DEPS:-0}" = 1 ]; then
    want_vsftpd=1
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
need_vsftpd=0
if [ "$want_vsftpd" = 1 ] && [ ! -x "$vsftpd_dir/usr/sbin/vsftpd" ]; then
    need_vsftpd=1
fi
# Wine under the German locale needs it on the host too: it takes the file names' encoding
# from it (without it, a name such as "Übersicht.txt" cannot be made).
need_locale=0
if { [ "${QM_WINDOWS_DEPS:-0}" = 1 ] || [ "${QM_TEST_DEPS:-0}" = 1 ]; } &&
    ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    need_locale=1
fi
if [ ${#missing[@]} -eq 0 ] && [ "$need_vsftpd" = 0 ] && [ "$need_locale" = 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    names=("${missing[@]}")
    if [ "$need_vsftpd" = 1 ]; then
        names+=(vsftpd)
    fi
    echo "Fehlende Pakete: ${names[*]}" >&2
    echo "Bitte als root ausführen (QM_TEST_DEPS=1 bash scripts/install-deps.sh)." >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ "$need_vsftpd" = 1 ]; then
    download=$(mktemp -d)
    (cd "$download" && apt-get download -q vsftpd)
    mkdir -p "$vsftpd_dir"
    dpkg-deb -x "$download"/vsftpd_*.deb "$vsftpd_dir"
    rm -rf "$download"
fi
if [ "$need_locale" = 1 ]; then
    sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >>/etc/locale.gen
    locale-gen >/dev/null
fi
# The unprivileged account vsftpd's package would make (ProFTPD's makes it too).
if [ "$want_vsftpd" = 1 ] && ! id ftp >/dev/null 2>&1; then
    adduser --system --group --home /srv/ftp ftp >/dev/null
fi
