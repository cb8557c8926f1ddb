#!/usr/bin/env bash
# The recording pipeline against sox, and the resampler's cost at every rate it may get.
#  1. At each common microphone rate (8,000 to 96,000 Hz), ten minutes of stereo float speech to
#     16 kHz mono 16-bit: quorvel-pipeline against `sox -D` doing the same conversion on the same
#     file, run alternately, best of three each; the ratio pipeline / sox, target at most 1.0.
#  2. quorvel-resampler-cost: the worst conversion cost over every rate the microphone backend
#     records at (rates the converter could not follow are recorded at 48 kHz), target under 1 %
#     of real time.
# Ends with one line per figure, "<figure>: <value> (target <op> <target>) ok|missed", and exits
# non-zero when a target is missed.
#   audio_pipeline_vs_sox.sh PATH/TO/quorvel-pipeline PATH/TO/quorvel-resampler-cost
# BENCH_SECONDS overrides the length (600), BENCH_RATES the rates (space-separated).
set -euo pipefail

driver=$1
cost=$2
seconds=${BENCH_SECONDS:-600}
rates=${BENCH_RATES:-8000 11025 16000 22050 24000 32000 44100 48000 88200 96000}
runs=3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -w "$tmp/a.wav" -s 160 "The patient reports a persistent cough for three weeks, with mild fever in the evenings."
espeak-ng -w "$tmp/b.wav" -p 80 -s 190 "Please take a deep breath and hold it. Now breathe out slowly."
sox -M "$tmp/a.wav" "$tmp/b.wav" "$tmp/stereo.wav"
len=$(soxi -D "$tmp/stereo.wav")
repeats=$(python3 -c "import math; print(math.ceil($seconds / $len))")

now() { date +%s.%N; }
elapsed() {  # wall-clock seconds of "$@" (out.wav is removed first)
  rm -f "$tmp/out.wav"
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  python3 -c "print($t1 - $t0)"
}
min() { python3 -c "import sys; print(min(float(v) for v in sys.argv[1:]))" "$@"; }

results=()
for rate in $rates; do
  sox "$tmp/stereo.wav" -r "$rate" -e floating-point -b 32 "$tmp/in.wav" repeat "$repeats" trim 0 "$seconds"
  p=() s=()
  for _ in $(seq "$runs"); do
    p+=("$(elapsed "$driver" "$tmp/in.wav" "$tmp/out.wav")")
    samples=$(soxi -s "$tmp/out.wav")
    # No dither: the pipeline rounds to 16 bits without it.
    s+=("$(elapsed sox -D "$tmp/in.wav" -r 16000 -c 1 -b 16 "$tmp/out.wav")")
  done
  results+=("$rate $(min "${p[@]}") $(min "${s[@]}") $samples")
  rm -f "$tmp/in.wav"
done

cost_out=$("$cost" 1)

python3 - "$seconds" "$cost_out" "${results[@]}" <<'PY'
import re, sys
seconds, cost_out, *rows = sys.argv[1:]
print(f"input: {float(seconds):.0f} s of stereo 32-bit float speech at each rate; best of 3 runs each")
print(f"{'rate':>8} {'pipeline s':>11} {'sox -D s':>9} {'ratio':>6} {'samples':>9}")
figures = []
for row in rows:
    rate, pipeline, sox, samples = row.split()
    ratio = float(pipeline) / float(sox)
    print(f"{int(rate):>8} {float(pipeline):>11.3f} {float(sox):>9.3f} {ratio:>6.2f} {samples:>9}")
    figures.append((f"ratio pipeline/sox at {rate} Hz", f"{ratio:.2f}", ratio <= 1.0, "<= 1.0"))
print(cost_out)
worst = re.search(r"worst conversion: ([0-9.]+) % of real time at (\d+) Hz", cost_out)
share = float(worst.group(1))
figures.append((f"worst conversion cost over the backend's rates ({worst.group(2)} Hz)",
                f"{share:.3f} % of real time", share < 1.0, "< 1 %"))
missed = 0
for name, value, ok, target in figures:
    print(f"{name}: {value} (target {target}) {'ok' if ok else 'missed'}")
    missed += not ok
sys.exit(1 if missed else 0)
PY
