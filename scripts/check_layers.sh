#!/usr/bin/env bash
# Fails when a source under src/ includes a layer its own layer may not use:
# each folder under src/ is a layer, and a layer reaches only down (see
# docs/architecture.md). Prints file:line and the forbidden arrow for every
# such `#include "..."`, and for every header of an operating system
# (`<unistd.h>`, `<sys/...>`, `<windows.h>`, ...) included outside the
# platform's own folders (src/platform/posix, linux, windows): above them
# the program speaks only through the platform's headers. The headers in
# those folders, the sides of the platform, are theirs alone: nothing else
# includes one, and a side includes another only where sides_may_use says.
# An include is judged by the file it names, written from src/ or beside
# the including file ("../" and all). Exits 1 when there is any, 2 when a
# source lies in a folder no rule names (a new layer needs its rule here
# first).
#   scripts/check_layers.sh [SRC_DIR]     # default: the repository's src/
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
src=${src%/}
[[ -d $src ]] || { echo "check_layers: $src is not a folder" >&2; exit 2; }

# The layers each layer may include, itself among them.
declare -A may_use=(
  [platform]="platform text"
  [text]="text"
  [model]="model text"
  [race]="race model platform text"
  [stress]="stress race model platform text"
  [report]="report model platform text"
  [cli]="cli report stress race model platform text"
)
# Where a layer may use only some files of another: stress races through
# race_once alone, never a case's insides.
declare -A only_files=(
  [stress:race]="race/race.h"
)

# The sides of the platform each side may include, itself among them:
# Linux is a POSIX system, so its code may share POSIX's internals; the
# POSIX code serves any POSIX system, so it uses nothing of Linux's; Windows
# and the others have nothing in common but the headers in src/platform/.
declare -A sides_may_use=(
  [posix]="posix"
  [linux]="linux posix"
  [windows]="windows"
)

# The folders that implement the platform, and the headers only they may
# include: POSIX's and Linux's beyond the C library, and Windows'.
system_folders='^platform/(posix|linux|windows)/'
system_headers='^(sys|linux|asm|arpa|netinet)/|^(unistd|fcntl|poll|signal|pthread|sched|dirent|malloc|spawn|termios|pwd|grp|syscall|dlfcn|windows|winbase|processthreadsapi|io|direct)\.h$'

found=0
unknown=0
while IFS= read -r -d '' file; do
  relative=${file#"$src"/}
  layer=${relative%%/*}
  if [[ $relative != */* || -z ${may_use[$layer]+set} ]]; then
    echo "check_layers: src/$relative: in no layer folder with a rule" >&2
    unknown=1
    continue
  fi
  side=""
  [[ $relative =~ $system_folders ]] && side=${BASH_REMATCH[1]}
  while IFS=: read -r line name; do
    target=$name
    if [[ $name != */* || -z ${may_use[${name%%/*}]+set} || ! -e $src/$name ]]; then
      # Not a path from src/: a file beside this one is the one it names,
      # wherever "../" leads; anything else is not ours.
      [[ -e $(dirname "$file")/$name ]] || continue
      target=$(realpath -m -s --relative-to="$src" "$(dirname "$file")/$name")
      [[ $target == ../* ]] && continue
    fi
    used=${target%%/*}
    if [[ $target == */* && -n ${may_use[$used]+set} && $target =~ $system_folders ]]; then
      used_side=${BASH_REMATCH[1]}
      if [[ -z $side ]]; then
        echo "src/$relative:$line: $layer -> platform/$used_side ($name; only src/platform/posix, linux and windows" \
             "include their own headers: the others use the platform through the headers in src/platform/)"
        found=$((found + 1))
      elif [[ " ${sides_may_use[$side]} " != *" $used_side "* ]]; then
        echo "src/$relative:$line: platform/$side -> platform/$used_side ($name; platform/$side may include only" \
             "${sides_may_use[$side]// /, })"
        found=$((found + 1))
      fi
    fi
    if [[ -z ${may_use[$used]+set} ]]; then
      continue
    elif [[ " ${may_use[$layer]} " != *" $used "* ]]; then
      echo "src/$relative:$line: $layer -> $used ($name)"
      found=$((found + 1))
    elif [[ -n ${only_files[$layer:$used]+set} && " ${only_files[$layer:$used]} " != *" $target "* ]]; then
      echo "src/$relative:$line: $layer -> $used ($name; only ${only_files[$layer:$used]} may be used)"
      found=$((found + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
  [[ -n $side ]] && continue
  while IFS=: read -r line name; do
    if [[ $name =~ $system_headers ]]; then
      echo "src/$relative:$line: $layer -> the operating system (<$name>; only src/platform/posix, linux and windows may)"
      found=$((found + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' "$file" | sed -E 's/^([0-9]+):[^<]*<([^>]*)>.*/\1:\2/')
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' -o -name '*.inc' \) -print0 | sort -z)

((unknown == 0)) || exit 2
if ((found > 0)); then
  echo "check_layers: $found include(s) against the layer rules (docs/architecture.md)" >&2
  exit 1
fi
