#!/usr/bin/env bash
# Contact latency: COUNT (default 200) QSO Logged datagrams sent one by one
# to the running service; the time from each send to the request's arrival
# at the local HTTPS service (the line it writes to its request log), and
# in the same run the same for a bare libcurl POST on a warm connection to
# the same service. Target: median under 5 ms.
#
#   bench/latency.sh BUILD_DIR
#   BENCH_CONFIG_EXTRA=',"retry_failed": true' bench/latency.sh BUILD_DIR
# The second form writes each contact into the outbox before its upload and
# removes it after (two flushes before, one after).
set -euo pipefail

BUILD=$(cd "${1:?usage: latency.sh BUILD_DIR}" && pwd)
COUNT=${LATENCY_COUNT:-200}
. "$(dirname "$0")/lib.sh"

start_service
start_tramello
svc=$("$BUILD/bench/contact_latency" udp "$TRAMELLO_PORT" "$SERVICE_LOG" "$COUNT")
ref=$("$BUILD/bench/contact_latency" curl "$SERVICE_URL" "$SERVICE_LOG" "$COUNT")
echo "tramello, datagram to arrival: $svc"
echo "bare libcurl, warm connection: $ref"
uploaded=$(grep -c -- '-> inviato' "$TRAMELLO_OUT" || true)
echo "tramello logged $uploaded uploads as sent (of $COUNT)"
