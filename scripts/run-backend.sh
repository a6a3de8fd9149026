#!/usr/bin/env bash
# Installs the dependencies, builds, and runs skerrywick-backend in the
# foreground. Data goes to $DATA_DIR (default: ~/.local/share/skerrywick, a
# folder the user can write; the built-in Linux default /var/lib/skerrywick
# needs root). Stop it with Ctrl-C.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" --target skerrywick-backend
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export DATA_DIR="${DATA_DIR:-$HOME/.local/share/skerrywick}"
mkdir -p "$DATA_DIR"
exec "$BUILD_DIR/apps/skerrywick-backend/skerrywick-backend"
