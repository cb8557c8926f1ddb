#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer + UndefinedBehaviorSanitizer)
# in their own build folder and runs each for a bounded time from its committed seed corpus
# fuzz/corpus/<target>/. New inputs go to a scratch folder, never into the repository; an input
# that crashes or breaks an invariant is kept in BUILD_DIR/artifacts/ and fails the run.
#   tests/fault/fuzz.sh SOURCE_DIR BUILD_DIR [TARGET...]
#   QUORVEL_FUZZ_SECONDS   seconds per target (default 20)
set -euo pipefail

root=$(cd "$1" && pwd)
build=$2
shift 2
seconds=${QUORVEL_FUZZ_SECONDS:-20}
targets=("$@")
[ ${#targets[@]} -gt 0 ] ||
  targets=(command_args upload_queue wav_repair live_protocol release_manifest minisign)

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${JOBS:-4}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/artifacts"
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  status=0
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$scratch/$t" "$root/fuzz/corpus/$t" \
    >"$scratch/$t.log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$t.log")
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: ${runs:-?} inputs in ${seconds}s, no crash"
  else
    echo "fuzz $t: FAILED (status $status) after ${runs:-?} inputs" >&2
    # From the broken invariant or the sanitizer's report on, without the coverage lines.
    grep -v -E '^#[0-9]+|^INFO:|NEW_FUNC' "$scratch/$t.log" |
      sed -n '/invariant broken\|ERROR:\|runtime error\|SUMMARY/,$p' | head -n 40 >&2
    failed+=("$t")
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "FAIL: ${failed[*]}" >&2; exit 1; }
echo PASS
