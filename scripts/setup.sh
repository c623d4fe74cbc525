# Shared by run_race.sh and run_tests.sh: install what is missing, configure, build.
# Sourced, not run.

PACKAGES=(g++ cmake ninja-build nlohmann-json3-dev libfmt-dev libgtest-dev libboost-math-dev libpugixml-dev)
BUILD_DIR=${BUILD_DIR:-build}

# Installs the project's packages and any named as arguments, where missing.
ensure_packages() {
  local missing=()
  for package in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "missing Debian packages: ${missing[*]}; install them as root and run again" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures $BUILD_DIR and builds the given targets, or everything.
# ZARN_EXECUTABLE in the environment picks the tool; SANITIZE (address or
# thread) builds everything with sanitizers, BENCH (ON, OFF) the benchmark. A plain build compiles its
# sources in batches (CMAKE_UNITY_BUILD): every source includes the same
# heavy headers ({fmt}, nlohmann/json, Boost.Math, GoogleTest), and on two
# cores one batch of files parses them once instead of once a file. The
# sanitizer builds compile a file at a time unless UNITY_BUILD=ON, so a file
# that leans on what a neighbour in its batch included still fails to build
# there.
configure_and_build() {
  local args=(-S . -B "$BUILD_DIR" -G Ninja)
  [ -n "${ZARN_EXECUTABLE:-}" ] && args+=("-DSTREAM_HOOK_RACE_ZARN_EXECUTABLE=$ZARN_EXECUTABLE")
  # Sanitizer builds check the code, not its speed: no benchmark there.
  if [ -n "${SANITIZE:-}" ]; then
    args+=("-DSTREAM_HOOK_RACE_SANITIZE=$SANITIZE" -DSTREAM_HOOK_RACE_BENCH=OFF
           -DCMAKE_UNITY_BUILD="${UNITY_BUILD:-OFF}")
  else
    args+=(-DCMAKE_UNITY_BUILD="${UNITY_BUILD:-ON}")
    # Line tables only (-g1): backtraces and a debugger's `bt` keep their
    # files and lines, and the optimized library compiles in about half the
    # time of full debug information.
    args+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
    # BENCH=ON or OFF builds the benchmark or leaves it out; unset, the
    # build keeps what it has (ON in a new one).
    [ -n "${BENCH:-}" ] && args+=("-DSTREAM_HOOK_RACE_BENCH=$BENCH")
  fi
  cmake "${args[@]}" >/dev/null
  if [ $# -gt 0 ]; then
    local targets=()
    for target in "$@"; do targets+=(--target "$target"); done
    cmake --build "$BUILD_DIR" "${targets[@]}"
  else
    cmake --build "$BUILD_DIR"
  fi
}
