#!/usr/bin/env python3
"""quorvel-pipeline against sox over speech from espeak-ng.

For every rate, channel count and sample encoding of the table, the input is made by sox from
espeak-ng speech (the two channels of a stereo input carry different voices), and the driver's
output must have exactly ceil(N * 16000 / rate) samples, a header that soxi and Python's wave
read as 16 kHz mono 16-bit, contiguous chunks, one level report per 1,066 samples, an SNR of at
least 30 dB against `sox IN -r 16000 -c 1` of the same input, and the same bytes whether the input
is pushed in 10 ms buffers, whole, or in random-sized pieces.

usage: pipeline_vs_sox_test.py PATH/TO/quorvel-pipeline
"""

import array
import math
import os
import re
import subprocess
import sys
import tempfile
import wave

MIN_SNR_DB = 30.0

# (rate, channels, sox encoding options, name)
CASES = [
    (rate, channels, enc, name)
    for rate in (8000, 22050, 44100, 48000)
    for channels in (1, 2)
    for enc, name in ((["-e", "signed-integer", "-b", "16"], "s16"),
                      (["-e", "floating-point", "-b", "32"], "f32"))
] + [
    (48000, 2, ["-e", "signed-integer", "-b", "24"], "s24"),
    (44100, 2, ["-e", "signed-integer", "-b", "32"], "s32"),
    (8000, 1, ["-e", "unsigned-integer", "-b", "8"], "u8"),
    (22050, 2, ["-e", "floating-point", "-b", "64"], "f64"),
    (16000, 1, ["-e", "signed-integer", "-b", "16"], "s16"),
]

SPEECH = [
    ["-s", "160", "The patient reports a persistent cough for three weeks, with mild fever in "
     "the evenings. Blood pressure is one hundred thirty over eighty five."],
    ["-p", "80", "-s", "190", "Please take a deep breath and hold it. Now breathe out slowly. "
     "Does it hurt when you swallow?"],
]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def soxi(path, flag):
    return run(["soxi", flag, path]).strip()


def parse_driver(stdout):
    chunks, levels, summary = [], 0, None
    for line in stdout.splitlines():
        if line.startswith("chunk "):
            m = re.fullmatch(r"chunk start=(\d+) samples=(\d+)", line)
            chunks.append((int(m[1]), int(m[2])))
        elif line.startswith("level "):
            m = re.fullmatch(r"level rms=(\S+) peak=(\S+)", line)
            assert 0.0 <= float(m[1]) <= 1.0 and 0.0 <= float(m[2]) <= 1.0, line
            levels += 1
        elif line.startswith("summary "):
            summary = dict(kv.split("=") for kv in line.split()[1:])
    return chunks, levels, {k: int(v) for k, v in summary.items()}


def by_kind(stdout, kind):
    return [line for line in stdout.splitlines() if line.startswith(kind)]


def snr_db(ours_path, ref_path):
    with wave.open(ours_path) as w:
        ours = array.array("h", w.readframes(w.getnframes()))
    ref = array.array("f")
    with open(ref_path, "rb") as f:
        ref.frombytes(f.read())
    n = min(len(ours), len(ref))
    signal = noise = 0.0
    for i in range(n):
        r = ref[i]
        d = ours[i] / 32767.0 - r
        signal += r * r
        noise += d * d
    return 10 * math.log10(signal / noise) if noise > 0 else math.inf, len(ref)


def main():
    driver = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory(prefix="quorvel-pipeline-") as tmp:
        voices = []
        for i, args in enumerate(SPEECH):
            path = os.path.join(tmp, f"voice{i}.wav")
            run(["espeak-ng", "-w", path] + args)
            voices.append(path)
        mono = voices[0]
        stereo = os.path.join(tmp, "stereo.wav")
        run(["sox", "-M", voices[0], voices[1], stereo])

        for rate, channels, enc, name in CASES:
            label = f"{rate} Hz {channels} ch {name}"
            src = mono if channels == 1 else stereo
            inp = os.path.join(tmp, f"in_{rate}_{channels}_{name}.wav")
            run(["sox", src] + enc + ["-r", str(rate), inp])
            frames = int(soxi(inp, "-s"))
            expected = (frames * 16000 + rate - 1) // rate

            outs = {}
            stdouts = {}
            for mode, opts in (("10ms", []), ("whole", ["--buffer", "0"]),
                               ("random", ["--random-buffers", str(rate + channels)])):
                out = os.path.join(tmp, f"out_{rate}_{channels}_{name}_{mode}.wav")
                stdouts[mode] = run([driver] + opts + [inp, out])
                with open(out, "rb") as f:
                    outs[mode] = f.read()
            out = os.path.join(tmp, f"out_{rate}_{channels}_{name}_10ms.wav")

            chunks, levels, summary = parse_driver(stdouts["10ms"])
            problems = []
            if summary["samples_written"] != expected:
                problems.append(f"samples {summary['samples_written']} != {expected}")
            if len(outs["10ms"]) != 44 + 2 * expected:
                problems.append(f"file size {len(outs['10ms'])}")
            starts = [0]
            for start, n in chunks:
                if start != starts[-1]:
                    problems.append(f"chunk at {start}, expected {starts[-1]}")
                    break
                starts.append(start + n)
            if starts[-1] != expected or any(n != 1920 for _, n in chunks[:-1]):
                problems.append("chunks do not cover the recording in 1,920-sample pieces")
            if summary["chunks"] != -(-expected // 1920) or len(chunks) != summary["chunks"]:
                problems.append(f"chunk count {summary['chunks']}")
            if levels != expected // 1066 or summary["levels"] != levels:
                problems.append(f"level reports {levels}, expected {expected // 1066}")
            for mode in ("whole", "random"):
                # Level reports of a push come before its chunks, so only each kind's own order
                # is the same whatever the push sizes.
                if outs[mode] != outs["10ms"] or any(
                        by_kind(stdouts[mode], kind) != by_kind(stdouts["10ms"], kind)
                        for kind in ("level ", "chunk ", "summary ")):
                    problems.append(f"{mode} pushes differ from 10 ms pushes")

            with wave.open(out) as w:
                params = (w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())
            if params != (1, 2, 16000, expected):
                problems.append(f"wave reads {params}")
            sox_view = (soxi(out, "-r"), soxi(out, "-c"), soxi(out, "-b"), soxi(out, "-s"))
            if sox_view != ("16000", "1", "16", str(expected)):
                problems.append(f"soxi reads {sox_view}")

            ref = os.path.join(tmp, f"ref_{rate}_{channels}_{name}.f32")
            run(["sox", inp, "-t", "f32", "-r", "16000", "-c", "1", ref])
            snr, ref_len = snr_db(out, ref)
            if snr < MIN_SNR_DB:
                problems.append(f"SNR {snr:.1f} dB")

            status = "ok" if not problems else "FAIL " + "; ".join(problems)
            print(f"{label:24} frames={frames:7} samples={expected:6} (sox {ref_len:6}) "
                  f"SNR={snr:5.1f} dB  {status}")
            if problems:
                failures.append(label)

    if failures:
        print(f"{len(failures)} case(s) failed: {', '.join(failures)}")
        return 1
    print(f"all {len(CASES)} cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
