#!/usr/bin/env bash
# The check of the approved copies in markdown, on scratch trees: each case
# is a README.md (and a docs page) and what --check and --write must answer
# for it. Usage:
#   tests/approved_docs_test.sh APPROVED_DOCS_SCRIPT
set -uo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/approved_docs_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
  printf 'FAIL %s\n' "$*"
  failed=1
}

# A scratch tree: tests/approved/summary.txt, docs/, and README.md from stdin.
tree() {
  rm -rf "$work/root"
  mkdir -p "$work/root/tests/approved" "$work/root/docs"
  printf 'summary line 1\nsummary line 2\n' >"$work/root/tests/approved/summary.txt"
  cat >"$work/root/README.md"
}

# The script's answer: its status into $status, its output into $output.
run() {
  output=$("$script" "$1" "$work/root" 2>&1)
  status=$?
}

expect() {  # case, wanted status, text the output must hold ("" for none)
  if [[ $status != "$2" || ( -n $3 && $output != *"$3"* ) ]]; then
    fail "$1: exit $status, wanted $2 and '$3'; output:"
    printf '%s\n' "$output"
  fi
}

# No marker: passes, and --write changes no byte, not even a missing last line end.
tree <<'EOF'
# Title

```
summary line 1
old
```
EOF
printf 'a page\n```text\nanything\n```\nno line end' >"$work/root/docs/page.md"
cp -r "$work/root" "$work/before"
run --check
expect "no markers, check" 0 ""
run --write
expect "no markers, write" 0 ""
diff -r "$work/before" "$work/root" >/dev/null || fail "no markers: --write changed a file"
rm -rf "$work/before"

# A marked block equal to its file passes, whatever its fence.
tree <<'EOF'
Text.
<!-- approved: summary -->
```text
summary line 1
summary line 2
```
EOF
printf '<!-- approved: summary -->\n~~~~\nsummary line 1\nsummary line 2\n~~~~\n' >"$work/root/docs/page.md"
run --check
expect "equal blocks" 0 ""

# A stale block fails with its place and a diff; --write mends it and
# keeps everything around it; then the check passes.
tree <<'EOF'
Before.
<!-- approved: summary -->
```
summary line 1
summary line two
```
After.
EOF
run --check
expect "stale block" 1 "README.md:2: the block differs from tests/approved/summary.txt"
expect "stale block's diff" 1 $'-summary line two\n+summary line 2'
run --write
expect "stale block, write" 0 "wrote README.md's approved blocks"
wanted=$'Before.\n<!-- approved: summary -->\n```\nsummary line 1\nsummary line 2\n```\nAfter.'
[[ $(cat "$work/root/README.md") == "$wanted" ]] || fail "stale block: --write left: $(cat "$work/root/README.md")"
run --check
expect "stale block, after write" 0 ""

# A stale block in a docs page is found too.
tree <<'EOF'
Nothing here.
EOF
printf 'x\n<!-- approved: summary -->\n```\nsummary line 1\n```\n' >"$work/root/docs/page.md"
run --check
expect "stale block in docs" 1 "docs/page.md:2: the block differs"

# A marker naming no approved file fails in both modes.
tree <<'EOF'
<!-- approved: no-such-output -->
```
summary line 1
```
EOF
run --check
expect "unknown name" 1 "README.md:1: 'no-such-output' names no approved file"
run --write
expect "unknown name, write" 1 "names no approved file"

# A marker must sit right above its block, and the block must end.
tree <<'EOF'
<!-- approved: summary -->

```
summary line 1
summary line 2
```
EOF
run --check
expect "blank line below the marker" 1 "README.md:1: no fenced code block right below the marker for 'summary'"
tree <<'EOF'
<!-- approved: summary -->
```
summary line 1
summary line 2
EOF
run --check
expect "unclosed block" 1 "the code block for 'summary' is never closed"

exit $failed
