#!/usr/bin/env bash
# Installs the dependencies, builds the program and starts it.
# Without configured servers (no QuelmarkUpload.ini found), a local FTP server with
# TLS and a local SMTP server with STARTTLS are started on 127.0.0.1 and the program is
# pointed at them; afterwards the script tells where the uploads and mails lie. When
# the user has no Wine prefix of their own (WINEPREFIX unset, no ~/.wine), the demo
# also makes a prefix of its own with a small sample installation at C:\ORVAN2000,
# so that all four ways of the assistant can be tried. An existing prefix is never
# touched.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/install-deps.sh
bash scripts/build.sh build-run -DQM_BUILD_TESTS=OFF
exe="$here/build-run/src/app/QuelmarkUpload"

configured() {
    [ -n "${QUELMARK_UPLOAD_CONFIG:-}" ] && return 0
    [ -f "$here/build-run/src/app/QuelmarkUpload.ini" ] && return 0
    [ -f "${XDG_CONFIG_HOME:-$HOME/.config}/QuelmarkUpload.ini" ] && return 0
    return 1
}

run_program() {
    if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        "$exe" "$@"
    else
        echo "Keine grafische Sitzung (DISPLAY) gefunden: das Programm läuft in einem unsichtbaren Xvfb-Bildschirm."
        xvfb-run -a -s "-screen 0 1280x1024x24" "$exe" "$@"
    fi
}

if configured; then
    run_program "$@"
    exit $?
fi

demo="$here/build-run/demo"
python=/usr/bin/python3
mkdir -p "$demo/ftp" "$demo/mail"
rm -f "$demo"/*.port
sh tests/peers/make_test_ca.sh "$demo/ca" >/dev/null
user=demo
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

pids=()
stop_servers() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap stop_servers EXIT INT TERM

# Starts a server in the background; its first output line is "PORT n".
start_server() {
    local out=$1
    shift
    "$@" >"$out" 2>"$out.err" &
    pids+=($!)
}

# Prints the port a started server announced.
port_of() {
    local out=$1
    for _ in $(seq 1 100); do
        if grep -q '^PORT ' "$out" 2>/dev/null; then
            sed -n 's/^PORT //p' "$out" | head -n 1
            return 0
        fi
        sleep 0.1
    done
    echo "Ein lokaler Server ist nicht gestartet:" >&2
    cat "$out.err" >&2
    return 1
}

# The servers take the password from the environment, not from their command
# line, which every user of the machine can read.
export QM_PEER_PASSWORD="$password"
start_server "$demo/ftp.port" "$python" tests/peers/ftp_server.py "$demo/ftp" --user "$user" \
    --tls required --cert "$demo/ca/localhost.pem" --key "$demo/ca/localhost.key" --log "$demo/ftp.log"
start_server "$demo/smtp.port" "$python" tests/peers/smtp_server.py "$demo/mail" \
    --cert "$demo/ca/localhost.pem" --key "$demo/ca/localhost.key" --user "$user"
unset QM_PEER_PASSWORD
ftp_port=$(port_of "$demo/ftp.port")
smtp_port=$(port_of "$demo/smtp.port")

ini="$demo/QuelmarkUpload.ini"
umask 077
cat >"$ini" <<EOF
; Demo settings: local stand-in servers started by scripts/run.sh
[ftp]
host=localhost
port=$ftp_port
user=$user
password=$password
tls=required
ca_file=$demo/ca/ca.pem
[smtp]
host=localhost
port=$smtp_port
user=$user
password=$password
from=upload@localhost
to=support@localhost
ca_file=$demo/ca/ca.pem
[support]
phone=0800 123456
EOF
export QUELMARK_UPLOAD_CONFIG="$ini"

product=
if [ -z "${WINEPREFIX:-}" ] && [ ! -e "${HOME:-/root}/.wine" ]; then
    # Made anew for each demo, in the demo's own folder.
    rm -rf "$demo/wine"
    "$python" scripts/make-demo-product.py "$demo/wine"
    export WINEPREFIX="$demo/wine"
    product="$demo/wine/drive_c/ORVAN2000"
fi

echo "Lokaler FTP-Server (TLS) auf localhost:$ftp_port, lokaler SMTP-Server (STARTTLS) auf localhost:$smtp_port."
if [ -n "$product" ]; then
    echo "Beispiel-Installation C:\\ORVAN2000 (Kundennummer 10042): $product"
fi
status=0
run_program "$@" || status=$?
echo
echo "Hochgeladene Dateien: $demo/ftp"
echo "Empfangene E-Mails:   $demo/mail"
if [ -n "$product" ]; then
    echo "Beispiel-Installation: $product"
fi
exit "$status"
