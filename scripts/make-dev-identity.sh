#!/usr/bin/env bash
# Makes a development certificate authority and a code-signing identity for a team.
#
#   scripts/make-dev-identity.sh <team-id> <output-dir>
#
# Writes into <output-dir> (mode 0700):
#   ca.key, ca.pem       the root; trust the programs signed here by making ca.pem an anchor:
#                        kestrow-codesign trust --user ca.pem (or --system, as root)
#   leaf.key, leaf.pem   the signing identity: subject OU = <team-id>, extended key usage codeSigning
#                        (plus emailProtection, which `openssl cms -verify` asks of a signer)
#   chain.pem            the certificates between leaf and root: none, there is no intermediate
# The keys are unencrypted (the build signs unattended) and readable by their owner only. They are
# made for development and must never be committed. An output directory that already holds a
# complete identity for the same team is left untouched.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <team-id> <output-dir>" >&2
  exit 2
fi
team=$1
out=$2
if ! [[ "$team" =~ ^[A-Za-z0-9.-]+$ ]]; then
  echo "$0: a team identifier uses only letters, digits, '.' and '-'" >&2
  exit 2
fi

umask 077
mkdir -p "$out"
chmod 0700 "$out"

if [ -s "$out/ca.pem" ] && [ -s "$out/leaf.pem" ] && [ -s "$out/leaf.key" ] && [ -e "$out/chain.pem" ] &&
   openssl x509 -in "$out/leaf.pem" -noout -subject -nameopt multiline 2>/dev/null |
     grep -qx "    organizationalUnitName    = $team"; then
  exit 0
fi

work=$(mktemp -d "$out/.identity-XXXXXX")
trap 'rm -rf "$work"' EXIT

openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 \
  -keyout "$work/ca.key" -out "$work/ca.pem" \
  -subj "/O=Kestrow Development/OU=$team/CN=Kestrow Development CA ($team)" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" 2>/dev/null

openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
  -keyout "$work/leaf.key" -out "$work/leaf.csr" \
  -subj "/O=Kestrow Development/OU=$team/CN=Kestrow Development Signing ($team)" 2>/dev/null

cat > "$work/leaf.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning,emailProtection
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -sha256 -days 1825 -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -set_serial "0x$(openssl rand -hex 16)" -extfile "$work/leaf.ext" -out "$work/leaf.pem" 2>/dev/null

: > "$work/chain.pem"
chmod 0644 "$work/ca.pem" "$work/leaf.pem" "$work/chain.pem"
for file in ca.key ca.pem leaf.key leaf.pem chain.pem; do
  mv -f "$work/$file" "$out/$file"
done
echo "Made a development signing identity for team $team in $out" >&2
echo "To trust what it signs: kestrow-codesign trust --user '$out/ca.pem'" >&2
