#!/usr/bin/env bash
# Makes docs/window.png: a picture of the operator's window on a real X server (Xvfb), with the
# start-up lines and a line of Thai text in its log, against a throwaway MariaDB server.
#
#   scripts/window-picture.sh [FILE]     the picture's file (default docs/window.png)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
picture="$(realpath -m "${1:-docs/window.png}")"

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target main_window_test

db_dir="$(mktemp -d "${TMPDIR:-/tmp}/zem-picture-db.XXXXXX")"
cleanup() {
  scripts/test-db.sh stop --dir "$db_dir" || true
  rm -rf "$db_dir"
}
trap cleanup EXIT
eval "$(scripts/test-db.sh start --dir "$db_dir")"
export ZEM_SOURCE_DIR="$PWD"

# The window test that renders the whole window saves its picture where ZEM_WINDOW_PICTURE says.
ZEM_WINDOW_PICTURE="$picture" QT_QPA_PLATFORM=xcb xvfb-run --auto-servernum \
  --server-args="-screen 0 1024x768x24" \
  build/tests/main_window_test --gtest_filter='*TheWholeWindowRendersWithThaiText*'
echo "Wrote $picture"
