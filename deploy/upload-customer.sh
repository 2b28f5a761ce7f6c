#!/usr/bin/env bash
# The customers of the upload server (vsftpd or ProFTPD from deploy/), each with a login,
# a password and a folder of its own into which the server locks that login. Run as root
# on the server:
#
#   upload-customer.sh add LOGIN [FOLDER] [--password-stdin]
#       makes the login with a new random password and its folder, and writes the settings
#       file for that customer, FOLDER/QuelmarkUpload.ini (FOLDER defaults to ./LOGIN):
#       the shared settings file with [ftp] user and password filled in. It goes to the
#       customer beside the setup file; it holds the password, so delete it here then.
#       FOLDER and the folders above it must be root's alone, and FOLDER outside the dropbox.
#       --password-stdin takes the password from the first line of standard input
#       instead (to keep a password that customers have already).
#   upload-customer.sh password LOGIN [FOLDER] [--password-stdin]
#       gives the login a new password and writes its new settings file the same way.
#   upload-customer.sh remove LOGIN [--purge]
#       removes the login and ends its sessions that are logged in. The customer's
#       uploads stay in its folder unless --purge removes them too.
#   upload-customer.sh list
#       names the logins.
#   upload-customer.sh --help
#       says all of it in German (also the manual page's text).
#
# The servers read the login file at each login, so no restart is needed. The paths come
# from /etc/quelmark-upload/customers.conf (deploy/customers.conf; another file with
# QUELMARK_UPLOAD_CUSTOMERS=FILE).
set -euo pipefail
umask 077
# A settings file being written, removed when the command ends before it is complete.
pending=''
trap '[ -z "$pending" ] || rm -f -- "$pending"' EXIT

fail() {
    echo "upload-customer: $*" >&2
    exit 1
}

usage() {
    fail "Aufruf: upload-customer.sh add|password LOGIN [ORDNER] [--password-stdin] | remove LOGIN [--purge] | list"
}

if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
    cat <<'HELP'
Aufruf:
  quelmark-upload-customer add LOGIN [ORDNER] [--password-stdin]
      legt den Login mit einem neuen zufälligen Passwort und seinen Ordner im Upload-Ordner
      an und schreibt die Einstellungen dieses Kunden, ORDNER/QuelmarkUpload.ini (ohne ORDNER:
      ./LOGIN): die gemeinsame Einstellungsdatei mit [ftp] user und password. Sie geht neben
      dem Setup an den Kunden; sie enthält das Passwort, danach also hier löschen. ORDNER und
      die Ordner darüber müssen root allein gehören, und ORDNER muss außerhalb des
      Upload-Ordners liegen. --password-stdin nimmt das Passwort aus der ersten Zeile der
      Standardeingabe (um ein Passwort zu behalten, das die Kunden schon haben).
  quelmark-upload-customer password LOGIN [ORDNER] [--password-stdin]
      gibt dem Login ein neues Passwort und schreibt seine neuen Einstellungen ebenso.
  quelmark-upload-customer remove LOGIN [--purge]
      entfernt den Login und beendet seine angemeldeten Sitzungen. Die Uploads des Kunden
      bleiben in seinem Ordner, außer --purge löscht sie mit.
  quelmark-upload-customer list
      nennt die Logins.

Ein Login hat bis zu 32 Zeichen: Buchstaben von A bis Z (ohne Umlaute und ß), Ziffern, „.“,
„_“ und „-“, am Anfang ein Buchstabe oder eine Ziffer (die Kundennummer passt). Die Server
lesen die Login-Datei bei jeder Anmeldung: kein Neustart nötig.

Die Pfade stehen in /etc/quelmark-upload/customers.conf (eine andere Datei mit
QUELMARK_UPLOAD_CUSTOMERS=DATEI), Zeilen SCHLÜSSEL=WERT: server (vsftpd oder proftpd), logins
(die Login-Datei des Servers), dropbox (der Upload-Ordner), account (das Systemkonto der
Uploads), settings (die Einstellungsdatei, die jeder Kunde bekommt).

Exit-Status: 0 erledigt; 1 abgelehnt oder fehlgeschlagen, der Grund steht auf der
Fehlerausgabe.
HELP
    exit 0
fi

