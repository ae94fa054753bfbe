#!/usr/bin/env bash
# Usage: sign-pe.sh FILE...
# Authenticode-signs each PE file in place (SHA-256, osslsigncode) and verifies the signature, when
# a code-signing certificate and its key are given as files:
#   BRIXEL_SIGN_CERT  certificate (PEM or DER), with its chain if any
#   BRIXEL_SIGN_KEY   private key (PEM or DER)
#   BRIXEL_SIGN_PASS  the key's password, if it has one: read from the environment only, handed
#                     to osslsigncode through a pipe, never printed or put on a command line
#   BRIXEL_SIGN_CA    the certificates the verification trusts (PEM); by default the system's CA
#                     bundle and BRIXEL_SIGN_CERT itself, so that both a self-signed certificate and
#                     one that comes with its intermediates but without its root verify
# Time stamps (RFC 3161): a signature without one stops verifying when the certificate expires.
#   BRIXEL_SIGN_TIMESTAMP_URL   one or more time-stamp servers' URLs (http:// or https://),
#                     separated by blanks or newlines; for each file they are tried in this order
#                     until one gives a time stamp that verifies
#   BRIXEL_SIGN_TSA_CA  the certificates a time stamp's verification trusts (PEM); by default the
#                     system's CA bundle
#   BRIXEL_SIGN_TIMESTAMP_WAIT  seconds one server may take to answer (default 60)
# Without the two files nothing is signed and one line says so; without a URL one line says that
# the signatures are not time-stamped. Given a URL, no file is signed without a verified time stamp.
# All files are signed into temporaries first, and replaced only once every one of them verified:
# a failure leaves every file as it was.
set -euo pipefail

cert=${BRIXEL_SIGN_CERT:-}
key=${BRIXEL_SIGN_KEY:-}
if [[ -z "$cert" && -z "$key" ]]; then
  echo "Code signing: BRIXEL_SIGN_CERT and BRIXEL_SIGN_KEY are not set; nothing is signed."
  exit 0
fi
if [[ -z "$cert" || -z "$key" ]]; then
  echo "Code signing: set both BRIXEL_SIGN_CERT and BRIXEL_SIGN_KEY, or neither." >&2
  exit 1
fi
for f in "$cert" "$key"; do
  [[ -r "$f" ]] || { echo "Code signing: cannot read $f" >&2; exit 1; }
done
command -v osslsigncode >/dev/null || { echo "Code signing: osslsigncode is not installed" >&2; exit 1; }
command -v timeout >/dev/null || { echo "Code signing: timeout (coreutils) is not installed" >&2; exit 1; }

