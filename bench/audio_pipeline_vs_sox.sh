#!/usr/bin/env bash
# The recording pipeline against sox, and the resampler's cost at every rate it may get.
#  1. At each common microphone rate (8,000 to 96,000 Hz), ten minutes of stereo float speech to
#     16 kHz mono 16-bit: quorvel-pipeline against `sox -D` doing the same conversion on the same
#     file, in turn, five pairs after a warm-up; each run's CPU time (user + system, which a busy
#     machine disturbs less than the wall clock), the ratio pipeline / sox pair by pair, and its
#     median, target at most 1.0.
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
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

espeak-ng -w "$tmp/a.wav" -s 160 "The patient reports a persistent cough for three weeks, with mild fever in the evenings."
espeak-ng -w "$tmp/b.wav" -p 80 -s 190 "Please take a deep breath and hold it. Now breathe out slowly."
sox -M "$tmp/a.wav" "$tmp/b.wav" "$tmp/stereo.wav"
len=$(soxi -D "$tmp/stereo.wav")
repeats=$(python3 -c "import math; print(math.ceil($seconds / $len))")

# Runs the pipeline and sox in turn on $tmp/in.wav and prints "median-pipeline median-sox
# median-ratio samples" in CPU seconds.
pair_runs() {
  python3 - "$driver" "$tmp" <<'PY'
import os, statistics, subprocess, sys
driver, tmp = sys.argv[1:]
inp, out = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.wav")
def cpu(cmd):
    if os.path.exists(out):
        os.remove(out)
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit(f"failed: {' '.join(cmd)}")
    return usage.ru_utime + usage.ru_stime
pipeline = [driver, inp, out]
# No dither: the pipeline rounds to 16 bits without it.
sox = ["sox", "-D", inp, "-r", "16000", "-c", "1", "-b", "16", out]
cpu(pipeline), cpu(sox)  # warm-up
p, s = [], []
for _ in range(5):
    p.append(cpu(pipeline))
    samples = int(subprocess.run(["soxi", "-s", out], capture_output=True, text=True).stdout)
    s.append(cpu(sox))
ratio = statistics.median(a / b for a, b in zip(p, s))
print(statistics.median(p), statistics.median(s), ratio, samples)
PY
}

results=()
for rate in $rates; do
  sox "$tmp/stereo.wav" -r "$rate" -e floating-point -b 32 "$tmp/in.wav" repeat "$repeats" trim 0 "$seconds"
  results+=("$rate $(pair_runs)")
  rm -f "$tmp/in.wav"
done

cost_out=$("$cost" 1)

python3 - "$seconds" "$cost_out" "${results[@]}" <<'PY'
import re, sys
seconds, cost_out, *rows = sys.argv[1:]
print(f"input: {float(seconds):.0f} s of stereo 32-bit float speech at each rate; CPU seconds, "
      "medians of 5 runs each, ratio the median of the 5 pairs")
print(f"{'rate':>8} {'pipeline s':>11} {'sox -D s':>9} {'ratio':>6} {'samples':>9}")
figures = []
for row in rows:
    rate, pipeline, sox, ratio, samples = row.split()
    ratio = float(ratio)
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
