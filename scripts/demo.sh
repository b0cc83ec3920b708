#!/bin/sh
# Tramello in one minute, on loopback only: starts the local stand-in for the
# Ondivia service (HTTPS, fresh self-signed certificate), runs a copy of
# Tramello against it, replays a short radio session with tramello_send,
# waits for the first batch of reception reports and prints what the service
# received.
#
#   sh scripts/demo.sh BUILD_DIR [RUN_DIR]
#
# BUILD_DIR holds the built tramello, ondivia_local and tramello_send.
# RUN_DIR (created if missing, default a fresh directory under $TMPDIR or
# /tmp) receives config.json, the copy of tramello, its tramello.log and
# the service's record; it is kept for a look afterwards.
#
# Exit status 0 when both the contact and a batch of reports reached the
# service, 1 otherwise, 2 for a wrong command line. Every process started
# here is stopped by its PID before the script ends, however it ends.
set -u

say() { printf 'demo: %s\n' "$*"; }
fail() {
  printf 'demo: ERRORE: %s\n' "$*" >&2
  exit 1
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "uso: sh scripts/demo.sh BUILD_DIR [RUN_DIR]" >&2
  exit 2
fi
BUILD=$(cd "$1" 2>/dev/null && pwd) || fail "cartella di build inesistente: $1"
for b in tramello ondivia_local tramello_send; do
  [ -x "$BUILD/$b" ] || fail "manca $BUILD/$b: compila prima (make)"
done
if [ $# -eq 2 ]; then
  mkdir -p "$2" || fail "impossibile creare $2"
  RUN=$(cd "$2" && pwd)
else
  RUN=$(mktemp -d "${TMPDIR:-/tmp}/tramello-demo.XXXXXX") || fail "impossibile creare una cartella temporanea"
fi

SERVICE_PID=""
TRAMELLO_PID=""
PRINTER_PID=""

# Asks the process to stop with SIGTERM, then insists after 5 s.
stop_pid() {
  [ -n "$1" ] || return 0
  if kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null
    n=0
    while kill -0 "$1" 2>/dev/null && [ $n -lt 50 ]; do
      sleep 0.1
      n=$((n + 1))
    done
    kill -KILL "$1" 2>/dev/null
  fi
  wait "$1" 2>/dev/null
  return 0
}

# Tramello first, so that it never talks to a service already gone; the
# printer ends by itself once Tramello has closed its end of the pipe.
# shellcheck disable=SC2317  # also run by the trap below
stop_all() {
  stop_pid "$TRAMELLO_PID"
  TRAMELLO_PID=""
  stop_pid "$PRINTER_PID"
  PRINTER_PID=""
  stop_pid "$SERVICE_PID"
  SERVICE_PID=""
}
# shellcheck disable=SC2317  # run by the trap below
cleanup() {
  stop_all
  rm -f "$RUN/tramello.fifo"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Copies standard input to standard output, each line behind the prefix $1.
prefix_lines() {
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s%s\n' "$1" "$line"
  done
}

# Polls until file $1 holds the fixed text $2, for at most $3 tenths of a
# second, or until process $4 (if given) has ended.
wait_for_text() {
  n=0
  while [ $n -lt "$3" ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    if [ $# -ge 4 ] && ! kill -0 "$4" 2>/dev/null; then
      grep -qF -- "$2" "$1" 2>/dev/null
      return
    fi
    sleep 0.1
    n=$((n + 1))
  done
  return 1
}

# A UDP port in 20000-31999 (below the usual ephemeral range) that no
# socket holds right now, read from /proc: no other tool is needed.
free_udp_port() {
  used=$(cat /proc/net/udp /proc/net/udp6 2>/dev/null |
    sed -n 's/^ *[0-9]*: [0-9A-Fa-f]*:\([0-9A-Fa-f]\{4\}\) .*/\1/p')
  while :; do
    r=$(od -An -N2 -tu2 /dev/urandom | tr -d ' \n')
    p=$((20000 + r % 12000))
    hex=$(printf '%04X' "$p")
    if ! printf '%s\n' "$used" | grep -qx "$hex"; then
      echo "$p"
      return
    fi
  done
}

say "cartella della prova: $RUN"

# --- the local service -------------------------------------------------------
: >"$RUN/requests.jsonl"
"$BUILD/ondivia_local" --port 0 --show --log "$RUN/requests.jsonl" \
  >"$RUN/service.out" 2>"$RUN/service.err" &
SERVICE_PID=$!
wait_for_text "$RUN/service.out" "listening on " 100 "$SERVICE_PID" ||
  fail "il servizio locale non parte: $(cat "$RUN/service.err")"
PORT=$(sed -n 's|^listening on https://127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' "$RUN/service.out")
[ -n "$PORT" ] || fail "porta del servizio locale illeggibile: $(cat "$RUN/service.out")"
SERVER_URL="https://127.0.0.1:$PORT"
say "servizio locale avviato (PID $SERVICE_PID) su $SERVER_URL, certificato autofirmato"

# --- Tramello ----------------------------------------------------------------
cp "$BUILD/tramello" "$RUN/tramello" || fail "impossibile copiare tramello in $RUN"

write_config() {
  (
    umask 077
    cat >"$RUN/config.json" <<EOF
{
  "server_url": "$SERVER_URL",
  "api_key": "demo-0123456789abcdef",
  "udp_port": $1,
  "udp_bind": "127.0.0.1",
  "insecure_tls": true,
  "report_all": true
}
EOF
  )
}

# Another program may take the port between the look in /proc and the bind;
# Tramello then stops at once, and another port is tried.
attempt=1
while :; do
  UDP_PORT=$(free_udp_port)
  write_config "$UDP_PORT"
  : >"$RUN/tramello.log"
  rm -f "$RUN/tramello.fifo"
  mkfifo "$RUN/tramello.fifo" || fail "impossibile creare $RUN/tramello.fifo"
  prefix_lines '[tramello] ' <"$RUN/tramello.fifo" &
  PRINTER_PID=$!
  "$RUN/tramello" >"$RUN/tramello.fifo" 2>&1 &
  TRAMELLO_PID=$!
  STARTED=$(date +%s)
  # The key check may take up to its 15 s limit before the socket opens.
  if wait_for_text "$RUN/tramello.log" "In ascolto UDP :$UDP_PORT " 200 "$TRAMELLO_PID"; then
    break
  fi
  stop_pid "$TRAMELLO_PID"
  TRAMELLO_PID=""
  stop_pid "$PRINTER_PID"
  PRINTER_PID=""
  if grep -qF "ERRORE apertura UDP" "$RUN/tramello.log" && [ $attempt -lt 5 ]; then
    say "porta UDP $UDP_PORT occupata, ne provo un'altra"
    attempt=$((attempt + 1))
    continue
  fi
  fail "tramello non si è messo in ascolto: vedi $RUN/tramello.log"
done
say "tramello avviato (PID $TRAMELLO_PID) in ascolto su 127.0.0.1:$UDP_PORT"

# --- the radio session -------------------------------------------------------
say "il programma radio (tramello_send) invia una breve sessione sui 20 m"
{
  "$BUILD/tramello_send" --port "$UDP_PORT" session --pace-ms 800 2>&1
  echo $? >"$RUN/send.rc"
} | prefix_lines '[radio]    '
[ "$(cat "$RUN/send.rc" 2>/dev/null)" = 0 ] || fail "tramello_send non è riuscito a inviare la sessione"

wait_for_text "$RUN/requests.jsonl" '"path":"/api/qso"' 200 "$TRAMELLO_PID" ||
  fail "il contatto non è arrivato al servizio: vedi $RUN/tramello.log"

# The flusher's first tick comes 30 s after Tramello started.
left=$((STARTED + 30 - $(date +%s)))
[ $left -lt 0 ] && left=0
say "contatto ricevuto; attendo il primo invio dei report di ricezione (ogni 30 s, ancora circa $left s)"
wait_for_text "$RUN/requests.jsonl" '"path":"/api/reports"' $(((left + 15) * 10)) "$TRAMELLO_PID" ||
  fail "nessun report di ricezione arrivato al servizio entro $((left + 15)) s"

say "fermo tramello e il servizio locale"
stop_all

echo
say "ecco cosa ha ricevuto il servizio:"
echo
sed '/^listening on /d' "$RUN/service.out"
echo
reports=$(sed -n '/^POST \/api\/reports$/,/^[A-Z]* \//p' "$RUN/service.out" | grep -c '^    {')
say "riuscita: 1 contatto e $reports report di ricezione arrivati al servizio"
say "config.json, tramello.log e le richieste ricevute (requests.jsonl) restano in $RUN"
exit 0
