#!/bin/sh
# Instructions per call of each hot path, from callgrind: instr_count runs
# a path N1 and N2 times with only bench_measure() counted, and
#   per call = (total(N2) - total(N1)) / (N2 - N1)
# cancels what is done once (first calls, growing the buffers). The counts
# repeat exactly from run to run, unlike times on a shared machine. Also
# prints the heap allocations per call (operator new, counted by the driver
# itself).
#
#   bench/instructions.sh BUILD_DIR [PATH...]
set -eu

build=${1:?usage: instructions.sh BUILD_DIR [PATH...]}
shift
driver="$build/bench/instr_count"
[ -x "$driver" ] || { echo "instructions.sh: $driver not built" >&2; exit 1; }
if ! command -v valgrind >/dev/null 2>&1; then
  echo "instructions.sh: valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi
paths=${*:-"decode_new decode_dup loop_decode_dup pace_decode_dup peek_type parse_report buffer_dup bare_decode parse_qso qso_json reports_json_400"}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The total of the counted events (instructions) in a callgrind output file.
total() {
  valgrind --tool=callgrind --toggle-collect=bench_measure \
    --callgrind-out-file="$tmp/out" "$driver" "$1" "$2" >"$tmp/stdout" 2>"$tmp/stderr" ||
    { cat "$tmp/stderr" >&2; exit 1; }
  sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$tmp/out"
}

echo "Targets: decode_dup <= 450 instructions (500 with the dial per sender),"
echo "decode_new <= 800, parse_qso <= 600; no allocation on decode_dup. decode_*"
echo "are the receive loop's whole work per datagram but the read; bare_decode is"
echo "the reference: the header and the Decode fields read into views by hand."
printf '%-18s %14s %14s\n' path instr/call allocs/call
for p in $paths; do
  # A 400-report body is a thousand times the work of one datagram.
  case $p in
    reports_json_*) n1=20 n2=120 ;;
    *) n1=2000 n2=12000 ;;
  esac
  t1=$(total "$p" "$n1")
  t2=$(total "$p" "$n2")
  a1=$("$driver" "$p" "$n1" | cut -d' ' -f3)
  a2=$("$driver" "$p" "$n2" | cut -d' ' -f3)
  awk -v p="$p" -v t1="$t1" -v t2="$t2" -v a1="$a1" -v a2="$a2" -v n1="$n1" -v n2="$n2" \
    'BEGIN { printf "%-18s %14.1f %14.2f\n", p, (t2 - t1) / (n2 - n1), (a2 - a1) / (n2 - n1) }'
done
