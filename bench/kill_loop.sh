#!/usr/bin/env bash
# Kill loop: KILLS (default 60) runs of the service with retry_failed, each
# sent PER_RUN (default 5) contacts of their own call, and each ended, at a
# random moment while those contacts are being uploaded to a local service
# that answers after DELAY_MS (default 150) ms, by SIGKILL and SIGTERM in
# turn; then one last run that sends whatever waits. Counts the contacts
# sent as datagrams, logged ("QSO loggato"), received by the service, lost
# (logged but never received) and received more than once, with the window
# each duplicate fell in. With FAIL_FIRST=N the service answers the first N
# contact uploads with 503, so that contacts are kept and retried too; those
# N are not counted as received.
#
#   bench/kill_loop.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: kill_loop.sh BUILD_DIR}" && pwd)
KILLS=${KILLS:-60}
PER_RUN=${PER_RUN:-5}
. "$(dirname "$0")/lib.sh"

FAIL_FIRST=${FAIL_FIRST:-0}
SERVICE_ARGS="--delay /api/qso=${DELAY_MS:-150}"
if ((FAIL_FIRST > 0)); then SERVICE_ARGS="$SERVICE_ARGS --answer-first /api/qso=$FAIL_FIRST:503"; fi
start_service
BENCH_CONFIG_EXTRA=',"retry_failed": true'
dir="$BENCH_TMP/tramello"
sent=0

# Ends the running copy with `sig` and forgets its PID, which may be reused.
end_tramello() {
  kill "-$1" "$TRAMELLO_PID" 2>/dev/null || true
  wait "$TRAMELLO_PID" 2>/dev/null || true
  BENCH_PIDS=${BENCH_PIDS/ $TRAMELLO_PID/}
}

for ((k = 1; k <= KILLS; k++)); do
  start_tramello
  for ((i = 0; i < PER_RUN; i++)); do
    sent=$((sent + 1))
    "$BUILD/tramello_send" --port "$TRAMELLO_PORT" \
      qso "$(printf 'K%05d' "$sent")" FN42 14074000 FT8 -10 -10 >/dev/null
    sleep "0.0$((RANDOM % 10))"
  done
  sleep "0.$((RANDOM % 10))"
  if ((k % 2)); then end_tramello KILL; else end_tramello TERM; fi
done

start_tramello
for ((i = 0; i < 600; i++)); do
  compgen -G "$dir/outbox/*.json" >/dev/null || break
  sleep 0.1
done
sleep 1
end_tramello TERM

log="$dir/tramello.log"
calls() { grep -o 'K[0-9]\{5\}' | sort; }
logged=$(grep 'QSO loggato: ' "$log" | calls | uniq)
received=$(grep '"path":"/api/qso"' "$SERVICE_LOG" | tail -n "+$((FAIL_FIRST + 1))" | calls)
lost=$(comm -23 <(echo "$logged") <(echo "$received" | uniq) | grep -c . || true)
twice=$(echo "$received" | uniq -d)
echo "runs ended: $KILLS ($(((KILLS + 1) / 2)) SIGKILL, $((KILLS / 2)) SIGTERM), then one to send what waits"
echo "contacts sent as datagrams: $sent; logged: $(echo "$logged" | grep -c .)" \
  "(the rest were still in the socket at a stop); received: $(echo "$received" | uniq | grep -c .)"
echo "lost (logged, never received): $lost"
echo "received more than once: $(echo "$twice" | grep -c . || true)"
# Where the stop came for each duplicate: a first upload with no line after
# it, or a kept contact's retry; either way after the service had it and
# before its answer and the unlink.
for call in $twice; do
  after=$(grep -A1 "QSO loggato: $call " "$log" | tail -n 1)
  case "$after" in
    *"-> inviato: "*) echo "  answered, then sent again (a fault)" ;;
    *"-> ERRORE invio: "*) echo "  kept, stopped during a retry after the service had it" ;;
    *) echo "  stopped during its first upload after the service had it" ;;
  esac
done | sort | uniq -c
grep -c -- '-> inviato (reinvio)' "$log" | sed 's/^/resent at a later start: /'
