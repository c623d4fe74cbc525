#!/usr/bin/env bash
# Installs what is missing, builds, and runs the race; arguments go to the
# program (try --help). Exit status: 0 pass, 101 failure.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
ensure_packages
configure_and_build stream_hook_race
exec "$BUILD_DIR/stream_hook_race" "$@"
