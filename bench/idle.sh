#!/usr/bin/env bash
# Idle: the running service with no datagrams for IDLE_SECONDS (default
# 60): CPU time (utime + stime of /proc/PID/stat, in clock ticks) and
# voluntary context switches summed over its threads, with each thread's
# share. Target: 0 ticks, a few switches a minute (the flusher's 30 s tick).
# Ticks are charged by sampling, so a wake-up that meets a timer interrupt
# costs a whole tick; the exact CPU time from schedstat is printed too.
#
#   bench/idle.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: idle.sh BUILD_DIR}" && pwd)
IDLE=${IDLE_SECONDS:-60}
. "$(dirname "$0")/lib.sh"

start_service
start_tramello
sleep 2  # start-up done
per_thread() {
  for t in /proc/"$TRAMELLO_PID"/task/*; do
    printf '%s=%s ' "$(cat "$t/comm")/${t##*/}" \
      "$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$t/status")"
  done
}
ticks0=$(cpu_ticks "$TRAMELLO_PID")
us0=$(cpu_us "$TRAMELLO_PID")
switches0=$(voluntary_switches "$TRAMELLO_PID")
threads0=$(per_thread)
sleep "$IDLE"
ticks1=$(cpu_ticks "$TRAMELLO_PID")
us1=$(cpu_us "$TRAMELLO_PID")
switches1=$(voluntary_switches "$TRAMELLO_PID")
echo "over $IDLE s idle: $((ticks1 - ticks0)) CPU ticks (utime+stime, $(getconf CLK_TCK)/s; target 0)," \
     "$((switches1 - switches0)) voluntary context switches (target: a few)"
echo "exact CPU time over the same $IDLE s (schedstat): $((us1 - us0)) microseconds"
echo "switches per thread, before: $threads0"
echo "switches per thread, after:  $(per_thread)"
