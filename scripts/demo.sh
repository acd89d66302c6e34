#!/usr/bin/env bash
# Runs the gateway with a local demo database, all traffic on this machine's loopback.
#
#   scripts/demo.sh [--port PORT]    installs what is missing, builds build/ (RelWithDebInfo),
#                                    starts a throwaway MariaDB with the demo database "kel"
#                                    (scripts/demo-database.sql), and runs
#                                    zem-gateway in the foreground on PORT (2211): its window
#                                    when a display exists, headless otherwise
#   scripts/demo.sh --headless       never the window: log lines on standard output
#
# Ctrl-C (or SIGTERM), or closing the window, stops the gateway and the demo database server,
# and removes its folder.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; }

port=2211
mode=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  mode=(--headless)
fi
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) mode=(--headless); shift ;;
    --port) port="${2:-}"; shift 2 ;;
    --port=*) port="${1#--port=}"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1' (try --help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "demo.sh: --port needs a port from 1 to 65535" >&2; exit 2
fi

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zem-gateway

demo_dir="$(mktemp -d "${TMPDIR:-/tmp}/zem-demo.XXXXXX")"
gateway_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$gateway_pid" ] && kill -0 "$gateway_pid" 2>/dev/null; then
    kill -TERM "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  scripts/test-db.sh stop --dir "$demo_dir/db" || true
  rm -rf "$demo_dir"
  echo "Demo stopped: gateway and database server ended, $demo_dir removed."
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

eval "$(scripts/test-db.sh start --dir "$demo_dir/db")"
# The demo database belongs to the throwaway server's root (no password, its own socket); the
# gateway logs in as the server's test user, which gets the demo database too.
mariadb --no-defaults --socket="$ZEM_TEST_DB_SOCKET" -uroot --default-character-set=utf8mb4 \
  <scripts/demo-database.sql
mariadb --no-defaults --socket="$ZEM_TEST_DB_SOCKET" -uroot \
  -e "GRANT ALL PRIVILEGES ON \`kel\`.* TO '$ZEM_TEST_DB_USER'@'%'; FLUSH PRIVILEGES;"

gateway_password="demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
ini="$demo_dir/zem-gateway-demo.ini"
(umask 077 && cat >"$ini" <<INI
[DB]
IP_ADDRESS=$ZEM_TEST_DB_HOST
DATABASE=kel
USERNAME=$ZEM_TEST_DB_USER
PASSWORD=$ZEM_TEST_DB_PASSWORD
PORT=$ZEM_TEST_DB_PORT

[Gateway]
Port=$port
UserName=zem
Password=$gateway_password

; Keep every datagram on this machine: no broadcast to the network, log datagrams to loopback.
[Discovery]
BroadcastAddress=127.255.255.255

[RemoteLog]
Host=127.0.0.1
INI
)

cat <<TEXT
Demo database "kel" (tables patient, visit, ward) on 127.0.0.1:$ZEM_TEST_DB_PORT.
Gateway on port $port, user zem, password $gateway_password (settings: $ini).
Try it from another terminal:
  ZEM_PASSWORD=$gateway_password build/src/zem-client --port $port echo hello
  ZEM_PASSWORD=$gateway_password build/src/zem-client --port $port query "SELECT * FROM patient"
  ZEM_PASSWORD=$gateway_password build/src/zem-client --port $port query "SELECT * FROM visit"
Ctrl-C stops the gateway and the demo database.

TEXT

# The gateway's per-user settings store goes into the demo folder, not into ~/.config.
XDG_CONFIG_HOME="$demo_dir/config" build/src/zem-gateway "${mode[@]}" --config "$ini" &
gateway_pid=$!
# Ctrl-C reaches the gateway too (same process group); wait returns early on a trapped signal,
# and cleanup then lets the gateway finish its requests before the database server stops.
status=0
wait "$gateway_pid" || status=$?
gateway_pid=""
exit "$status"
