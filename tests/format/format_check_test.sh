#!/usr/bin/env bash
# The format check itself: it passes on the tree as it is, and in a small
# repository with the house style it passes on a file in the style and fails,
# naming the file, on one that is not; applying the style makes it pass again.
#
#   format_check_test.sh SOURCE_DIR
set -euo pipefail
src="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/format-check-test.XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

out="$(bash "$src/scripts/format" --check 2>&1)" || fail "the real tree is not in the style: $out"

repo="$work/repo"
mkdir -p "$repo/scripts" "$repo/lib"
cp "$src/scripts/format" "$repo/scripts/format"
cp "$src/.clang-format" "$repo/.clang-format"
printf 'int add(int a, int b) { return a + b; }\n' >"$repo/lib/Good.cpp"
git -C "$repo" init -q
git -C "$repo" add -A
out="$(bash "$repo/scripts/format" --check 2>&1)" || fail "a file in the style fails: $out"

# Brace on its own line, no spaces, a line far over the width.
printf 'int  sub(int a,int b)\n{\nreturn a-b;}\n' >"$repo/lib/Bad.cpp"
printf 'void f() { g(111111111, 222222222, 333333333, 444444444, 555555555, 666666666, 777777777, 888888888, 999999999, 101010101); }\n' >"$repo/lib/Long.h"
for file in lib/Bad.cpp lib/Long.h; do
  if out="$(bash "$repo/scripts/format" --check "$repo/$file" 2>&1)"; then
    fail "$file passed the check"
  else
    grep -qF "$file" <<<"$out" || fail "$file: the message does not name the file: $out"
  fi
done
# An untracked file is checked too (the check reads every file git knows of or could add).
bash "$repo/scripts/format" --check >/dev/null 2>&1 && fail "the whole repository passed with unformatted files"

bash "$repo/scripts/format"
out="$(bash "$repo/scripts/format" --check 2>&1)" || fail "after formatting the check still fails: $out"
[[ "$(cat "$repo/lib/Bad.cpp")" == "int sub(int a, int b) { return a - b; }" ]] ||
  fail "formatting gave: $(cat "$repo/lib/Bad.cpp")"

[[ $failures -eq 0 ]] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "format check: every case behaves"
