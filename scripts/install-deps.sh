#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: each step
# checks what is already there first.
#  - Debian packages (compiler, gRPC/protobuf, Boost, curl, JSON, test and bench libs)
#  - DuckDB: libduckdb from the npm bindings package, duckdb.h from the duckdb npm package,
#    unpacked into .deps/duckdb/{lib,include}
#  - the npm packages of the end-to-end tests (tests/e2e/package.json); their
#    browser is the system's Chromium, none is downloaded
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="$ROOT/.deps"
DUCKDB_BINDINGS_VERSION="1.5.6-r.1"
DUCKDB_HEADER_VERSION="1.4.4"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { echo "[install-deps] $*"; }

install_debian_packages() {
  local pkgs=(
    cmake ninja-build g++ pkg-config git
    libgrpc++-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
    libboost-dev libcurl4-openssl-dev nlohmann-json3-dev zlib1g-dev libssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    curl openssl ca-certificates nodejs npm
    prometheus-node-exporter logrotate
    # the YAML parser that reads rendered collector configurations back in the tests
    python3-yaml
    # the browser of the end-to-end tests (driven headless by puppeteer-core)
    chromium
  )
  local missing=()
  for p in "${pkgs[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      # nodejs/npm may come from elsewhere on a developer machine
      if { [ "$p" = nodejs ] && command -v node >/dev/null; } || { [ "$p" = npm ] && command -v npm >/dev/null; }; then
        continue
      fi
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing Debian packages: ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
    # The exporter package starts a system service on install; the tests run their own.
    if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl stop prometheus-node-exporter >/dev/null 2>&1 || true; fi
  else
    log "Debian packages present"
  fi
}

npm_platform_package() {
  case "$(uname -s)-$(uname -m)" in
    Linux-x86_64) echo "@duckdb/node-bindings-linux-x64" ;;
    Linux-aarch64) echo "@duckdb/node-bindings-linux-arm64" ;;
    Darwin-arm64) echo "@duckdb/node-bindings-darwin-arm64" ;;
    *) echo "unsupported platform $(uname -s)-$(uname -m)" >&2; exit 1 ;;
  esac
}

install_duckdb() {
  local stamp="$DEPS/duckdb/.stamp-$DUCKDB_BINDINGS_VERSION-$DUCKDB_HEADER_VERSION"
  if [ -f "$stamp" ]; then log "DuckDB present"; return; fi
  log "unpacking DuckDB $DUCKDB_BINDINGS_VERSION"
  rm -rf "$DEPS/duckdb"
  mkdir -p "$DEPS/duckdb/lib" "$DEPS/duckdb/include"
  local tmp; tmp="$(mktemp -d)"
  local pkg; pkg="$(npm_platform_package)"
  (cd "$tmp" && npm pack --silent "$pkg@$DUCKDB_BINDINGS_VERSION" "duckdb@$DUCKDB_HEADER_VERSION" >/dev/null)
  mkdir -p "$tmp/bindings" "$tmp/header"
  tar xzf "$tmp"/duckdb-node-bindings-*.tgz -C "$tmp/bindings"
  tar xzf "$tmp"/duckdb-"$DUCKDB_HEADER_VERSION".tgz -C "$tmp/header" package/src/duckdb/src/include/duckdb.h
  local lib
  lib="$(find "$tmp/bindings" -name 'libduckdb.so' -o -name 'libduckdb.dylib' | head -n 1)"
  cp "$lib" "$DEPS/duckdb/lib/"
  cp "$tmp/header/package/src/duckdb/src/include/duckdb.h" "$DEPS/duckdb/include/"
  rm -rf "$tmp"
  touch "$stamp"
}

install_e2e_packages() {
  local dir="$ROOT/tests/e2e"
  [ -f "$dir/package.json" ] || return 0
  if [ -d "$dir/node_modules" ] && [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
    log "e2e npm packages present"; return
  fi
  log "installing e2e npm packages"
  (cd "$dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --silent --no-audit --no-fund)
}

install_debian_packages
install_duckdb
install_e2e_packages
log "done"