conf=${QUELMARK_UPLOAD_CUSTOMERS:-/etc/quelmark-upload/customers.conf}
server='' logins='' dropbox='' account='' settings=''
[ -r "$conf" ] || fail "$conf kann nicht gelesen werden"
# KEY=VALUE lines, read as text (never run): server, logins, dropbox, account, settings.
while IFS= read -r line || [ -n "$line" ]; do
    line=${line%%#*}
    line=$(printf '%s' "$line" | sed 's/^[[:space:]]*//; s/[[:space:]]*$//')
    [ -n "$line" ] || continue
    key=${line%%=*}
    value=${line#*=}
    case $key in
    server | logins | dropbox | account | settings) printf -v "$key" '%s' "$value" ;;
    *) fail "$conf: unbekannter Schlüssel \"$key\"" ;;
    esac
done <"$conf"
case $server in
vsftpd | proftpd) ;;
*) fail "$conf: server muss vsftpd oder proftpd sein" ;;
esac
for key in logins dropbox settings; do
    case ${!key} in
    /?*) ;;
    *) fail "$conf: $key muss ein absoluter Pfad sein" ;;
    esac
done
[ -n "$account" ] || fail "$conf: account fehlt"

# A login names its folder and stands in the login file: letters, digits, ".", "_" and
# "-", beginning with a letter or digit (a customer number will do). The letters are listed
# one by one: in a UTF-8 locale a range such as A-Z takes "ä" too, which the servers refuse.
alnum=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789
check_login() {
    [[ $1 =~ ^[$alnum][$alnum._-]{0,31}$ ]] ||
        fail "ungültiger Login \"$1\": erlaubt sind bis zu 32 Zeichen, Buchstaben von A bis Z (ohne Umlaute und ß), Ziffern, \".\", \"_\" und \"-\", am Anfang ein Buchstabe oder eine Ziffer"
}

# A login for add and password: none that the servers take for anonymous access or never let
# in. (remove takes them, to clear one that an older version of this command made.)
check_server_login() {
    local name _
    case ${1,,} in
    ftp | anonymous) fail "den Login \"$1\" nehmen die FTP-Server als anonymen Zugang: bitte einen anderen wählen" ;;
    root) fail "den Login \"$1\" lassen die FTP-Server nicht herein: bitte einen anderen wählen" ;;
    esac
    # ProFTPD refuses every name listed there.
    [ -r /etc/ftpusers ] || return 0
    while read -r name _ || [ -n "$name" ]; do
        [ "$name" != "$1" ] ||
            fail "den Login \"$1\" weist der FTP-Server ab, er steht in /etc/ftpusers: bitte einen anderen wählen"
    done </etc/ftpusers
}

has_login() {
    [ -f "$logins" ] && awk -F: -v login="$1" '$1 == login { found = 1 } END { exit !found }' "$logins"
}

# One change of the login file at a time; the file is replaced whole, so that a server
# reading it never sees half a line.
lock() {
    # The server's folder comes with the server: before it is set up there is nowhere to write.
    [ -d "$(dirname -- "$logins")" ] ||
        fail "der Ordner $(dirname -- "$logins") der Login-Datei fehlt: bitte zuerst den FTP-Server einrichten (docs/server.md, \"Setting one up\") oder logins= in $conf anpassen"
    exec 9>>"$logins.lock"
    flock 9
}

replace_logins() { # the new content on standard input
    local next="$logins.new.$$"
    cat >"$next"
    chmod 600 "$next"
    mv -f "$next" "$logins"
}

