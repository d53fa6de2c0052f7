#!/bin/sh
# Mints into $1 a CA and the server certificates it signs: a valid one for 127.0.0.1
# and localhost, two expired ones (long ago, and twelve hours ago) and a valid one for
# another name.
set -e
d=$1
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vorn net CA" \
  -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
mkdir -p "$d/db"
: > "$d/db/index.txt"
echo 1000 > "$d/db/serial"
cat > "$d/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = $d/db/index.txt
serial = $d/db/serial
new_certs_dir = $d/db
certificate = $d/ca.pem
private_key = $d/ca.key
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
CNF
leaf() {
  name=$1 cn=$2 san=$3 start=$4 end=$5
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$cn" -addext "subjectAltName=$san" \
    -keyout "$d/$name.key" -out "$d/$name.csr" 2>/dev/null
  openssl ca -batch -config "$d/ca.cnf" -startdate "$start" -enddate "$end" \
    -in "$d/$name.csr" -out "$d/$name.pem" 2>/dev/null
}
now=$(date -u +%Y%m%d%H%M%SZ)
later=$(date -u -d '+400 days' +%Y%m%d%H%M%SZ)
soon=$(date -u -d '+10 days' +%Y%m%d%H%M%SZ)
leaf valid 127.0.0.1 "IP:127.0.0.1,DNS:localhost,DNS:vorn.test" "$now" "$later"
leaf expired 127.0.0.1 "IP:127.0.0.1,DNS:localhost" 20200101000000Z 20200301000000Z
leaf other other.example "DNS:other.example" "$now" "$soon"
# Expired twelve hours ago: less than a whole day.
leaf recent 127.0.0.1 "IP:127.0.0.1" "$(date -u -d '-2 days' +%Y%m%d%H%M%SZ)" \
  "$(date -u -d '-12 hours' +%Y%m%d%H%M%SZ)"
cat "$d/valid.pem" "$d/ca.pem" > "$d/valid-chain.pem"
