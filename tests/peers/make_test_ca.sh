#!/bin/sh
# Makes a throw-away CA in DIR and two server certificates signed by it:
#   ca.pem                         the CA certificate (to trust)
#   localhost.pem, localhost.key   for DNS:localhost and IP:127.0.0.1
#   other.pem, other.key           for DNS:other.example only
set -eu
dir=${1:?usage: make_test_ca.sh DIR}
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quelmark Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout ca.key -out ca.pem 2>/dev/null
server() {
    name=$1
    san=$2
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$3" -keyout "$name.key" -out "$name.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}
server localhost "DNS:localhost,IP:127.0.0.1" localhost
server other "DNS:other.example" other.example
