#!/usr/bin/env bash
# Forwarding latency behind contacts: with forward_to and retry_failed, COUNT
# (default 200) contacts, each followed 1 ms later by a decode; the time from
# each decode's send to its arrival at the forward target, while the
# service handles the contact before it (writing it ahead into the outbox:
# two flushes). TRAMELLO_BIN measures another build's program with this
# build's tools (a build from before a change, say).
#
#   bench/forward_latency.sh BUILD_DIR
#   TRAMELLO_BIN=../base/build/tramello bench/forward_latency.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: forward_latency.sh BUILD_DIR}" && pwd)
COUNT=${LATENCY_COUNT:-200}
. "$(dirname "$0")/lib.sh"

target=$("$BUILD/bench/flood" --free-port)
BENCH_CONFIG_EXTRA=",\"retry_failed\": true, \"forward_to\": [\"127.0.0.1:$target\"]${BENCH_CONFIG_EXTRA:-}"
start_service
start_tramello
echo "forwarded decode behind a contact: $("$BUILD/bench/contact_latency" forward "$TRAMELLO_PORT" "$target" "$COUNT")"
uploaded=$(grep -c -- '-> inviato' "$TRAMELLO_OUT" || true)
echo "tramello logged $uploaded uploads as sent (of $COUNT)"
