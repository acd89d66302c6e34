#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ in build-fuzz/ (clang, AddressSanitizer, UBSan), runs
# each over its seeds in fuzz/corpus/ and then fuzzes each for SECONDS (default 60), one at a time.
# Stops at the first finding with the harness's message and a non-zero exit.
#
#   scripts/fuzz.sh [SECONDS]
#
# New inputs go to a scratch corpus outside the tree; the committed seeds are never changed. A
# finding is kept as build-fuzz/findings/<harness>/crash-...; rerun it with
# build-fuzz/fuzz/<harness> <that file>.
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac
seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz.sh: SECONDS must be a whole number of at least 1, not '$seconds' (try --help)" >&2
  exit 2
fi

scripts/install-deps.sh
# clang with libFuzzer and the sanitizer runtimes; llvm for the symbolizer in the reports.
missing=()
for package in clang libclang-rt-dev llvm; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEM_FUZZ=ON >/dev/null
cmake --build build-fuzz --target zem_fuzzers

harnesses=()
for source in fuzz/*_fuzzer.cpp; do harnesses+=("$(basename "$source" .cpp)"); done

work="$(mktemp -d "${TMPDIR:-/tmp}/zem-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for harness in "${harnesses[@]}"; do
  findings="build-fuzz/findings/$harness"
  mkdir -p "$findings" "$work/$harness"
  echo "== $harness: seeds, then ${seconds}s"
  # -max_len: the decoders' limits are reached at small sizes too; -timeout: one input taking
  # seconds is a finding (a hang), not something to wait out.
  if ! build-fuzz/fuzz/"$harness" -max_len=4096 -timeout=10 -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$work/$harness" "fuzz/corpus/$harness" \
      >"$work/$harness.log" 2>&1; then
    grep -E "PROPERTY BROKEN|ERROR: |runtime error|SUMMARY" "$work/$harness.log" | head -20 >&2 || true
    tail -n 40 "$work/$harness.log" >&2
    echo "fuzz.sh: $harness found a fault; the input is in $findings/" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$work/$harness.log" || true
done
echo "fuzz.sh: no findings (${#harnesses[@]} harnesses, ${seconds}s each)"
