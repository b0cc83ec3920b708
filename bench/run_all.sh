#!/usr/bin/env bash
# Everything `make bench` measures, in order, with the command behind each
# figure. BENCH_IDLE=0 leaves out the 60 s idle measure.
#
#   bench/run_all.sh BUILD_DIR
set -euo pipefail

BUILD=${1:?usage: run_all.sh BUILD_DIR}
here=$(dirname "$0")
section() { printf '\n== %s\n\n' "$*"; }

section "Time per hot path: $BUILD/bench/hot_paths_bench"
"$BUILD/bench/hot_paths_bench" --benchmark_min_time=0.2
section "Instructions and allocations per call: $here/instructions.sh $BUILD"
"$here/instructions.sh" "$BUILD"
section "Receive loop under load: $here/load.sh $BUILD"
"$here/load.sh" "$BUILD"
section "Contact latency: $here/latency.sh $BUILD"
"$here/latency.sh" "$BUILD"
section "Memory: $here/memory.sh $BUILD"
"$here/memory.sh" "$BUILD"
if [ "${BENCH_IDLE:-1}" != 0 ]; then
  section "Idle: $here/idle.sh $BUILD"
  "$here/idle.sh" "$BUILD"
fi
