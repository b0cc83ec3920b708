# Shared by the measuring scripts: starting the local HTTPS service and the
# service under test in a scratch directory, reading /proc, stopping only
# what was started here (by PID). Source it after setting BUILD.

# A command that runs the receivers (the service, the bare loop) on one
# CPU; load.sh sets it so that the sender keeps the other.
BENCH_PIN=""

BENCH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/tramello-bench.XXXXXX")
BENCH_PIDS=""

bench_cleanup() {
  for pid in $BENCH_PIDS; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $BENCH_PIDS; do
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "${BENCH_KEEP:-}" ]; then
    echo "scratch directory kept: $BENCH_TMP"
  else
    rm -rf "$BENCH_TMP"
  fi
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 10 s for a text in a file.
wait_for_text() {
  local i=0
  while ! grep -q -- "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -le 1000 ] || { echo "no \"$2\" in $1:" >&2; cat "$1" >&2; return 1; }
    sleep 0.01
  done
}

# Starts ondivia_local on a free port, with the options in SERVICE_ARGS if
# set; sets SERVICE_URL, SERVICE_LOG and SERVICE_PID.
start_service() {
  SERVICE_LOG="$BENCH_TMP/requests.jsonl"
  : >"$SERVICE_LOG"
  # shellcheck disable=SC2086  # SERVICE_ARGS is a list of options
  "$BUILD/ondivia_local" --port 0 --log "$SERVICE_LOG" ${SERVICE_ARGS:-} >"$BENCH_TMP/service.out" 2>&1 &
  SERVICE_PID=$!
  BENCH_PIDS="$BENCH_PIDS $SERVICE_PID"
  wait_for_text "$BENCH_TMP/service.out" "listening on "
  SERVICE_URL=$(sed -n 's/^listening on //p' "$BENCH_TMP/service.out")
}

# Starts a copy of tramello in its own directory (its log goes beside it),
# configured against the local service on a free UDP port of 127.0.0.1;
# returns once it listens. Sets TRAMELLO_PID, TRAMELLO_PORT, TRAMELLO_OUT.
# TRAMELLO_BIN, when set, is the program copied instead of BUILD's.
start_tramello() {
  local dir="$BENCH_TMP/tramello"
  mkdir -p "$dir"
  cp "${TRAMELLO_BIN:-$BUILD/tramello}" "$dir/tramello"
  TRAMELLO_PORT=$("$BUILD/bench/flood" --free-port)
  cat >"$dir/config.json" <<JSON
{
  "server_url": "$SERVICE_URL",
  "api_key": "bench-key",
  "udp_port": $TRAMELLO_PORT,
  "udp_bind": "127.0.0.1",
  "insecure_tls": true,
  "report_all": true${BENCH_CONFIG_EXTRA:-}
}
JSON
  TRAMELLO_OUT="$dir/stdout"
  # shellcheck disable=SC2086  # BENCH_PIN is a command and its arguments
  $BENCH_PIN "$dir/tramello" -config "$dir/config.json" >"$TRAMELLO_OUT" 2>&1 &
  TRAMELLO_PID=$!
  BENCH_PIDS="$BENCH_PIDS $TRAMELLO_PID"
  wait_for_text "$TRAMELLO_OUT" "In ascolto UDP"
}

# A field of /proc/PID/status in kB (VmRSS, VmHWM).
status_kib() {
  awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}

# utime + stime of every thread of PID, in clock ticks.
cpu_ticks() {
  # The command name in field 2 may hold blanks; count from after its ")".
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# CPU time of every thread of PID in microseconds, exact (the first field
# of each thread's schedstat is its time on a CPU in nanoseconds).
cpu_us() {
  cat /proc/"$1"/task/*/schedstat | awk '{ ns += $1 } END { printf "%d", ns / 1000 }'
}

# Voluntary context switches summed over the threads of PID.
voluntary_switches() {
  cat /proc/"$1"/task/*/status | awk '$1 == "voluntary_ctxt_switches:" { n += $2 } END { print n }'
}

# Median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
