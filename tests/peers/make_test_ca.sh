#!/bin/sh
# Makes a throw-away CA in DIR and two server certificates signed by it:
#   ca.pem                         the CA certificate (to trust)
#   localhost.pem, localhost.key   for DNS:localhost and IP:127.0.0.1
#   other.pem, other.key           for DNS:other.example only
#   expired.pem, untrusted.pem     for localhost, expired / self-signed (with .key files)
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
# expired.pem/.key: for localhost, signed by the CA, but its validity ended before it began.
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout expired.key -out expired.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > expired.ext
openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days -1 \
    -extfile expired.ext -out expired.pem 2>/dev/null
rm -f expired.csr expired.ext
# untrusted.pem/.key: for localhost, signed by nobody the client trusts.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout untrusted.key -out untrusted.pem 2>/dev/null
