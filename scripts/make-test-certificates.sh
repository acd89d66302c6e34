#!/usr/bin/env bash
# Makes TLS certificates for trying and testing the gateway's [TLS] settings, with the openssl
# command: a test CA, a server certificate for localhost and 127.0.0.1 (and the names or addresses
# given) signed by it, and a client certificate signed by it (for [TLS] ClientCA). Not for
# production: the CA's key lies beside the certificates.
#
#   scripts/make-test-certificates.sh DIR [NAME...]
#
# Writes into DIR (made when missing): ca.crt ca.key server.crt server.key client.crt client.key.
# Keys are mode 0600. Certificates are valid for 365 days (EC P-256 keys).
set -euo pipefail

usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") usage >&2; exit 2 ;;
esac

dir="$1"
shift
mkdir -p "$dir"
days=365
umask 077

names="DNS:localhost,IP:127.0.0.1"
for name in "$@"; do
  if [[ "$name" =~ ^[0-9.]+$ || "$name" == *:* ]]; then
    names+=",IP:$name"
  else
    names+=",DNS:$name"
  fi
done

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

key "$dir/ca.key"
openssl req -x509 -new -key "$dir/ca.key" -days "$days" -subj "/CN=ZEM test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -out "$dir/ca.crt" 2>/dev/null

# name, subject, extensions
issue() {
  key "$dir/$1.key"
  openssl req -new -key "$dir/$1.key" -subj "$2" -out "$dir/$1.csr" 2>/dev/null
  printf '%s\n' "$3" >"$dir/$1.ext"
  openssl x509 -req -in "$dir/$1.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -CAcreateserial \
    -days "$days" -extfile "$dir/$1.ext" -out "$dir/$1.crt" 2>/dev/null
  rm -f "$dir/$1.csr" "$dir/$1.ext"
}

issue server "/CN=localhost" "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=$names"
issue client "/CN=zem test client" "basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth"
rm -f "$dir/ca.srl"
chmod 600 "$dir"/*.key
chmod 644 "$dir"/*.crt
echo "made in $dir: ca.crt ca.key server.crt server.key client.crt client.key (valid $days days)"
