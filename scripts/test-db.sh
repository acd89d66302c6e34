#!/usr/bin/env bash
# A throwaway MariaDB server in a private data directory, on 127.0.0.1 only (but see --bind).
#
#   test-db.sh start --dir DIR [--port PORT] [--bind ADDRESS]
#                                              initialise DIR if new, start the server, create the
#                                              test database and user, print the connection values
#                                              as shell exports (also written to DIR/env)
#   test-db.sh stop --dir DIR                  stop the server started in DIR (no error if none)
#
# Works as root and as a normal user. Without --port a free port is chosen. --bind is only for a
# server inside a network namespace that a test made itself (default 127.0.0.1).
set -euo pipefail

usage() { sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; }

command="${1:-}"
shift || true
dir=""
port=""
bind="127.0.0.1"
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) dir="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --bind) bind="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "test-db.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -z "$command" ] || [ "$command" = "-h" ] || [ "$command" = "--help" ]; then
  usage; exit 0
fi
if [ -z "$dir" ]; then
  echo "test-db.sh: --dir DIR is required" >&2; exit 2
fi
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
datadir="$dir/data"
socket="$dir/mysqld.sock"
pidfile="$dir/mysqld.pid"
logfile="$dir/mysqld.log"

DB_NAME="zem_test"
DB_USER="zem"
DB_PASSWORD="zem-test-password"

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
  local candidate
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 20000))
    if ! port_in_use "$candidate"; then echo "$candidate"; return 0; fi
  done
  echo "test-db.sh: found no free port" >&2
  return 1
}

server_pid() {
  [ -f "$pidfile" ] && cat "$pidfile" 2>/dev/null || true
}

stop_server() {
  local pid
  pid="$(server_pid)"
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    rm -f "$pidfile"
    return 0
  fi
  kill -TERM "$pid"
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.1
  done
  echo "test-db.sh: server $pid did not stop in 30 s, killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$pidfile"
}

start_server() {
  local running
  running="$(server_pid)"
  if [ -n "$running" ] && kill -0 "$running" 2>/dev/null && [ -f "$dir/env" ]; then
    cat "$dir/env"
    return 0
  fi
  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then run_as=(--user=root); fi
  if [ ! -d "$datadir/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$datadir" --auth-root-authentication-method=normal \
      --skip-test-db --skip-name-resolve "${run_as[@]}" >"$dir/install.log" 2>&1 || {
      echo "test-db.sh: mariadb-install-db failed, see $dir/install.log" >&2; cat "$dir/install.log" >&2; exit 1; }
  fi
  if [ -z "$port" ]; then
    port="$(cat "$dir/port" 2>/dev/null || pick_port)"
  fi
  echo "$port" >"$dir/port"

  mariadbd --no-defaults --datadir="$datadir" --bind-address="$bind" --port="$port" \
    --socket="$socket" --pid-file="$pidfile" --skip-name-resolve --log-error="$logfile" \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --skip-log-bin \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    "${run_as[@]}" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "test-db.sh: mariadbd exited during start-up, its log follows" >&2
      cat "$logfile" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
  if ! mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1; then
    echo "test-db.sh: mariadbd did not answer within 30 s, see $logfile" >&2
    exit 1
  fi

  # The test user may create its own databases named zem_test*, so tests can run side by side.
  mariadb --no-defaults --socket="$socket" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS \`$DB_NAME\` CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$DB_USER'@'%' IDENTIFIED BY '$DB_PASSWORD';
GRANT ALL PRIVILEGES ON \`zem\\_test%\`.* TO '$DB_USER'@'%';
FLUSH PRIVILEGES;
SQL

  cat >"$dir/env" <<ENV
export ZEM_TEST_DB_HOST=$bind
export ZEM_TEST_DB_PORT=$port
export ZEM_TEST_DB_SOCKET=$socket
export ZEM_TEST_DB_NAME=$DB_NAME
export ZEM_TEST_DB_USER=$DB_USER
export ZEM_TEST_DB_PASSWORD=$DB_PASSWORD
ENV
  cat "$dir/env"
}

case "$command" in
  start) start_server ;;
  stop) stop_server ;;
  *) echo "test-db.sh: unknown command '$command'" >&2; usage >&2; exit 2 ;;
esac