# Sets $password (new and random, or the first line of standard input for "1") and $hash.
new_password() {
    if [ "$1" = 1 ]; then
        IFS= read -r password || true
        [ -n "$password" ] || fail "kein Passwort auf der Standardeingabe"
        [ ${#password} -le 256 ] || fail "das Passwort ist länger als 256 Zeichen"
        # The settings file ends a value at " ;" and trims blanks around it.
        [[ ! $password =~ [[:space:]]\; && ! $password =~ ^[[:space:]] && ! $password =~ [[:space:]]$ ]] ||
            fail "das Passwort darf nicht mit Leerraum beginnen oder enden und kein \" ;\" enthalten"
    else
        password=$(openssl rand -base64 48 | tr -dc 'A-Za-z0-9')
        password=${password:0:20}
    fi
    hash=$(printf '%s\n' "$password" | openssl passwd -6 -stdin)
    [[ $hash == "\$6\$"* ]] || fail "openssl passwd -6 hat keinen Passwort-Hash geliefert"
}

# The folder for a customer's settings file, which holds the password in the clear: only
# root may reach it. So every folder from it up to / belongs to root and nobody else may
# change it (no one can plant a link there or put another folder in its place); a sticky
# folder such as /tmp may lie above one of root's, which its other users can neither rename
# nor remove. Nor may it lie in the dropbox, where a customer could fetch it over FTP.
# Sets $folder: the folder with symbolic links resolved, which is all that is used from
# then on. A folder that is still missing is checked from its nearest existing one up.
settings_folder() { # the folder as given
    local dir root
    folder=$(realpath -m -- "$1") || fail "der Ordner $1 lässt sich nicht auflösen"
    root=$(realpath -m -- "$dropbox") || fail "der Ordner $dropbox lässt sich nicht auflösen"
    case $folder/ in
    "${root%/}"/*) fail "$1 liegt im Upload-Ordner $dropbox, wo ein Kunde die Einstellungen mit dem Passwort erreichen könnte: bitte einen Ordner außerhalb wählen" ;;
    esac
    dir=$folder
    while [ ! -e "$dir" ] && [ ! -L "$dir" ]; do
        dir=${dir%/*}
        dir=${dir:-/}
    done
    check_chain "$dir"
}

# Fails unless the existing folder and those above it are as settings_folder says.
check_chain() { # folder
    local dir=$1 info mode
    while :; do
        [[ -d $dir && ! -L $dir ]] || fail "$dir ist kein Ordner"
        info=$(stat -c '%u %a' -- "$dir") || fail "$dir lässt sich nicht prüfen"
        mode=$((8#${info#* }))
        [ "${info%% *}" = 0 ] ||
            fail "$dir gehört nicht root: ein anderer Benutzer könnte die Einstellungen mit dem Passwort lesen oder umlenken; bitte einen Ordner wählen, der nur root gehört"
        # A sticky bit counts only above the folder: in it, others could still add files.
        if ((mode & 8#022)) && { [ "$dir" = "$folder" ] || ((!(mode & 8#1000))); }; then
            fail "$dir dürfen auch andere als root ändern: sie könnten die Einstellungen mit dem Passwort lesen oder umlenken; bitte einen Ordner wählen, den nur root ändern darf"
        fi
        [ "$dir" != / ] || return 0
        dir=${dir%/*}
        dir=${dir:-/}
    done
}

check_settings() { # the folder for the customer's settings file
    [ -r "$settings" ] || fail "die Einstellungen $settings können nicht gelesen werden"
    grep -qi '^[[:space:]]*\[ftp\]' "$settings" || fail "$settings hat keinen Abschnitt [ftp]"
    settings_folder "$1"
    [[ ! -e $folder/QuelmarkUpload.ini && ! -L $folder/QuelmarkUpload.ini ]] ||
        fail "$1/QuelmarkUpload.ini gibt es schon"
}

# The shared settings with this login in [ftp], as QuelmarkUpload.ini in $folder: the user
# and password lines there are replaced, every other line is kept as it is. It is written
# under a new name of its own (no link followed, readable by root only) and only then named.
write_settings() { # login
    local dir=$folder missing=() target=$folder/QuelmarkUpload.ini
    while [ ! -e "$dir" ] && [ ! -L "$dir" ]; do
        missing=("$dir" "${missing[@]}")
        dir=${dir%/*}
        dir=${dir:-/}
    done
    for dir in "${missing[@]}"; do
        mkdir -m 700 -- "$dir" || fail "der Ordner $dir lässt sich nicht anlegen"
    done
    # (mkdir fails where another user was first, below a sticky folder; the chain is checked
    # again as it stands now, with the made folders.)
    check_chain "$folder"
    pending=$(mktemp -- "$folder/.QuelmarkUpload.ini.XXXXXX") ||
        fail "in $folder lässt sich keine Datei anlegen"
    # (The password goes through the environment: awk -v would read backslashes in it.)
    QM_USER=$1 QM_PASSWORD=$password awk '
        function put(eol) { print "user=" ENVIRON["QM_USER"] eol; print "password=" ENVIRON["QM_PASSWORD"] eol }
        /^[[:space:]]*\[/ {
            ftp = tolower($0) ~ /^[[:space:]]*\[ftp\]/
            print
            if (ftp) put(/\r$/ ? "\r" : "")
            next
        }
        ftp && tolower($0) ~ /^[[:space:]]*(user|password)[[:space:]]*=/ { next }
        { print }
    ' "$settings" >"$pending"
    if ! mv -nT -- "$pending" "$target" || [ -e "$pending" ]; then
        fail "$target lässt sich nicht anlegen (gibt es die Datei schon?)"
    fi
    pending=''
}

told() { # folder
    echo "Seine Einstellungen: $1/QuelmarkUpload.ini (mit dem Passwort: neben das Setup legen, danach hier löschen)."
}

add() {
    local login=$1 out=$2 from_stdin=$3 uid gid home
    check_login "$login"
    check_server_login "$login"
    home=$dropbox/$login
    id -u "$account" >/dev/null 2>&1 || fail "das Systemkonto \"$account\" fehlt"
    uid=$(id -u "$account")
    gid=$(id -g "$account")
    [ -d "$dropbox" ] || fail "der Ordner $dropbox fehlt"
    check_settings "$out"
    new_password "$from_stdin"

    lock
    has_login "$login" && fail "den Login \"$login\" gibt es schon"
    # A folder left by a removed customer is not handed to a new one.
    [ ! -e "$home" ] || fail "$home gibt es schon (Uploads eines entfernten Kunden?): erst wegräumen"
    write_settings "$login"
    install -d -m 700 -o "$uid" -g "$gid" "$home"
    {
        [ ! -f "$logins" ] || cat "$logins"
        if [ "$server" = vsftpd ]; then
            printf '%s:%s\n' "$login" "$hash"
        else
            printf '%s:%s:%s:%s::%s:/usr/sbin/nologin\n' "$login" "$hash" "$uid" "$gid" "$home"
        fi
    } | replace_logins
    echo "Kunde \"$login\" angelegt; seine Uploads kommen nach $home."
    told "$out"
}

# A new password for a login (its settings file got into the wrong hands): the old one no
# longer gets in from the next login on.
renew() {
    local login=$1 out=$2 from_stdin=$3
    check_login "$login"
    check_server_login "$login"
    check_settings "$out"
    new_password "$from_stdin"
    lock
    has_login "$login" || fail "den Login \"$login\" gibt es nicht"
    write_settings "$login"
    # (The hash goes through the environment: a command line is readable by every user.)
    QM_HASH=$hash awk -F: -v OFS=: -v login="$login" '$1 == login { $2 = ENVIRON["QM_HASH"] } { print }' "$logins" |
        replace_logins
    echo "Neues Passwort für \"$login\"."
    told "$out"
}

# Ends the sessions logged in as a login: the servers lock each into the login's folder
# (chroot), so every process whose root is that folder serves one of them, whichever server
# runs it. A removed login must not go on storing for as long as its session lasts.
end_sessions() { # the login's folder
    local home pid root ended=0
    [ -d "$1" ] && [ ! -L "$1" ] || return 0
    home=$(realpath -e -- "$1") || return 0
    for pid in /proc/[0-9]*; do
        root=$(readlink -- "$pid/root" 2>/dev/null) || continue
        if [ "$root" = "$home" ] && kill -KILL "${pid#/proc/}" 2>/dev/null; then
            ended=$((ended + 1))
        fi
    done
    [ "$ended" = 0 ] || echo "Seine laufenden Sitzungen wurden beendet."
}

remove() {
    local login=$1 purge=$2 home target
    check_login "$login"
    home=$dropbox/$login
    lock
    has_login "$login" || fail "den Login \"$login\" gibt es nicht"
    awk -F: -v login="$login" '$1 != login' "$logins" | replace_logins
    echo "Login \"$login\" entfernt."
    end_sessions "$home"
    if [ "$purge" = 1 ]; then
        if [ -L "$home" ]; then
            # Only the link is the customer's: what it points to stays where it is.
            target=$(readlink -- "$home")
            rm -f -- "$home"
            echo "Verweis $home entfernt; er zeigte auf $target, dort wurde nichts gelöscht."
        elif [ -e "$home" ]; then
            rm -rf -- "$home"
            echo "Ordner $home gelöscht."
        else
            echo "Einen Ordner $home gibt es nicht; nichts gelöscht."
        fi
    elif [ -d "$home" ]; then
        echo "Die Uploads bleiben in $home."
    fi
}

[ $# -ge 1 ] || usage
command=$1
shift
case $command in
add | password)
    login='' out='' from_stdin=0
    for arg in "$@"; do
        case $arg in
        --password-stdin) from_stdin=1 ;;
        -*) usage ;;
        *) if [ -z "$login" ]; then login=$arg; elif [ -z "$out" ]; then out=$arg; else usage; fi ;;
        esac
    done
    [ -n "$login" ] || usage
    if [ "$command" = add ]; then
        add "$login" "${out:-./$login}" "$from_stdin"
    else
        renew "$login" "${out:-./$login}" "$from_stdin"
    fi
    ;;
remove)
    login='' purge=0
    for arg in "$@"; do
        case $arg in
        --purge) purge=1 ;;
        -*) usage ;;
        *) if [ -z "$login" ]; then login=$arg; else usage; fi ;;
        esac
    done
    [ -n "$login" ] || usage
    remove "$login" "$purge"
    ;;
list)
    [ $# -eq 0 ] || usage
    [ ! -f "$logins" ] || cut -d: -f1 "$logins"
    ;;
*) usage ;;
esac
