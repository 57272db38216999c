#!/usr/bin/env bash
# A throw-away PKI for the tests, made with the openssl command-line tool.
#
#   pki.sh init <dir>                      ca.crt/ca.key: the test root (also the cloud root of the
#                                          end-to-end build); wrong-ca.crt/wrong-ca.key: an unrelated root
#   pki.sh root <dir> <name> <subject>    <name>.crt/<name>.key: another self-signed root with that subject
#   pki.sh intermediate <dir> <name> <subject>
#                                          <name>.crt/<name>.key: a CA signed by ca with that subject
#                                          (UTF-8, e.g. "/C=CH/O=Zürich AG/CN=Zürich AG Issuing CA")
#   pki.sh issue <dir> <name> <dns>...     <name>.crt/<name>.key: a server certificate signed by ca,
#                                          common name = the first dns name, every dns name in the SAN
#   pki.sh der <dir> <name>                <name>.der: <name>.crt's first certificate in DER (what a
#                                          "CA Issuers" URL serves)
#
# Keys are EC P-256 (PKI_KEY_ALG=rsa gives RSA 2048, rsa:<bits> RSA of that size). Certificates
# are valid from now for PKI_DAYS days (default 30); PKI_NOT_AFTER=<YYYYMMDDHHMMSSZ> makes issue
# end a server certificate's validity at that moment instead (99991231235959Z: "no well-defined
# expiration"), PKI_NOT_BEFORE=<YYYYMMDDHHMMSSZ> start it then (in the future: not yet valid).
# PKI_ISSUER=<name> makes issue sign with the intermediate <name> instead of ca; <name>.crt then
# holds the server certificate followed by the intermediate's (the chain a server sends), unless
# PKI_SEND_CHAIN=0 (a server that leaves its intermediate out). PKI_AIA=<url> names, in the
# server certificate's Authority Information Access, where its issuer's certificate can be
# fetched ("CA Issuers").
set -euo pipefail

usage() { sed -n '2,24p' "$0" >&2; exit 2; }

keyopts() {
  case "${PKI_KEY_ALG:-ec}" in
    rsa) echo "-newkey rsa:2048" ;;
    rsa:*) echo "-newkey rsa:${PKI_KEY_ALG#rsa:}" ;;
    *) echo "-newkey ec -pkeyopt ec_paramgen_curve:P-256" ;;
  esac
}

days="${PKI_DAYS:-30}"

make_root() {  # dir, file stem, subject
  local dir="$1" stem="$2" subject="$3"
  # shellcheck disable=SC2046
  openssl req -x509 $(keyopts) -nodes -days "$days" -subj "$subject" \
    -keyout "$dir/$stem.key" -out "$dir/$stem.crt" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
}

cmd="${1:-}"; [[ $# -ge 2 ]] || usage
dir="$2"
mkdir -p "$dir"
case "$cmd" in
  init)
    make_root "$dir" ca "/C=NL/O=Reachmark Test/CN=Reachmark Test Root CA"
    make_root "$dir" wrong-ca "/C=NL/O=Unrelated Test/CN=Unrelated Test Root CA"
    ;;
  root)
    [[ $# -eq 4 ]] || usage
    make_root "$dir" "$3" "$4"
    ;;
  intermediate)
    [[ $# -eq 4 ]] || usage
    name="$3" subject="$4"
    [[ -f "$dir/ca.crt" && -f "$dir/ca.key" ]] || { echo "pki.sh: $dir has no ca (run init first)" >&2; exit 1; }
    # shellcheck disable=SC2046
    openssl req -x509 -utf8 $(keyopts) -nodes -subj "$subject" -keyout "$dir/$name.key" -out "$dir/$name.crt" \
      -CA "$dir/ca.crt" -CAkey "$dir/ca.key" -set_serial "0x$(printf '%04x%04x' $RANDOM $RANDOM)" -days "$days" \
      -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -addext "subjectKeyIdentifier=hash" \
      -addext "authorityKeyIdentifier=keyid" 2>/dev/null
    ;;
  issue)
    [[ $# -ge 4 ]] || usage
    name="$3"; shift 3
    issuer="${PKI_ISSUER:-ca}"
    [[ -f "$dir/$issuer.crt" && -f "$dir/$issuer.key" ]] || { echo "pki.sh: $dir has no $issuer (run init first)" >&2; exit 1; }
    san=""
    for d in "$@"; do san+="${san:+,}DNS:$d"; done
    serial="0x$(printf '%04x%04x%04x%04x' $RANDOM $RANDOM $RANDOM $RANDOM)"
    aia=()
    [[ -z "${PKI_AIA:-}" ]] || aia=(-addext "authorityInfoAccess=caIssuers;URI:$PKI_AIA")
    if [[ -n "${PKI_NOT_AFTER:-}" || -n "${PKI_NOT_BEFORE:-}" ]]; then
      not_after="${PKI_NOT_AFTER:-$(date -u -d "+$days days" +%Y%m%d%H%M%SZ)}"
      not_before="${PKI_NOT_BEFORE:-$(date -u +%Y%m%d%H%M%SZ)}"
      # "openssl req" counts only days; "openssl ca" takes an end date, and wants a small
      # database of its own.
      db="$(mktemp -d)"
      : >"$db/index.txt"
      cat >"$db/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $db/index.txt
new_certs_dir = $db
default_md = sha256
policy = any
unique_subject = no
rand_serial = yes
[any]
commonName = supplied
CNF
      cat >"$db/ext.cnf" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
${PKI_AIA:+authorityInfoAccess=caIssuers;URI:$PKI_AIA}
EXT
      # shellcheck disable=SC2046
      openssl req -new $(keyopts) -nodes -subj "/CN=$1" -keyout "$dir/$name.key" -out "$db/req.csr" 2>/dev/null
      openssl ca -batch -notext -config "$db/ca.cnf" -cert "$dir/$issuer.crt" -keyfile "$dir/$issuer.key" \
        -in "$db/req.csr" -out "$dir/$name.crt" -extfile "$db/ext.cnf" -startdate "$not_before" -enddate "$not_after" \
        2>/dev/null || { rm -rf "$db"; echo "pki.sh: openssl ca failed" >&2; exit 1; }
      rm -rf "$db"
    else
      # shellcheck disable=SC2046
      openssl req -x509 $(keyopts) -nodes -subj "/CN=$1" -keyout "$dir/$name.key" -out "$dir/$name.crt" \
        -CA "$dir/$issuer.crt" -CAkey "$dir/$issuer.key" -set_serial "$serial" -days "$days" \
        -addext "basicConstraints=critical,CA:FALSE" \
        -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
        -addext "extendedKeyUsage=serverAuth" \
        -addext "subjectAltName=$san" \
        -addext "subjectKeyIdentifier=hash" \
        -addext "authorityKeyIdentifier=keyid" "${aia[@]}" 2>/dev/null
    fi
    [[ "$issuer" == ca || "${PKI_SEND_CHAIN:-1}" == 0 ]] || cat "$dir/$issuer.crt" >>"$dir/$name.crt"
    ;;
  der)
    [[ $# -eq 3 ]] || usage
    openssl x509 -in "$dir/$3.crt" -outform DER -out "$dir/$3.der"
    ;;
  *) usage ;;
esac
