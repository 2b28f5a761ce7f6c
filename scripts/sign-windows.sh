#!/usr/bin/env bash
# Signs one Windows program in place with Authenticode (SHA-256), with the maker's certificate:
#   QM_SIGN_PFX=maker.p12 QM_SIGN_PASSWORD_FILE=password.txt \
#   [QM_SIGN_TIMESTAMP_URL=http://timestamp.example] scripts/sign-windows.sh FILE
# QM_SIGN_PFX is a PKCS#12 file with the code-signing certificate, its key and the chain;
# QM_SIGN_PASSWORD_FILE holds its password (one line). With QM_SIGN_TIMESTAMP_URL a time-stamping
# service (RFC 3161) confirms when the file was signed, and the signature stays valid after the
# certificate has expired. scripts/build-windows.sh calls it for the program, the uninstaller and
# the setup file.
set -euo pipefail
file=$1
: "${QM_SIGN_PFX:?}" "${QM_SIGN_PASSWORD_FILE:?}"
# The password is read from its file by osslsigncode itself: on its command line every user of
# the machine could read it (ps).
# The description goes into the signature as ASCII: the program's name without umlauts.
args=(sign -pkcs12 "$QM_SIGN_PFX" -readpass "$QM_SIGN_PASSWORD_FILE" -h sha256 -n QuelmarkUpload)
if [ -n "${QM_SIGN_TIMESTAMP_URL:-}" ]; then
    args+=(-ts "$QM_SIGN_TIMESTAMP_URL")
fi
# osslsigncode writes a new file beside the old one; it replaces the old only when complete.
rm -f "$file.signed"
if ! osslsigncode "${args[@]}" -in "$file" -out "$file.signed" >"$file.sign-log" 2>&1; then
    cat "$file.sign-log" >&2
    rm -f "$file.signed" "$file.sign-log"
    echo "sign-windows: signing $file failed" >&2
    exit 1
fi
rm -f "$file.sign-log"
mv "$file.signed" "$file"
echo "sign-windows: signed $(basename "$file")"
