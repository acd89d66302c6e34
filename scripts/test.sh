#!/usr/bin/env bash
# The one entry point for the test suite: installs what is missing, builds, starts a throwaway
# MariaDB server, runs every test with ctest (and, in the normal build, the TypeScript client's
# suite against the gateway just built) and stops the server again, also on failure.
#
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="build"
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "${1:-}" in
  "") ;;
  --sanitize) build_dir="build-asan"; cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=address -DZEM_BUILD_BENCH=OFF) ;;
  --tsan) build_dir="build-tsan"; cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DZEM_SANITIZE=thread -DZEM_BUILD_BENCH=OFF) ;;
  -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "test.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
esac

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir"

db_dir="$(mktemp -d "${TMPDIR:-/tmp}/zem-test-db.XXXXXX")"
cleanup() {
  scripts/test-db.sh stop --dir "$db_dir" || true
  rm -rf "$db_dir"
}
trap cleanup EXIT
eval "$(scripts/test-db.sh start --dir "$db_dir")"
echo "Test server on 127.0.0.1:$ZEM_TEST_DB_PORT"

export ZEM_SOURCE_DIR="$PWD"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)"

if [ "$build_dir" = build ]; then
  # The TypeScript client against the same test server and the gateway built above.
  (
    cd clients/typescript
    npm ci --no-audit --no-fund --loglevel=error
    npm run build
    ZEM_GATEWAY_EXECUTABLE="$ZEM_SOURCE_DIR/$build_dir/src/zem-gateway" npm test
  )
fi
