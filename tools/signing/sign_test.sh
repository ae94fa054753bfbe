#!/usr/bin/env bash
# Usage: sign_test.sh SIGN_SCRIPT WORK_DIR PE_FILE...
# The optional code signing of the deliverables, with a throwaway certificate made here: without
# the settings nothing changes; with them each copy is signed and verifies, the password reaches
# no command line and no output, a wrong password fails without touching the file, and one changed
# byte makes verification fail; a certificate of a company CA verifies once its root is named;
# with a time-stamp authority of its own on 127.0.0.1, the signatures are time-stamped and still
# verify after the certificate's end, and every server that fails stops the run with one line and
# leaves all files as they were.
set -uo pipefail
if [[ $# -lt 3 ]]; then
  echo "usage: sign_test.sh SIGN_SCRIPT WORK_DIR PE_FILE..." >&2
  exit 2
fi
sign=$1 work=$2
shift 2
originals=("$@")
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# Whatever this shell has set: the cases below set what each needs.
unset BRIXEL_SIGN_TIMESTAMP_URL BRIXEL_SIGN_TSA_CA BRIXEL_SIGN_TIMESTAMP_WAIT
servers=()
trap 'for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; done' EXIT

rm -rf "$work" && mkdir -p "$work/bin" "$work/files" || exit 1
work=$(cd "$work" && pwd)
password="throwaway-$RANDOM-pass"

# A throwaway certificate for code signing, valid for one day, its key protected by the password.
if ! openssl req -x509 -newkey rsa:2048 -sha256 -days 1 -subj "/CN=Throwaway code signing test" \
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
[[ $(grep -c "not time-stamped" "$work/sign.log") -eq 1 ]] || fail "no one line saying the signatures are not time-stamped: $(cat "$work/sign.log")"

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
# issue DIR CA_NAME CA_USAGE LEAF LEAF_NAME LEAF_EXTENSIONS LEAF_DAYS: a throwaway CA (DIR/ca.pem,
# DIR/ca-key.pem) valid for two days, and under it DIR/LEAF.pem with its key DIR/LEAF-key.pem;
# openssl's output is shown when it fails.
issue() {
  local dir=$1 leaf=$4
  if ! {
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=$2" \
      -addext basicConstraints=critical,CA:TRUE -addext "keyUsage=$3" \
      -keyout "$dir/ca-key.pem" -out "$dir/ca.pem" &&
      openssl req -newkey rsa:2048 -nodes -subj "/CN=$5" -keyout "$dir/$leaf-key.pem" \
        -out "$dir/$leaf.csr" &&
      printf '%s\n' "$6" >"$dir/$leaf.ext" &&
      openssl x509 -req -sha256 -days "$7" -in "$dir/$leaf.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca-key.pem" \
        -CAcreateserial -extfile "$dir/$leaf.ext" -out "$dir/$leaf.pem"
  } >"$dir/openssl-$leaf.log" 2>&1; then
    cat "$dir/openssl-$leaf.log"
    exit 1
  fi
}
issue "$work" "Throwaway test CA" keyCertSign leaf "Throwaway leaf" \
  $'extendedKeyUsage=codeSigning\nbasicConstraints=CA:FALSE' 1
export BRIXEL_SIGN_CERT="$work/leaf.pem" BRIXEL_SIGN_KEY="$work/leaf-key.pem"
env -u BRIXEL_SIGN_PASS -u BRIXEL_SIGN_CA "$sign" "$ca_copy" >"$work/ca-unknown.log" 2>&1 &&
  fail "a certificate of an unknown root verified"
cmp -s "$1" "$ca_copy" || fail "$(basename "$1") changed by a failed verification"
env -u BRIXEL_SIGN_PASS BRIXEL_SIGN_CA="$work/ca.pem" "$sign" "$ca_copy" >"$work/ca.log" 2>&1 ||
  { cat "$work/ca.log"; fail "signing with a company CA's certificate failed"; }
osslsigncode verify -CAfile "$work/ca.pem" -in "$ca_copy" >"$work/verify.log" 2>&1 ||
  fail "$(basename "$1") signed under the company CA does not verify"

# 6. Time stamps. A time-stamp authority of our own: a CA, and under it a TSA certificate with the
#    critical timeStamping usage; openssl ts -reply answers behind tsa_server.py on 127.0.0.1.
tsa=$work/tsa
mkdir -p "$tsa" || exit 1
issue "$tsa" "Throwaway TSA CA" critical,keyCertSign,cRLSign tsa "Throwaway TSA" \
  $'extendedKeyUsage=critical,timeStamping\nkeyUsage=critical,digitalSignature\nbasicConstraints=CA:FALSE' 2
cat >"$tsa/tsa.cnf" <<CNF
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = $tsa/serial
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
digests = sha256, sha384, sha512
ess_cert_id_alg = sha256
CNF
echo 01 >"$tsa/serial"

# Starts a server that answers as $1 says and stops by itself after 150 s; its URL goes to url.
start_tsa() {
  local port_file="$tsa/port.${#servers[@]}"
  python3 "$here/tsa_server.py" "$port_file" 150 "$1" "$tsa/tsa.cnf" "$tsa/tsa-key.pem" "$tsa/tsa.pem" \
    "$tsa/ca.pem" 2>>"$tsa/server.log" &
  servers+=($!)
  local i
  for ((i = 0; i < 100; i++)); do [[ -s $port_file ]] && break; sleep 0.1; done
  [[ -s $port_file ]] || { cat "$tsa/server.log"; echo "the time-stamp server ($1) wrote no port within 10 s"; exit 1; }
  url="http://127.0.0.1:$(cat "$port_file")/"
}
# The PE files as they are now, so that a build running beside the test changes no comparison.
mkdir -p "$work/originals" || exit 1
for i in "${!originals[@]}"; do
  cp "${originals[$i]}" "$work/originals/" && originals[$i]="$work/originals/$(basename "${originals[$i]}")" || exit 1
done
# Unsigned copies of the PE files in a folder of their own ($1), their paths in stamp_copies.
fresh_copies() {
  rm -rf "$1" && mkdir -p "$1" || exit 1
  stamp_copies=()
  local f
  for f in "${originals[@]}"; do
    cp "$f" "$1/" && stamp_copies+=("$1/$(basename "$f")") || exit 1
  done
}
start_tsa good && good=$url
start_tsa good && stopped=$url
kill "${servers[-1]}" && wait "${servers[-1]}" 2>/dev/null
start_tsa garbage && garbage=$url
start_tsa once && once=$url
start_tsa silent && silent=$url

export BRIXEL_SIGN_CERT="$work/cert.pem" BRIXEL_SIGN_KEY="$work/key.pem"
not_after=$(openssl x509 -noout -enddate -in "$work/cert.pem" | cut -d= -f2)
after=$(($(date -d "$not_after" +%s) + 86400))  # a day after the signing certificate's end
stamp_verifies() {  # FILE [VERIFICATION TIME]: the signature and its time stamp, with the TSA's chain
  osslsigncode verify -CAfile "$work/cert.pem" -TSA-CAfile "$tsa/ca.pem" ${2:+-time "$2"} -in "$1" \
    >"$work/verify.log" 2>&1 && grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log"
}

# 6a. The first server in the list is down, the second answers: every copy carries its time stamp,
#     which verifies with the TSA's chain, and verifies still a day after the certificate's end.
fresh_copies "$work/stamped"
: >"$work/argv.log"
BRIXEL_SIGN_PASS="$password" BRIXEL_SIGN_TSA_CA="$tsa/ca.pem" BRIXEL_SIGN_TIMESTAMP_URL="$stopped $good" \
  "$sign" "${stamp_copies[@]}" >"$work/stamp.log" 2>&1 || { cat "$work/stamp.log"; fail "time-stamped signing failed"; }
for c in "${stamp_copies[@]}"; do
  name=$(basename "$c")
  stamp_verifies "$c" || { cat "$work/verify.log"; fail "$name has no time stamp that verifies with the TSA's chain"; }
  stamp_verifies "$c" "$after" || { cat "$work/verify.log"; fail "time-stamped $name does not verify after the certificate's end ($not_after)"; }
  grep -q -F "$name signed (SHA-256), time-stamped by $good and verified" "$work/stamp.log" ||
    fail "no line says $name was time-stamped by $good: $(cat "$work/stamp.log")"
done
grep -q -F -e "-ts $stopped" "$work/argv.log" || fail "the first server was not tried: $(cat "$work/argv.log")"
grep -q -e "$password" "$work/stamp.log" "$work/argv.log" && fail "the password was printed or on a command line"
grep -q "not time-stamped" "$work/stamp.log" && fail "a time-stamped run says the signatures are not time-stamped"

# 6b. Without a time stamp the same signature verifies today and fails after the certificate's end:
#     it is the time stamp that keeps 6a's copies valid.
fresh_copies "$work/unstamped"
BRIXEL_SIGN_PASS="$password" "$sign" "${stamp_copies[@]}" >"$work/unstamped.log" 2>&1 ||
  { cat "$work/unstamped.log"; fail "signing without a time stamp failed"; }
for c in "${stamp_copies[@]}"; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$c" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "$(basename "$c") signed without a time stamp does not verify today"; }
  osslsigncode verify -CAfile "$work/cert.pem" -time "$after" -in "$c" >"$work/verify.log" 2>&1 &&
    fail "$(basename "$c") signed without a time stamp verifies after the certificate's end"
done

# 6c. Given URLs, a signature without a verified time stamp never leaves: each of these runs fails
#     with one line, replaces no file (not even those signed before the failing one) and leaves no
#     temporaries. Columns: what fails | BRIXEL_SIGN_TIMESTAMP_URL | BRIXEL_SIGN_TSA_CA (- for the
#     system's bundle) | BRIXEL_SIGN_TIMESTAMP_WAIT (- for the default).
failing=(
  "a stopped server|$stopped|$tsa/ca.pem|-"
  "a server that answers garbage|$garbage|$tsa/ca.pem|-"
  "a server that never answers|$silent|$tsa/ca.pem|2"
  "every server in the list failing|$stopped $garbage $silent|$tsa/ca.pem|2"
  "a server failing after the first file|$once|$tsa/ca.pem|-"
  "a TSA whose root the system's bundle lacks|$good|-|-"
  "a TSA checked against another CA|$good|$work/cert.pem|-"
  "a URL without its scheme|${good#http://}|$tsa/ca.pem|-"
  "URLs separated by a comma|$stopped,$good|$tsa/ca.pem|-"
)
for row in "${failing[@]}"; do
  IFS='|' read -r what urls tsa_ca wait_s <<<"$row"
  fresh_copies "$work/failing"
  settings=(BRIXEL_SIGN_PASS="$password" BRIXEL_SIGN_TIMESTAMP_URL="$urls")
  [[ $tsa_ca == - ]] || settings+=(BRIXEL_SIGN_TSA_CA="$tsa_ca")
  [[ $wait_s == - ]] || settings+=(BRIXEL_SIGN_TIMESTAMP_WAIT="$wait_s")
  start=$SECONDS
  env -u BRIXEL_SIGN_TSA_CA "${settings[@]}" "$sign" "${stamp_copies[@]}" >"$work/failing.log" 2>&1 &&
    fail "$what: the run succeeded"
  # The silent server holds its connection for 150 s: only the wait's bound ends the run sooner.
  ((SECONDS - start < 60)) || fail "$what: the run took $((SECONDS - start)) s"
  [[ $(wc -l <"$work/failing.log") -eq 1 && $(cat "$work/failing.log") == "Code signing: "* ]] ||
    fail "$what: not one line: $(cat "$work/failing.log")"
  for f in "${originals[@]}"; do
    cmp -s "$f" "$work/failing/$(basename "$f")" || fail "$what: $(basename "$f") was replaced"
  done
  left=$(ls -A "$work/failing" | wc -l)
  ((left == ${#originals[@]})) || fail "$what: left behind: $(ls -A "$work/failing")"
  grep -q -e "$password" "$work/failing.log" && fail "$what: the password was printed"
done

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "code signing: ${#copies[@]} files signed, verified, and rejected after a changed byte; time-stamped, verified past the certificate's end, and left as they were by ${#failing[@]} failing time-stamp servers"
