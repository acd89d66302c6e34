#!/usr/bin/env bash
# Builds a benchmark, runs it against a throwaway MariaDB server and stops the server again, also
# when the run fails or is interrupted. A first argument "delta" picks delta_apply_bench, "gateway"
# picks gateway_bench (which builds the Release zem-gateway too and starts the gateway processes
# and a redis-server of its own), "crowd" the same program's crowd part, "logview" picks
# log_view_bench, which needs no database and runs under xvfb-run on an X server of its own
# instead, "typescript" picks the TypeScript client's fetch_bench (clients/typescript/bench/, with
# the Release zem-gateway and mysql2); otherwise packet_fetch_bench runs; the other arguments go to
# the benchmark unchanged:
#
#   bench/run.sh                          100,000 rows, 7 repetitions (the figures in
#                                         docs/performance.md)
#   bench/run.sh --rows 20000 --repetitions 3
#   bench/run.sh delta                    a delta of 10,000 modified rows against direct updates
#   bench/run.sh gateway                  the remote interface: echo, fetch and round trip
#   bench/run.sh gateway --mode echo      one part only (echo, fetch or roundtrip)
#   bench/run.sh crowd                    16 clients with and without 2,000 more connections held
#                                         (gateway_bench --mode crowd)
#   bench/run.sh gateway --mode tls       echo and fetch through a TLS gateway beside a plain one
#   bench/run.sh logview                  100,000 log lines into the shown window, 5 runs
#   bench/run.sh typescript               getDataset of 100,000 rows in Node beside mysql2, 7 runs
#   bench/run.sh --help, bench/run.sh delta --help, bench/run.sh gateway --help
#
# ZEM_BENCH_BUILD_DIR overrides the build directory (default build-bench, a Release build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${ZEM_BENCH_BUILD_DIR:-$root/build-bench}"

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_TESTS=OFF \
  -DZEM_BUILD_BENCH=ON >/dev/null
bench="packet_fetch_bench"
case "${1:-}" in
  delta) bench="delta_apply_bench"; shift ;;
  gateway) bench="gateway_bench"; shift ;;
  crowd) bench="gateway_bench"; shift; set -- --mode crowd "$@" ;;
  logview) bench="log_view_bench"; shift ;;
  typescript) bench="typescript"; shift ;;
esac
if [ "$bench" = typescript ]; then
  cmake --build "$build_dir" --target zem-gateway
  client_dir="$root/clients/typescript"
  (cd "$client_dir" && npm ci --no-audit --no-fund --loglevel=error && npm run build >/dev/null)
  bench_command=(node "$client_dir/bench/fetch_bench.js")
  export ZEM_GATEWAY_EXECUTABLE="$build_dir/src/zem-gateway"
else
  cmake --build "$build_dir" --target "$bench"
  bench_command=("$build_dir/bench/$bench")
fi

for arg in "$@"; do
  case "$arg" in
    -h|--help)
      if [ "$bench" = typescript ]; then sed -n '1,13p' "$root/clients/typescript/bench/fetch_bench.js"; exit 0; fi
      exec "$build_dir/bench/$bench" --help ;;
  esac
done

if [ "$bench" = log_view_bench ]; then
  # The window needs an X server, not a database: xvfb-run starts Xvfb on a free display number
  # and stops it when the benchmark ends. The window's settings keep every datagram on loopback.
  echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  status=0
  QT_QPA_PLATFORM=xcb xvfb-run --auto-servernum --server-args="-screen 0 1024x768x24" \
    "$build_dir/bench/$bench" "$@" || status=$?
  echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit "$status"
fi

# The run's folder: the database's data and, as the benchmark's TMPDIR, its scratch files (a
# benchmark ended by a signal cannot remove them itself).
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/zem-bench.XXXXXX")"
db_dir="$run_dir/db"
bench_pid=""
cleanup() {
  # The benchmark stops the processes it started (gateways, redis-server) on SIGTERM, by their
  # pids; then the database server goes.
  if [ -n "$bench_pid" ] && kill -0 "$bench_pid" 2>/dev/null; then
    kill -TERM "$bench_pid" 2>/dev/null || true
    wait "$bench_pid" 2>/dev/null || true
  fi
  "$root/scripts/test-db.sh" stop --dir "$db_dir" || true
  rm -rf "$run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
eval "$("$root/scripts/test-db.sh" start --dir "$db_dir")"
echo "database server on 127.0.0.1:$ZEM_TEST_DB_PORT (data in $db_dir)"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"

# In the background and waited for, so that a signal reaches the trap at once rather than after
# the benchmark has finished.
TMPDIR="$run_dir" "${bench_command[@]}" "$@" &
bench_pid=$!
status=0
wait "$bench_pid" || status=$?
bench_pid=""
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
