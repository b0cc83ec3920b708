#!/usr/bin/env bash
# The receive loop under load: the same sender floods, in turns, a bare
# recvfrom loop (bench/bare_recv, the reference) and the running service,
# each for SECONDS (default 3), ROUNDS times (default 3). flood counts what
# each socket took (sent less the kernel's drops for that socket), so both
# receivers are measured the same way; the bare loop's own count checks
# that method. A rate is the receiver's only while the sender outruns it,
# which the drops show; a round without drops says only that the receiver
# kept up with the sender. Other work on the machine takes the receiver's
# CPU away at times, so each round also divides what was handled by the
# CPU time the receiving thread used (its schedstat): the rate it would
# keep with a CPU of its own, which the rest of the machine hardly moves. The two run back to back in each round, so that both meet
# the same load from the rest of the machine; the ratio is the median of
# the rounds' ratios (target: the service keeps at least 0.95 of the bare
# loop's rate). Also prints the kernel's drops and the service's memory
# after the floods.
#
#   bench/load.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: load.sh BUILD_DIR}" && pwd)
SECONDS_EACH=${LOAD_SECONDS:-2}
ROUNDS=${LOAD_ROUNDS:-7}
. "$(dirname "$0")/lib.sh"

# The receivers on the last CPU, the sender on the others: neither receiver
# ever shares a CPU with the sender, whatever the scheduler would choose.
last_cpu=$(($(nproc) - 1))
SEND_PIN=""
if [ "$last_cpu" -ge 1 ] && command -v taskset >/dev/null 2>&1; then
  BENCH_PIN="taskset -c $last_cpu"
  SEND_PIN="taskset -c 0-$((last_cpu - 1))"
fi

start_service
start_tramello
bare_port=$("$BUILD/bench/flood" --free-port)
$BENCH_PIN "$BUILD/bench/bare_recv" "$bare_port" >"$BENCH_TMP/bare.out" 2>&1 &
bare_pid=$!
BENCH_PIDS="$BENCH_PIDS $bare_pid"
wait_for_text "$BENCH_TMP/bare.out" "listening on"

field() { sed -n "s/.*\<$1=\([0-9.]*\).*/\1/p" <<<"$2"; }

# CPU time in ns of a receiver's receiving thread (the main thread).
thread_ns() { awk '{ print $1 }' "/proc/$1/task/$1/schedstat"; }

# One flood of PORT, whose receiving thread is PID: prints flood's line and
# the receiver's capacity, datagrams per second of its own CPU time.
flood_once() {
  local c0 c1 line
  c0=$(thread_ns "$2")
  line=$($SEND_PIN "$BUILD/bench/flood" "$1" "$SECONDS_EACH")
  c1=$(thread_ns "$2")
  awk -v l="$line" -v h="$(field handled "$line")" -v ns=$((c1 - c0)) \
    'BEGIN { printf "%s cpu_s=%.3f capacity=%.0f\n", l, ns / 1e9, h / (ns / 1e9) }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

bare_rates=() svc_rates=() ratios=() bare_caps=() svc_caps=() cap_ratios=()
bare_handled=0 svc_drops=0 bare_drops=0 rcvbuf=0
for round in $(seq "$ROUNDS"); do
  b=$(flood_once "$bare_port" "$bare_pid")
  t=$(flood_once "$TRAMELLO_PORT" "$TRAMELLO_PID")
  echo "round $round  bare:     $b"
  echo "round $round  tramello: $t"
  bare_rates+=("$(field rate "$b")")
  svc_rates+=("$(field rate "$t")")
  ratios+=("$(ratio "${svc_rates[-1]}" "${bare_rates[-1]}")")
  bare_caps+=("$(field capacity "$b")")
  svc_caps+=("$(field capacity "$t")")
  cap_ratios+=("$(ratio "${svc_caps[-1]}" "${bare_caps[-1]}")")
  bare_handled=$((bare_handled + $(field handled "$b")))
  bare_drops=$((bare_drops + $(field drops "$b")))
  svc_drops=$((svc_drops + $(field drops "$t")))
  rcvbuf=$((rcvbuf + $(field rcvbuf_errors "$b") + $(field rcvbuf_errors "$t")))
done

# Far above a radio's pace (a few hundred decodes a minute) and still no
# drop: the receiver is never the bottleneck in use.
paced=$($SEND_PIN "$BUILD/bench/flood" "$TRAMELLO_PORT" 2 2000 5000)

kill -TERM "$bare_pid"
wait "$bare_pid" || true
bare_counted=$(sed -n 's/^received //p' "$BENCH_TMP/bare.out")
bare=$(median "${bare_rates[@]}")
svc=$(median "${svc_rates[@]}")
echo
echo "datagrams handled per second of wall time, median of $ROUNDS rounds:"
echo "  bare recvfrom loop $bare, tramello $svc;" \
     "ratio $(median "${ratios[@]}") (median of the rounds' ratios: ${ratios[*]})"
echo "datagrams handled per second of the receiving thread's own CPU time:"
echo "  bare recvfrom loop $(median "${bare_caps[@]}"), tramello $(median "${svc_caps[@]}");" \
     "ratio $(median "${cap_ratios[@]}") (rounds: ${cap_ratios[*]})"
echo "target: ratio >= 0.95"
echo "check: the bare loop counted $bare_counted datagrams itself, flood's method says $bare_handled"
echo "kernel drops (socket full, the sender outran the reader by design): bare $bare_drops, tramello $svc_drops"
echo "tramello at 5000 datagrams/s in bursts of 64 for 2 s: $paced"
echo "Udp RcvbufErrors grew by $rcvbuf on the whole machine during the floods"
echo "tramello after the floods: VmRSS $(status_kib "$TRAMELLO_PID" VmRSS) kB, VmHWM $(status_kib "$TRAMELLO_PID" VmHWM) kB"
