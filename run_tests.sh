#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the project's tests.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
ensure_packages
configure_and_build
# The end-to-end tests mostly sleep through fixed pauses, so run more than one per core.
ctest --test-dir "$BUILD_DIR" -j "$(( $(nproc) * 4 ))" --output-on-failure --timeout 300
