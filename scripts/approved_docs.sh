#!/usr/bin/env bash
# The copies of approved outputs in README.md and docs/*.md. A line
#   <!-- approved: NAME -->
# marks the fenced code block right below it as a copy of
# tests/approved/NAME.txt. --check fails, naming the file and line, where a
# block differs from its file (with a diff), where a marker names no
# approved file, or where no fenced block follows a marker directly.
# --write puts each file's content into its blocks instead, and fails only
# on the markers it cannot serve. Markdown without markers passes as it is.
#   scripts/approved_docs.sh --check|--write [ROOT]   # default: the repository
set -euo pipefail
mode=${1:-}
[[ $mode == --check || $mode == --write ]] || { echo "usage: scripts/approved_docs.sh --check|--write [ROOT]" >&2; exit 2; }
root=${2:-"$(dirname "$0")/.."}
root=${root%/}
approved=$root/tests/approved
work=$(mktemp -d "${TMPDIR:-/tmp}/approved_docs.XXXXXX")
trap 'rm -rf "$work"' EXIT

marker='^<!--[[:space:]]*approved:[[:space:]]*([^[:space:]]+)[[:space:]]*-->[[:space:]]*$'
fence='^(```+|~~~+)'
problems=0

# Goes through one markdown file; on --write also makes its new text.
serve() {
  local file=$1 shown=${1#"$root"/} out=$work/new lineno=0 served=0 line name opening closing block
  local -a lines
  mapfile -t lines <"$file"
  : >"$out"
  local i=0 count=${#lines[@]}
  while ((i < count)); do
    line=${lines[i]}
    printf '%s\n' "$line" >>"$out"
    ((i += 1))
    [[ $line =~ $marker ]] || continue
    name=${BASH_REMATCH[1]}
    lineno=$i
    if [[ ! -f $approved/$name.txt ]]; then
      echo "$shown:$lineno: '$name' names no approved file (tests/approved/$name.txt)"
      problems=1
      continue
    fi
    if ((i >= count)) || [[ ! ${lines[i]} =~ $fence ]]; then
      echo "$shown:$lineno: no fenced code block right below the marker for '$name'"
      problems=1
      continue
    fi
    opening=${BASH_REMATCH[1]}
    printf '%s\n' "${lines[i]}" >>"$out"
    ((i += 1))
    block=$work/block
    : >"$block"
    closing=
    while ((i < count)); do
      if [[ ${lines[i]} =~ ^${opening}[${opening:0:1}]*[[:space:]]*$ ]]; then
        closing=${lines[i]}
        break
      fi
      printf '%s\n' "${lines[i]}" >>"$block"
      ((i += 1))
    done
    if [[ -z $closing ]]; then
      echo "$shown:$lineno: the code block for '$name' is never closed"
      problems=1
      cat "$block" >>"$out"
      continue
    fi
    ((i += 1))
    served=1
    if [[ $mode == --write ]]; then
      cat "$approved/$name.txt" >>"$out"
    else
      cat "$block" >>"$out"
      if ! cmp -s "$block" "$approved/$name.txt"; then
        echo "$shown:$lineno: the block differs from tests/approved/$name.txt (- block, + approved):"
        diff -u --label "$shown" --label "tests/approved/$name.txt" "$block" "$approved/$name.txt" || true
        problems=1
      fi
    fi
    printf '%s\n' "$closing" >>"$out"
  done
  # Written only where a block was served and changed: a file without
  # markers keeps its bytes (a last line without its line end included).
  if [[ $mode == --write ]] && ((served)) && ! cmp -s "$out" "$file"; then
    cat "$out" >"$file"
    echo "wrote ${shown}'s approved blocks"
  fi
}

shopt -s nullglob
for file in "$root/README.md" "$root"/docs/*.md; do
  [[ -f $file ]] && serve "$file"
done
if ((problems)); then
  [[ $mode == --check ]] && echo "scripts/approve.sh writes the approved outputs and copies them into these blocks"
  exit 1
fi
