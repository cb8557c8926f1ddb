#!/usr/bin/env bash
# Ten minutes of 48 kHz stereo float speech to 16 kHz mono 16-bit: quorvel-pipeline against sox
# doing the same conversion on the same file in the same run. Prints the best of three runs of
# each and their ratio (pipeline / sox; the target is at most 1.0).
#   audio_pipeline_vs_sox.sh PATH/TO/quorvel-pipeline   (BENCH_SECONDS overrides the length)
set -euo pipefail

driver=$1
seconds=${BENCH_SECONDS:-600}
runs=3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -w "$tmp/a.wav" -s 160 "The patient reports a persistent cough for three weeks, with mild fever in the evenings."
espeak-ng -w "$tmp/b.wav" -p 80 -s 190 "Please take a deep breath and hold it. Now breathe out slowly."
sox -M "$tmp/a.wav" "$tmp/b.wav" "$tmp/stereo.wav"
len=$(soxi -D "$tmp/stereo.wav")
repeats=$(python3 -c "import math; print(math.ceil($seconds / $len))")
sox "$tmp/stereo.wav" -r 48000 -e floating-point -b 32 "$tmp/in.wav" repeat "$repeats" trim 0 "$seconds"

now() { date +%s.%N; }
best() {  # best of $runs wall-clock seconds of "$@" (out.wav is removed before each run)
  local b=""
  for _ in $(seq "$runs"); do
    rm -f "$tmp/out.wav"
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    b=$(python3 -c "b='$b'; t=$t1-$t0; print(t if not b else min(float(b), t))")
  done
  echo "$b"
}

pipeline=$(best "$driver" "$tmp/in.wav" "$tmp/out.wav")
samples=$(soxi -s "$tmp/out.wav")
# No dither: the pipeline rounds to 16 bits without it.
sox_time=$(best sox -D "$tmp/in.wav" -r 16000 -c 1 -b 16 "$tmp/out.wav")

python3 - "$seconds" "$pipeline" "$sox_time" "$samples" "$(stat -c %s "$tmp/in.wav")" <<'PY'
import sys
seconds, pipeline, sox, samples, size = sys.argv[1:]
pipeline, sox = float(pipeline), float(sox)
print(f"input: {float(seconds):.0f} s of 48000 Hz stereo 32-bit float speech ({int(size) / 1e6:.0f} MB)")
print(f"quorvel-pipeline: {pipeline:.3f} s  ({samples} samples written; best of 3)")
print(f"sox -D IN -r 16000 -c 1 -b 16 OUT: {sox:.3f} s  (best of 3)")
print(f"ratio pipeline/sox: {pipeline / sox:.2f}  (target <= 1.0)")
PY
