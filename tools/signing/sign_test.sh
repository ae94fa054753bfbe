#!/usr/bin/env bash
# Usage: sign_test.sh SIGN_SCRIPT WORK_DIR PE_FILE...
# The optional code signing of the deliverables, with a throwaway certificate made here: without
# the settings nothing changes; with them each copy is signed and verifies, the password reaches
# no command line and no output, a wrong password fails without touching the file, and one changed
# byte makes verification fail; a certificate of a company CA verifies once its root is named.
set -uo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: sign_test.sh SIGN_SCRIPT WORK_DIR PE_FILE..." >&2
  exit 2
fi
sign=$1 work=$2
shift 2
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

rm -rf "$work" && mkdir -p "$work/bin" "$work/files" || exit 1
work=$(cd "$work" && pwd)
password="throwaway-$RANDOM-pass"

# A throwaway certificate for code signing, its key protected by the password.
if ! openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Throwaway code signing test" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" \
  -passout fd:3 3< <(printf '%s' "$password") >"$work/openssl.log" 2>&1; then
  cat "$work/openssl.log"
  exit 1
fi

# osslsigncode as the signing script sees it, recording every command line it gets.
real=$(command -v osslsigncode) || { echo "osslsigncode is not installed"; exit 1; }
cat >"$work/bin/osslsigncode" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/argv.log"
exec "$real" "\$@"
EOF
chmod +x "$work/bin/osslsigncode"
export PATH="$work/bin:$PATH"

copies=()
for f in "$@"; do
  cp "$f" "$work/files/" && copies+=("$work/files/$(basename "$f")") || exit 1
done
verifies() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; }

# 1. Without the settings: one line, nothing changed.
out=$(env -u BRIXEL_SIGN_CERT -u BRIXEL_SIGN_KEY -u BRIXEL_SIGN_PASS "$sign" "${copies[@]}" 2>&1) || fail "unsigned run failed: $out"
[[ $(printf '%s\n' "$out" | wc -l) -eq 1 && "$out" == *"nothing is signed"* ]] || fail "unsigned run said: $out"
for f in "$@"; do
  cmp -s "$f" "$work/files/$(basename "$f")" || fail "$(basename "$f") changed without the settings"
done

# 2. A wrong password: the run fails and the files stay as they were.
export BRIXEL_SIGN_CERT="$work/cert.pem" BRIXEL_SIGN_KEY="$work/key.pem"
BRIXEL_SIGN_PASS="not-$password" "$sign" "${copies[@]}" >"$work/wrong.log" 2>&1 && fail "signing with a wrong password succeeded"
for f in "$@"; do
  cmp -s "$f" "$work/files/$(basename "$f")" || fail "$(basename "$f") changed by a failed signing"
done

# 3. Signed: each copy verifies; the unsigned file did not.
: >"$work/argv.log"
BRIXEL_SIGN_PASS="$password" "$sign" "${copies[@]}" >"$work/sign.log" 2>&1 || { cat "$work/sign.log"; fail "signing failed"; }
for c in "${copies[@]}"; do
  name=$(basename "$c")
  verifies "$c" || { cat "$work/verify.log"; fail "$name does not verify after signing"; }
  verifies "$(printf '%s\n' "$@" | grep "/$name\$")" && fail "the unsigned $name verifies"
done
grep -q -e "$password" "$work/sign.log" "$work/wrong.log" && fail "the password was printed"
grep -q -e "$password" "$work/argv.log" && fail "the password was on osslsigncode's command line"
grep -q -e "-h sha256" "$work/argv.log" || fail "not signed with SHA-256: $(cat "$work/argv.log")"

# 4. One changed byte in the signed code makes verification fail.
for c in "${copies[@]}"; do
  python3 - "$c" <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
optional_size = struct.unpack_from("<H", data, pe + 20)[0]
first_section = pe + 24 + optional_size
data[struct.unpack_from("<I", data, first_section + 20)[0]] ^= 0xFF  # its first byte of code
open(path, "wb").write(data)
PY
  verifies "$c" && fail "$(basename "$c") still verifies after a byte changed"
done

# 5. A certificate issued by a company CA verifies once its root is named in BRIXEL_SIGN_CA;
#    without it the root is unknown, the run fails and the file stays as it was.
mkdir -p "$work/ca-files" && cp "$1" "$work/ca-files/" || exit 1
ca_copy="$work/ca-files/$(basename "$1")"
if ! {
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Throwaway test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign \
    -keyout "$work/ca-key.pem" -out "$work/ca.pem" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=Throwaway leaf" -keyout "$work/leaf-key.pem" \
      -out "$work/leaf.csr" &&
    printf 'extendedKeyUsage=codeSigning\nbasicConstraints=CA:FALSE\n' >"$work/leaf.ext" &&
    openssl x509 -req -sha256 -days 1 -in "$work/leaf.csr" -CA "$work/ca.pem" -CAkey "$work/ca-key.pem" \
      -CAcreateserial -extfile "$work/leaf.ext" -out "$work/leaf.pem"
} >"$work/openssl-ca.log" 2>&1; then
  cat "$work/openssl-ca.log"
  exit 1
fi
export BRIXEL_SIGN_CERT="$work/leaf.pem" BRIXEL_SIGN_KEY="$work/leaf-key.pem"
env -u BRIXEL_SIGN_PASS -u BRIXEL_SIGN_CA "$sign" "$ca_copy" >"$work/ca-unknown.log" 2>&1 &&
  fail "a certificate of an unknown root verified"
cmp -s "$1" "$ca_copy" || fail "$(basename "$1") changed by a failed verification"
env -u BRIXEL_SIGN_PASS BRIXEL_SIGN_CA="$work/ca.pem" "$sign" "$ca_copy" >"$work/ca.log" 2>&1 ||
  { cat "$work/ca.log"; fail "signing with a company CA's certificate failed"; }
osslsigncode verify -CAfile "$work/ca.pem" -in "$ca_copy" >"$work/verify.log" 2>&1 ||
  fail "$(basename "$1") signed under the company CA does not verify"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "code signing: ${#copies[@]} files signed, verified, and rejected after a changed byte"
