#!/usr/bin/env bash
# Makes a test CA and a server certificate signed by it, for the test relay.
# Usage: pki.sh [DIR]   (default: build/test-pki)
# Writes DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key. The server
# certificate names 10.200.0.1 (the address the namespace tests give the
# relay), 127.0.0.1, ::1 and localhost. Existing files are kept while the
# server certificate still verifies against the CA for at least a day, so
# several tests may call this at once.
set -euo pipefail

dir=${1:-"$(cd "$(dirname "$0")/../.." && pwd)/build/test-pki"}
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9

valid() {
  [[ -s "$dir/ca.pem" && -s "$dir/ca.key" && -s "$dir/server.pem" && -s "$dir/server.key" ]] &&
    openssl verify -CAfile "$dir/ca.pem" "$dir/server.pem" >/dev/null 2>&1 &&
    openssl x509 -in "$dir/server.pem" -noout -checkend 86400 >/dev/null 2>&1
}
if valid; then exit 0; fi

tmp=$(mktemp -d "$dir/.new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 3650 -subj "/CN=tarnix test CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" -subj "/CN=tarnix test relay" 2>/dev/null
cat >"$tmp/ext.cnf" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:10.200.0.1,IP:127.0.0.1,IP:::1,DNS:localhost
EXT
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
  -CAcreateserial -days 825 -sha256 -extfile "$tmp/ext.cnf" -out "$tmp/server.pem" 2>/dev/null

chmod 600 "$tmp/ca.key" "$tmp/server.key"
# Keys first, so that a reader never sees a certificate without its key.
for f in ca.key ca.pem server.key server.pem; do mv -f "$tmp/$f" "$dir/$f"; done
