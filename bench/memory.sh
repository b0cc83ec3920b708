#!/usr/bin/env bash
# Memory. The floor: a minimal program that links libcurl and made one
# HTTPS request (bench/floor). The running service: resident set after
# start and after CONTACTS contacts (default 10 000, up to 32 under way at
# once). The report path: 10^6 distinct stations over simulated hours with
# an injected clock (bench/station_memory, which made one HTTPS request
# with the service's client first). Targets: within 1.25x of the floor, and
# flat within 1 MiB as stations come and go (growth from the first
# checkpoint after the five-minute window is full to the last). A flood:
# STATIONS distinct stations in 14 simulated seconds, then the usual
# traffic for two repeat windows; target: the resident set back within
# 1.25x of its value at start.
#
#   bench/memory.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: memory.sh BUILD_DIR}" && pwd)
CONTACTS=${MEMORY_CONTACTS:-10000}
STATIONS=${MEMORY_STATIONS:-1000000}
. "$(dirname "$0")/lib.sh"

start_service
floor=$("$BUILD/bench/floor" "$SERVICE_URL/api/ping" --insecure)
floor_kib=$(sed -n 's/.*rss_kib=\([0-9]*\).*/\1/p' <<<"$floor")
echo "floor (libcurl, one HTTPS request): $floor"

start_tramello
sleep 1
start_kib=$(status_kib "$TRAMELLO_PID" VmRSS)
echo "tramello after start: VmRSS $start_kib kB"
"$BUILD/bench/contact_latency" udp "$TRAMELLO_PORT" "$SERVICE_LOG" "$CONTACTS" 32 >/dev/null
sleep 0.5
contacts_kib=$(status_kib "$TRAMELLO_PID" VmRSS)
echo "tramello after $CONTACTS contacts: VmRSS $contacts_kib kB, VmHWM $(status_kib "$TRAMELLO_PID" VmHWM) kB" \
     "($(grep -c -- '-> inviato' "$TRAMELLO_OUT" || true) logged as sent)"

"$BUILD/bench/station_memory" "$SERVICE_URL" --insecure "$STATIONS" | tee "$BENCH_TMP/stations.out"
steady_kib=$(awk -F'rss_kib=' '/stations=100000 /{ split($2, a, " "); print a[1] }' "$BENCH_TMP/stations.out")
last=$(tail -n 1 "$BENCH_TMP/stations.out")
last_kib=$(sed -n 's/.*rss_kib=\([0-9]*\).*/\1/p' <<<"$last")
last_hwm=$(sed -n 's/.*hwm_kib=\([0-9]*\).*/\1/p' <<<"$last")
"$BUILD/bench/station_memory" "$SERVICE_URL" --insecure "$STATIONS" --flood | tee "$BENCH_TMP/flood.out"
flood=$(tail -n 1 "$BENCH_TMP/flood.out")

echo
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "tramello after start:        $(ratio "$start_kib" "$floor_kib") x floor (target <= 1.25)"
echo "tramello after $CONTACTS contacts: $(ratio "$contacts_kib" "$floor_kib") x floor, $((contacts_kib - start_kib)) kB more than after start"
echo "report path, $STATIONS stations: $(ratio "$last_kib" "$floor_kib") x floor (VmHWM $(ratio "$last_hwm" "$floor_kib") x);" \
     "$((last_kib - steady_kib)) kB growth from 10^5 stations to the end (target <= 1024)"
echo "after a flood of $STATIONS stations and two repeat windows: $(sed -n 's/.*ratio=\([0-9.]*\).*/\1/p' <<<"$flood") x start (target <= 1.25; $flood)"
