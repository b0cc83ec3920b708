#!/usr/bin/env bash
# Everything `make bench` measures, in order, with the command behind each
# figure, then the table of the receive path's targets: the figures of the
# receive path before it read in batches and filtered repeats without a
# lock ("before"), the target, and what this build measures ("now").
# BENCH_IDLE=0 leaves out the 60 s idle measure.
#
#   bench/run_all.sh BUILD_DIR
set -euo pipefail

BUILD=${1:?usage: run_all.sh BUILD_DIR}
here=$(dirname "$0")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
section() { printf '\n== %s\n\n' "$*"; }

section "Time per hot path: $BUILD/bench/hot_paths_bench"
"$BUILD/bench/hot_paths_bench" --benchmark_min_time=0.2 | tee "$out/hot"
section "Instructions and allocations per call: $here/instructions.sh $BUILD"
"$here/instructions.sh" "$BUILD" | tee "$out/instr"
section "Saturated receive path, one process: $BUILD/bench/saturated"
"$BUILD/bench/saturated" | tee "$out/saturated"
section "Saturated receive path forwarding to 1 and 3 targets (forward_to), beside a minimal relay"
"$BUILD/bench/saturated" 9 20000 1 | tail -8 | tee "$out/forward1"
"$BUILD/bench/saturated" 9 20000 3 | tail -8 | tee "$out/forward3"
section "Receive loop under load, separate CPUs: $here/load.sh $BUILD"
"$here/load.sh" "$BUILD" | tee "$out/load"
section "Contact latency: $here/latency.sh $BUILD"
"$here/latency.sh" "$BUILD"
section "Memory: $here/memory.sh $BUILD"
"$here/memory.sh" "$BUILD" | tee "$out/memory"
if [ "${BENCH_IDLE:-1}" != 0 ]; then
  section "Idle: $here/idle.sh $BUILD"
  "$here/idle.sh" "$BUILD"
fi

# The figures of the table, taken from the outputs above.
instr() { awk -v p="$1" -v c="$2" '$1 == p && NF == 3 && $2 ~ /^[0-9.]+$/ { print $c }' "$out/instr"; }
# CPU time rather than wall time: the rest of the machine moves the latter.
dup_ns=$(awk '$1 == "BM_DecodeDuplicate" { print $4 }' "$out/hot")
one_process=$(sed -n 's/^service \/ bare recvfrom: median \([0-9.]*\).*/\1/p' "$out/saturated")
separate=$(sed -n 's/.*tramello [0-9.]*; ratio \([0-9.]*\) (rounds.*/\1/p' "$out/load" | tail -n 1)
memory=$(sed -n 's/^report path, [0-9]* stations: \([0-9.]*\) x floor.*/\1/p' "$out/memory")
vs_mmsg=$(sed -n 's/^service \/ bare recvmmsg: median \([0-9.]*\).*/\1/p' "$out/saturated")
relay1=$(sed -n 's/^service \/ minimal relay: median \([0-9.]*\).*/\1/p' "$out/forward1")
relay3=$(sed -n 's/^service \/ minimal relay: median \([0-9.]*\).*/\1/p' "$out/forward3")
flood=$(sed -n 's/^after a flood of .*: \([0-9.]*\) x start.*/\1/p' "$out/memory")

section "Receive path: targets"
row() { printf '%-46s %10s %10s %10s\n' "$@"; }
row "What" "Before" "Target" "Now"
row "Instructions per duplicate Decode (callgrind)" 932 "<= 450" "$(instr decode_dup 2)"
row "Instructions per new station" 1722 "<= 800" "$(instr decode_new 2)"
row "Time per duplicate Decode, warm (ns, CPU)" 80 "<= 35" "$dup_ns"
row "Saturated rate vs bare recvfrom, one process" 0.60 ">= 0.95" "$one_process"
row "Saturated rate vs bare recvfrom, separate CPUs" 0.70 ">= 0.90" "$separate"
row "Heap allocations on the duplicate path" 0 0 "$(instr decode_dup 3)"
row "Resident memory after 10^6 stations (x floor)" 1.07 "<= 1.10" "$memory"
row "Saturated rate vs bare recvmmsg(16)" 0.85 ">= 0.95" "$vs_mmsg"
row "Forwarding, 1 target, vs minimal relay" 0.85 ">= 0.95" "$relay1"
row "Forwarding, 3 targets, vs minimal relay" 0.92 ">= 0.95" "$relay3"
row "RSS after a 10^6-station flood (x start)" 4.57 "<= 1.25" "$flood"
echo
echo "Before: main before the receive path was rebuilt, Release build. Separate CPUs"
echo "is load.sh's rate per second of the receiving thread's own CPU time, with the"
echo "receivers pinned away from the sender. The last four rows' Before is the"
echo "branch point of the loop guard and the capped repeat filter (fe33ff9)."
