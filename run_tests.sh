#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the project's tests.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
# chromium: the --html test renders the page in a real browser (it skips where there is none).
ensure_packages chromium
# No test runs the benchmark: it is left out unless BENCH=ON.
BENCH=${BENCH:-OFF} configure_and_build
# The end-to-end tests mostly sleep through fixed pauses, so run more than one per core;
# fewer under the sanitizers, whose tools start slower: every race gives its
# listener a fixed 500 ms to write info.json, which a crowded machine can miss.
per_core=4
[ -n "${SANITIZE:-}" ] && per_core=2
# CTEST_EXCLUDE: a regular expression of tests to leave out (ctest -E).
ctest --test-dir "$BUILD_DIR" -j "$(( $(nproc) * per_core ))" --output-on-failure --timeout 300 \
  ${CTEST_EXCLUDE:+-E "$CTEST_EXCLUDE"}