urls=()
read -r -d '' -a urls < <(printf '%s' "${BRIXEL_SIGN_TIMESTAMP_URL:-}") || true
for url in "${urls[@]}"; do
  [[ "$url" =~ ^https?://[^[:space:],]+$ ]] ||
    { echo "Code signing: BRIXEL_SIGN_TIMESTAMP_URL holds \"$url\", which is not an http:// or https:// URL (separate several with blanks)" >&2; exit 1; }
done
tsa_ca=${BRIXEL_SIGN_TSA_CA:-/etc/ssl/certs/ca-certificates.crt}
wait_s=${BRIXEL_SIGN_TIMESTAMP_WAIT:-60}
if ((${#urls[@]})); then
  [[ -r "$tsa_ca" ]] || { echo "Code signing: cannot read the time-stamp servers' CA certificates $tsa_ca (BRIXEL_SIGN_TSA_CA)" >&2; exit 1; }
  [[ "$wait_s" =~ ^[1-9][0-9]*$ ]] || { echo "Code signing: BRIXEL_SIGN_TIMESTAMP_WAIT must be a whole number of seconds, not \"$wait_s\"" >&2; exit 1; }
fi

# Everything made here; removed on any exit, so a failure leaves only the files as they were.
temporaries=()
trap 'rm -f -- "${temporaries[@]}"' EXIT

trusted=${BRIXEL_SIGN_CA:-}
if [[ -z "$trusted" ]]; then
  trusted=$(mktemp)
  temporaries+=("$trusted")
  system_bundle=/etc/ssl/certs/ca-certificates.crt
  {
    if [[ -r $system_bundle ]]; then cat "$system_bundle"; fi
    if grep -q -- '-----BEGIN CERTIFICATE-----' "$cert"; then cat "$cert"; else openssl x509 -inform DER -in "$cert"; fi
  } >"$trusted"
fi

if ((${#urls[@]} == 0)); then
  echo "Code signing: BRIXEL_SIGN_TIMESTAMP_URL is not set; the signatures are not time-stamped and stop verifying when the certificate expires."
fi

# osslsigncode 2.6 and later fetch the certificates' revocation lists while verifying: bounded too.
verify_wait_s=300
# Verifies the signature of $1, and with $2 set its time stamp against the TSA's certificates.
# osslsigncode exits 0 when only the time stamp fails, so its verdict line is read as well.
verify() {
  if [[ -z "${2:-}" ]]; then
    timeout --kill-after=5 "$verify_wait_s" osslsigncode verify -CAfile "$trusted" -in "$1"
    return
  fi
  local out
  out=$(timeout --kill-after=5 "$verify_wait_s" osslsigncode verify -CAfile "$trusted" -TSA-CAfile "$tsa_ca" -in "$1" 2>&1) || { printf '%s\n' "$out"; return 1; }
  printf '%s\n' "$out"
  grep -q '^Timestamp Server Signature verification: ok' <<<"$out" &&
    ! grep -q '^Timestamp Server Signature verification: failed' <<<"$out"
}

done_lines=()
for file in "$@"; do
  name=$(basename "$file")
  signed="$file.signed" stamped="$file.stamped" log="$file.signing.log"
  temporaries+=("$signed" "$stamped" "$log")
  rm -f -- "$signed" "$stamped"
  args=(sign -certs "$cert" -key "$key" -h sha256 -in "$file" -out "$signed")
  status=0
  if [[ -n "${BRIXEL_SIGN_PASS+set}" ]]; then
    # printf is a shell builtin: the password shows in no process's arguments.
    osslsigncode "${args[@]}" -readpass /dev/fd/3 3< <(printf '%s' "$BRIXEL_SIGN_PASS") >"$log" 2>&1 || status=$?
  else
    osslsigncode "${args[@]}" >"$log" 2>&1 || status=$?
  fi
  if ((status != 0)) || ! verify "$signed" >>"$log" 2>&1; then
    echo "Code signing: signing or verifying $file failed; nothing was replaced:" >&2
    tail -n 5 "$log" >&2
    exit 1
  fi
  if ((${#urls[@]} == 0)); then
    done_lines+=("Code signing: $name signed (SHA-256) and verified")
    continue
  fi
  # The key has signed once; each server in turn only adds its countersignature to that signature.
  stamped_by="" reasons=""
  for url in "${urls[@]}"; do
    rm -f -- "$stamped"
    status=0
    timeout --kill-after=5 "$wait_s" osslsigncode add -ts "$url" -h sha256 -in "$signed" -out "$stamped" >"$log" 2>&1 || status=$?
    if ((status == 124 || status == 137)); then
      reasons+="; $url: no answer within $wait_s s"
    elif ((status != 0)); then
      if grep -q 'HTTP failure' "$log"; then
        reasons+="; $url: not reached"
      else
        reasons+="; $url: no time stamp in its answer"
      fi
    elif ! verify "$stamped" stamp >"$log" 2>&1; then
      reasons+="; $url: its time stamp does not verify against $tsa_ca"
    else
      stamped_by=$url
      mv -f -- "$stamped" "$signed"
      break
    fi
  done
  if [[ -z "$stamped_by" ]]; then
    echo "Code signing: no time-stamp server gave $name a time stamp that verifies (${reasons#; }); nothing was replaced." >&2
    exit 1
  fi
  done_lines+=("Code signing: $name signed (SHA-256), time-stamped by $stamped_by and verified")
done

for file in "$@"; do
  chmod --reference="$file" "$file.signed"
done
for file in "$@"; do
  mv -f -- "$file.signed" "$file"
done
printf '%s\n' "${done_lines[@]+"${done_lines[@]}"}"
