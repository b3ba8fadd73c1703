#!/bin/sh
# A 100,000-record zone through the real server: start-up to first answer,
# AXFR out to kdig, the zone built from a hosts file of as many names, and
# the transfer in from a knotd primary (which must be
# on port 53, so run as root), with the server's RSS.
#
#   bench/zone_transfer_bench.sh BUILD_DIR BENCH_BUILD_DIR [records]
set -eu
build=$1
bench=$2
records=${3:-100000}
work=$(mktemp -d /tmp/zone-transfer-bench.XXXXXX)
port=25353
primary=127.45.0.1
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# User and system CPU time of the process, in clock ticks.
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Waits (at most 60 s) until the server answers the name with an address.
wait_answer() {
  i=0
  until dig @127.0.0.1 -p "$1" +time=1 +tries=1 +short "$2" A 2>/dev/null | grep -q '^[0-9]'; do
    i=$((i + 1))
    [ $i -lt 600 ] || { echo "no answer for $2" >&2; exit 1; }
      sleep 0.05
  done
}
start_server() {  # folder settings...
  folder=$1
  shift
  printf '[Quorin]\nPort=%s\nDirectory=%s/\nLogDir=%s/\nAutoIf=0\nDomain=home.lan\n%s\n' \
    "$port" "$folder" "$folder" "$*" >"$folder/quorin.conf"
  [ -f "$folder/hosts" ] || printf '127.0.0.1 localhost\n' >"$folder/hosts"
  : >"$folder/resolv.conf"
  VELTRIN_CONFIG=$folder/quorin.conf VELTRIN_HOSTS=$folder/hosts VELTRIN_RESOLV_CONF=$folder/resolv.conf \
    VELTRIN_PIPE=$folder/control "$build/nimbard" -debug >"$folder/nimbard.out" 2>&1 &
  server=$!
  pids="$pids $server"
}
stop_server() {
  kill "$server"
  wait "$server" 2>/dev/null || true
}

# The zone file (zone_load_bench writes it and saves it back).
mkdir -p "$work/out"
"$bench/bench/zone_load_bench" "$records" "$work/out" >/dev/null
last=h$((records - 6)).home.lan

t0=$(now)
start_server "$work/out"
wait_answer $port "$last"
t1=$(now)
echo "start-up to first answer: $(echo "$t1 - $t0" | bc) s; server RSS $(rss "$server") KiB"
ticks=$(getconf CLK_TCK)
for round in 1 2 3; do
  c0=$(cpu "$server")
  t0=$(now)
  got=$(kdig @127.0.0.1 -p $port +time=20 +retry=0 AXFR home.lan | grep -c -v '^;' || true)
  t1=$(now)
  c1=$(cpu "$server")
  echo "AXFR out to kdig: $got records in $(echo "$t1 - $t0" | bc) s (server CPU $(echo "($c1 - $c0) / $ticks" | bc -l | cut -c1-5) s)"
done
stop_server

# Empty server for the RSS of the process itself.
mkdir -p "$work/empty"
start_server "$work/empty"
wait_answer $port localhost
echo "server RSS with an empty zone: $(rss "$server") KiB"
stop_server

# No name.db: the zone is built from a hosts file of as many names.
mkdir -p "$work/hosts"
awk -v n="$records" 'BEGIN { print "127.0.0.1 localhost"
  for (i = 0; i < n; i++) printf "10.%d.%d.%d h%d.home.lan\n", int(i / 65536) % 256, int(i / 256) % 256, i % 256, i }' \
  >"$work/hosts/hosts"
t0=$(now)
start_server "$work/hosts"
wait_answer $port "h$((records - 1)).home.lan"
t1=$(now)
echo "hosts file of $records names to first answer: $(echo "$t1 - $t0" | bc) s; server RSS $(rss "$server") KiB"
stop_server

# Transfer in from knotd.
mkdir -p "$work/knot" "$work/in"
cp "$work/out/name.db" "$work/knot/home.lan.zone"
ip addr add $primary/8 dev lo 2>/dev/null || true
cat >"$work/knot/knot.conf" <<CONF
server:
  rundir: "$work/knot"
  listen: $primary@53
database:
  storage: "$work/knot"
acl:
  - id: xfr
    address: 127.0.0.0/8
    action: transfer
zone:
  - domain: home.lan
    file: "$work/knot/home.lan.zone"
    acl: xfr
CONF
/usr/sbin/knotd -c "$work/knot/knot.conf" >"$work/knot/knotd.log" 2>&1 &
pids="$pids $!"
i=0
until dig @$primary +time=1 +tries=1 +short "$last" A | grep -q '^[0-9]'; do
  i=$((i + 1))
  [ $i -lt 200 ] || { echo "knotd did not start" >&2; exit 1; }
  sleep 0.1
done
t0=$(now)
start_server "$work/in" "Primary=$primary"
wait_answer $port "$last"
t1=$(now)
echo "start-up and transfer in from knotd to first answer: $(echo "$t1 - $t0" | bc) s; server RSS $(rss "$server") KiB"
grep -i 'transfer' "$work/in/nimbard.out" | tail -2 || true
stop_server
