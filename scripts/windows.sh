#!/usr/bin/env bash
# Cross-builds the Windows side with Debian's MinGW-w64 and runs its tests
# under Wine, in a Wine prefix of its own that is removed afterwards.
# Exits 0 only when everything built and every test passed.
#   WINDOWS_BUILD_DIR  the build directory (default build-windows)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh
# googletest: its source, built here for Windows; the -dev packages of
# setup.sh give the header-only dependencies' headers.
ensure_packages g++-mingw-w64-x86-64-posix wine64 googletest

build=${WINDOWS_BUILD_DIR:-build-windows}
mkdir -p "$build/dependency-headers"
# Only these three: the host's /usr/include as a whole would hide the
# MinGW-w64 headers of the same names.
for dependency in fmt nlohmann boost; do
  ln -sfn "/usr/include/$dependency" "$build/dependency-headers/$dependency"
done

# Wine's prefix, and the temporary directory where its server keeps its
# socket, both in one folder removed at the end.
wine_home=$(mktemp -d "${TMPDIR:-/tmp}/stream_hook_race-wine.XXXXXX")
mkdir "$wine_home/tmp"
export WINEPREFIX=$wine_home/prefix TMPDIR=$wine_home/tmp
# No debug chatter, and no offer to install Mono or Gecko on the first start.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=/usr/lib/wine/wineserver64
end_wine() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$wine_home"
}
trap end_wine EXIT

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake \
  -DCMAKE_UNITY_BUILD="${UNITY_BUILD:-ON}" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DSTREAM_HOOK_RACE_DEPENDENCY_INCLUDE_DIR="$PWD/$build/dependency-headers" \
  -DSTREAM_HOOK_RACE_GTEST_SOURCE_DIR=/usr/src/googletest >/dev/null
# The prefix is made once, before the build lists the tests through Wine.
wineboot_started=$(date +%s)
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
echo "wine prefix ready in $(( $(date +%s) - wineboot_started )) s" >&2
cmake --build "$build"
# Under a whole suite's load Wine now and then fails to start a process at
# all (a test program that prints nothing in 0.01 s, or a tool run's
# ERROR_INTERNAL_ERROR): a test that fails is run once more, and only a
# second failure fails the suite. On Linux no test is run twice.
ctest --test-dir "$build" -j "$(( $(nproc) * 2 ))" --output-on-failure --no-tests=error --timeout 300 \
  --repeat until-pass:2
