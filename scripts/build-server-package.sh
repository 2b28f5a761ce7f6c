#!/usr/bin/env bash
# Builds the Debian package of the maker's server, quelmark-upload-server_VERSION_all.deb, from
# deploy/ and docs/server.md, with dpkg-deb alone (no network, no compiler; the version is the
# project's in CMakeLists.txt):
#
#   bash scripts/build-server-package.sh [OUTDIR]     (OUTDIR defaults to build-package)
#
# Prints the package's path as its last line.
set -euo pipefail
export LC_ALL=C.UTF-8
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$here/build-package}
name=quelmark-upload-server

version=$(sed -n 's/^project([^)]*VERSION \([0-9][0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || {
    echo "build-server-package: keine Version in CMakeLists.txt" >&2
    exit 1
}
for tool in dpkg-deb gzip python3; do
    command -v "$tool" >/dev/null || {
        echo "build-server-package: $tool fehlt" >&2
        exit 1
    }
done

stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT
root=$stage/root

put() { # mode source target (below the package's root)
    install -D -m "$1" -- "$2" "$root/$3"
}

put 755 "$here/deploy/upload-customer.sh" usr/sbin/quelmark-upload-customer
put 755 "$here/deploy/quelmark-upload-inbox" usr/sbin/quelmark-upload-inbox
put 755 "$here/deploy/vsftpd/quelmark-upload-vsftpd" usr/sbin/quelmark-upload-vsftpd
put 644 "$here/deploy/vsftpd/login_guard.py" usr/lib/quelmark-upload/login_guard.py
for unit in vsftpd/quelmark-upload-vsftpd.service quelmark-upload-inbox-check.service \
    quelmark-upload-inbox-check.timer; do
    put 644 "$here/deploy/$unit" "lib/systemd/system/${unit##*/}"
done
# The configuration holds the logins' paths and, once written, mail addresses: root's alone.
install -d -m 700 "$root/etc/quelmark-upload"
for conf in customers.conf QuelmarkUpload.ini inbox.conf; do
    put 600 "$here/deploy/$conf" "etc/quelmark-upload/$conf"
done
# The recipes are examples: the maker copies them to where the servers read them (server.md).
for recipe in vsftpd/vsftpd.conf vsftpd/openssl.cnf vsftpd/pam.d/quelmark-upload \
    proftpd/proftpd.conf nftables/quelmark-upload.nft; do
    put 644 "$here/deploy/$recipe" "usr/share/doc/$name/examples/$recipe"
done
put 644 "$here/docs/server.md" "usr/share/doc/$name/server.md"
put 644 "$here/packaging/server/copyright" "usr/share/doc/$name/copyright"
{
    echo "$name ($version) stable; urgency=medium"
    echo
    echo "  * Release $version of the server tools of Quelmark Upload."
    echo
    # The time of the sources, so that the same sources build the same package.
    echo " -- Quelmark EDV-Systeme <support@quelmark.example>  $(date -R -u -d "@$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)")"
} | gzip -9n >"$stage/changelog.gz"
put 644 "$stage/changelog.gz" "usr/share/doc/$name/changelog.gz"

# A manual page per command, from its own help: the commands' --help, the header comment of
# vsftpd's starter (up to the first line that is no comment).
manual() { # command summary, the text on standard input
    local page=$stage/$1.8
    {
        printf '.TH %s 8 "" "%s %s" "Quelmark Upload"\n' "${1^^}" "$name" "$version"
        printf '.SH NAME\n%s \\- %s\n.SH BESCHREIBUNG\n.nf\n' "$1" "$2"
        sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
        printf '.fi\n.SH SIEHE AUCH\n/usr/share/doc/%s/server.md\n' "$name"
    } >"$page"
    gzip -9n "$page"
    put 644 "$page.gz" "usr/share/man/man8/$1.8.gz"
}
comment_of() {
    sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$1"
}
# (The help fills 80 columns, whatever the terminal of the one who builds.)
COLUMNS=80 python3 "$here/deploy/quelmark-upload-inbox" --help |
    manual quelmark-upload-inbox "jede Übertragung des Upload-Servers und ihr Zustand"
bash "$here/deploy/upload-customer.sh" --help |
    manual quelmark-upload-customer "die Kunden des Upload-Servers: Login, Passwort, Ordner"
comment_of "$here/deploy/vsftpd/quelmark-upload-vsftpd" |
    manual quelmark-upload-vsftpd "startet vsftpd als Upload-Server mit dem, was seine Konfiguration nicht sagen kann"

install -d -m 755 "$root/DEBIAN"
(cd "$root" && find etc -type f | sed 's|^|/|' | sort) >"$root/DEBIAN/conffiles"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" "$here/packaging/server/control.in" >"$root/DEBIAN/control"
install -m 755 "$here/packaging/server/postinst" "$here/packaging/server/prerm" "$here/packaging/server/postrm" "$root/DEBIAN/"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/md5sums"
# Folders as dpkg expects them, whatever the umask of the one who builds.
find "$root" -type d ! -path "$root/etc/quelmark-upload" -exec chmod 755 {} +

mkdir -p -- "$out"
deb=$out/${name}_${version}_all.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
