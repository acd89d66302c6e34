#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running the gateway need.
# Packages already present are left alone, so a prepared machine pays nothing.
set -euo pipefail

if [ "${1:-}" = "-h" ] || [ "${1:-}" = "--help" ]; then
  sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client libmariadb-dev
  libcrypto++-dev libpugixml-dev nlohmann-json3-dev libcli11-dev libxml2-dev
  libsqlite3-dev zlib1g-dev libsystemd-dev libcpp-httplib-dev libssl-dev openssl
  qt6-base-dev xvfb xauth fonts-thai-tlwg fonts-dejavu-core
  redis-server redis-tools
  dpkg-dev systemd python3 python3-prometheus-client
)

missing=()
for package in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# Node.js and npm for the TypeScript client's suite. Any installed node and npm will do (a newer
# one from elsewhere is kept); Debian's are installed only when either is missing.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# policy-rc.d keeps the packages from starting system-wide services of their own (MariaDB,
# redis-server): invoke-rc.d and deb-systemd-invoke ask it before they start one, and 101 means
# "not now". The tests and benchmarks start their own servers on loopback. A policy that was
# already there is left as it is.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
  trap '$SUDO rm -f "$policy"' EXIT
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
