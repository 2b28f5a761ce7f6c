#!/usr/bin/env bash
# Runs one Windows program under Wine in a fresh prefix of its own, with the German locale (so
# that the ANSI code page is 1252 and the user's locale de-DE), and returns its exit code.
#   scripts/wine-run.sh PROGRAM.exe [arguments...]
# CTest uses it as the emulator of the Windows build. The prefix is a copy of a template made once
# by wineboot (QM_WINE_TEMPLATE, default in TMPDIR), so each run starts clean in about a second.
# QM_WINE_PREFIX=DIR runs in DIR instead, made from the template when it is new and left as it
# is afterwards, Wine's processes in it included (for several programs that meet in one prefix).
set -euo pipefail
wine=${QM_WINE:-/usr/lib/wine/wine64}
wineserver=${QM_WINESERVER:-$(dirname "$wine")/wineserver}
# The name holds a digest of this script and of Wine's version, so that a changed recipe
# (or Wine) makes a new template by itself.
key=$({ cat "$0"; dpkg-query -W -f='${Version}' wine64 2>/dev/null || true; } | sha256sum | cut -c1-12)
template=${QM_WINE_TEMPLATE:-${TMPDIR:-/tmp}/qm-wine-template-$(id -u)-$key}

export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64
# Wine takes the locale from its name; the host need not have it installed (so it is handed
# over through env, which does not try to load it as the shell would).
german=(env LC_ALL=de_DE.UTF-8)

if [ ! -f "$template/.ready" ]; then
    (
        flock 9
        if [ ! -f "$template/.ready" ]; then
            rm -rf "$template"
            mkdir -p "$template"
            WINEPREFIX=$template "${german[@]}" timeout -k 10 300 "$wine" wineboot -i >/dev/null 2>&1 </dev/null
            WINEPREFIX=$template "$wineserver" -w
            # Windows keeps Tahoma, the forms' font, in its Fonts folder. Debian's Wine does not
            # load its own copy (fonts-wine) from its data folder, so without this Qt would draw
            # the forms in whatever serif face the host offers.
            cp /usr/share/wine/fonts/tahoma.ttf /usr/share/wine/fonts/tahomabd.ttf \
                "$template/drive_c/windows/Fonts/" 2>/dev/null || true
            # ClearType, Windows' default since Vista; Wine's grey smoothing drops strokes of
            # that Tahoma at 16 pixels (the assistant's choices).
            WINEPREFIX=$template "${german[@]}" timeout -k 10 120 "$wine" reg add \
                'HKCU\Control Panel\Desktop' /v FontSmoothingType /t REG_DWORD /d 2 /f \
                >/dev/null 2>&1 </dev/null
            WINEPREFIX=$template "$wineserver" -w
            touch "$template/.ready"
        fi
    ) 9>"$template.lock"
fi

if [ -n "${QM_WINE_PREFIX:-}" ]; then
    prefix=$QM_WINE_PREFIX
    if [ ! -f "$prefix/system.reg" ]; then
        mkdir -p "$prefix"
        cp -a "$template/." "$prefix/"
        rm -f "$prefix/.ready"
    fi
else
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/qm-wine.XXXXXX")
    cleanup() {
        # The prefix's own wineserver must be gone before its folder is removed.
        WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1 || true
        rm -rf "$prefix"
    }
    trap cleanup EXIT
    cp -a "$template/." "$prefix/"
    rm -f "$prefix/.ready"
fi
export WINEPREFIX=$prefix
# Tests may fill drive C: of this prefix (C:\ORVAN2000); nowhere else is that allowed.
export QM_TEST_SCRATCH_DRIVE_C=1
status=0
[ -n "${QM_WINE_SHOW_LOG:-}" ] && rm -f "$QM_WINE_SHOW_LOG"
"${german[@]}" timeout -k 10 "${QM_WINE_TIMEOUT:-900}" "$wine" "$@" </dev/null || status=$?
# A log the program wrote to a file, because its console output would not have reached us.
if [ -n "${QM_WINE_SHOW_LOG:-}" ] && [ -f "$QM_WINE_SHOW_LOG" ]; then
    cat "$QM_WINE_SHOW_LOG"
fi
exit "$status"
