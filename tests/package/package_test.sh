#!/usr/bin/env bash
# The Debian package, end to end: built with the package target, its contents and control
# scripts inspected, its systemd unit verified, installed with dpkg, its program run as the
# service user against the test database, upgraded over an edited settings file, and purged.
#
#   tests/package/package_test.sh BUILD_DIR
#
# Needs root and the test server's ZEM_TEST_DB_* environment; exits 77 (skipped) without root or
# when a zem-gateway package is installed already (the test leaves a real installation alone).
set -euo pipefail

build_dir="$1"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' zem-gateway 2>/dev/null | grep -q "ok installed"; then
  echo "SKIP: a zem-gateway package is installed on this machine; the test leaves it alone"
  exit 77
fi
: "${ZEM_TEST_DB_HOST:?run the tests through scripts/test.sh, which starts the test database}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/zem-package-test.XXXXXX")"
chmod 755 "$scratch"  # the service user reads its settings file below it
gateway_pid=""
installed=""
cleanup() {
  if [ -n "$gateway_pid" ]; then kill "$gateway_pid" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then dpkg --purge zem-gateway >/dev/null 2>&1 || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
free_port() {  # $1: tcp or udp
  python3 -c "import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_STREAM if sys.argv[1]=='tcp' else socket.SOCK_DGRAM); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])" "$1"
}

echo "== build the package"
rm -f "$build_dir"/zem-gateway_*.deb
cmake --build "$build_dir" --target package >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "the package target failed"; }
deb="$(ls "$build_dir"/zem-gateway_*.deb)"

echo "== contents of $(basename "$deb")"
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/bin/zem-gateway ./usr/bin/zem-client \
  ./usr/lib/systemd/system/zem-gateway.service ./usr/share/zem-gateway/zem-gateway.ini \
  ./usr/share/doc/zem-gateway/README.md ./usr/share/doc/zem-gateway/operations.md; do
  grep -qx "$path" <<<"$contents" || fail "the package lacks $path"
done
depends="$(dpkg-deb -f "$deb" Depends)"
for dependency in adduser libmariadb3 libsystemd0; do
  grep -q "$dependency" <<<"$depends" || fail "Depends lacks $dependency: $depends"
done
control="$(dpkg-deb --ctrl-tarfile "$deb" | tar -tv)"
for script in postinst prerm postrm; do
  grep -q -- "-rwxr-xr-x .* ./$script\$" <<<"$control" || fail "control script $script missing or not executable"
done

echo "== install"
installed=yes
dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg -i failed"; }
getent passwd zem-gateway >/dev/null || fail "no user zem-gateway"
ini=/etc/zem-gateway/zem-gateway.ini
[ "$(stat -c '%a %U %G' "$ini")" = "600 zem-gateway zem-gateway" ] ||
  fail "$ini is $(stat -c '%a %U %G' "$ini"), not 600 zem-gateway zem-gateway"
[ "$(stat -c '%a %U' /etc/zem-gateway)" = "750 zem-gateway" ] || fail "/etc/zem-gateway: $(stat -c '%a %U' /etc/zem-gateway)"

echo "== systemd-analyze verify"
systemd-analyze verify /usr/lib/systemd/system/zem-gateway.service >"$scratch/verify.log" 2>&1 ||
  { cat "$scratch/verify.log"; fail "the unit does not verify"; }
if grep -q "zem-gateway.service" "$scratch/verify.log"; then
  cat "$scratch/verify.log"
  fail "systemd-analyze has remarks on the unit"
fi

echo "== run the installed program as the service user"
run="$scratch/run"
install -d -m 0700 -o zem-gateway -g zem-gateway "$run"
port="$(free_port tcp)"
password="package-test-password"
cat >"$run/zem-gateway.ini" <<EOF
[DB]
IP_ADDRESS=$ZEM_TEST_DB_HOST
DATABASE=$ZEM_TEST_DB_NAME
USERNAME=$ZEM_TEST_DB_USER
PASSWORD=$ZEM_TEST_DB_PASSWORD
PORT=$ZEM_TEST_DB_PORT

[Gateway]
Port=$port
Password=$password

[Discovery]
Port=$(free_port udp)
BroadcastAddress=127.255.255.255

[RemoteLog]
Host=127.0.0.1
EOF
chown zem-gateway:zem-gateway "$run/zem-gateway.ini"
chmod 600 "$run/zem-gateway.ini"
setpriv --reuid=zem-gateway --regid=zem-gateway --init-groups \
  env XDG_CONFIG_HOME="$run" /usr/bin/zem-gateway --headless --config "$run/zem-gateway.ini" \
  >"$run/out" 2>&1 &
gateway_pid=$!
for _ in $(seq 300); do
  grep -q "Gateway listening on port $port" "$run/out" && break
  kill -0 "$gateway_pid" 2>/dev/null || { cat "$run/out"; fail "the gateway ended at start-up"; }
  sleep 0.1
done
grep -q "Gateway listening on port $port" "$run/out" || { cat "$run/out"; fail "not listening after 30 s"; }
[ "$(ps -o user= -p "$gateway_pid")" = "zem-gateway" ] || fail "the gateway does not run as zem-gateway"
answer="$(ZEM_PASSWORD="$password" /usr/bin/zem-client --port "$port" echo "from the package")"
[ "$answer" = "from the package" ] || fail "echo answered '$answer'"
rows="$(ZEM_PASSWORD="$password" /usr/bin/zem-client --port "$port" query --format csv "SELECT 41 + 1 AS answer")"
grep -q "42" <<<"$rows" || fail "query answered '$rows'"
kill -TERM "$gateway_pid"
status=0
wait "$gateway_pid" || status=$?
gateway_pid=""
[ "$status" -eq 0 ] || { cat "$run/out"; fail "the gateway exited with $status after SIGTERM"; }
grep -q "Gateway stopped" "$run/out" || fail "no 'Gateway stopped' line"

echo "== an upgrade keeps the edited settings file"
printf '; edited by the hospital\n' >>"$ini"
before="$(sha256sum "$ini")"
dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "the second dpkg -i failed"; }
[ "$(sha256sum "$ini")" = "$before" ] || fail "the upgrade changed $ini"
[ "$(stat -c '%a %U' "$ini")" = "600 zem-gateway" ] || fail "the upgrade changed the mode of $ini"

echo "== purge"
dpkg --purge zem-gateway >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log"; fail "dpkg --purge failed"; }
installed=""
for path in /usr/bin/zem-gateway /usr/lib/systemd/system/zem-gateway.service /etc/zem-gateway; do
  [ ! -e "$path" ] || fail "$path is still there after the purge"
done
echo "PASS"
