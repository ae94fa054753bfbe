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
# Without the two files nothing is signed and one line says so. A file is replaced only by a copy
# whose signature verified.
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

trusted=${BRIXEL_SIGN_CA:-}
if [[ -z "$trusted" ]]; then
  trusted=$(mktemp)
  trap 'rm -f "$trusted"' EXIT
  system_bundle=/etc/ssl/certs/ca-certificates.crt
  {
    if [[ -r $system_bundle ]]; then cat "$system_bundle"; fi
    if grep -q -- '-----BEGIN CERTIFICATE-----' "$cert"; then cat "$cert"; else openssl x509 -inform DER -in "$cert"; fi
  } >"$trusted"
fi

for file in "$@"; do
  signed="$file.signed"
  log="$file.signing.log"
  args=(sign -certs "$cert" -key "$key" -h sha256 -in "$file" -out "$signed")
  rm -f "$signed"
  status=0
  if [[ -n "${BRIXEL_SIGN_PASS+set}" ]]; then
    # printf is a shell builtin: the password shows in no process's arguments.
    osslsigncode "${args[@]}" -readpass /dev/fd/3 3< <(printf '%s' "$BRIXEL_SIGN_PASS") >"$log" 2>&1 || status=$?
  else
    osslsigncode "${args[@]}" >"$log" 2>&1 || status=$?
  fi
  if ((status != 0)) || ! osslsigncode verify -CAfile "$trusted" -in "$signed" >>"$log" 2>&1; then
    echo "Code signing: signing or verifying $file failed:" >&2
    tail -n 5 "$log" >&2
    rm -f "$signed" "$log"
    exit 1
  fi
  rm -f "$log"
  chmod --reference="$file" "$signed"
  mv "$signed" "$file"
  echo "Code signing: $(basename "$file") signed (SHA-256) and verified"
done
