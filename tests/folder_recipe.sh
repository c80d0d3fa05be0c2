#!/usr/bin/env bash
# The README's recipe for coding a whole folder, taken from README.md as it
# stands and run as a user would, with the programs of the build on PATH, on
# a folder of WAV files made with sox: two files with the same name in
# different folders, one with blanks in its name and in stereo, and one that
# is not a WAV file at all. Checks that every good file gets its own outputs
# under the same folder structure, each the file the programs make from its
# own input, that the bad file is named on standard error, and that the run
# as a whole fails.
#
# usage: folder_recipe.sh SOURCE_DIR TOOLS_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
tools=$(cd "$2" && pwd)
fail() { echo "folder_recipe: $*" >&2; exit 1; }
command -v sox >/dev/null 2>&1 || { echo "folder_recipe: sox is not installed (scripts/install-deps installs it)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/celpkit-recipe.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The first sh block after the section heading.
awk '/^## Coding a whole folder in parallel/ { section = 1 }
     section && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$src/README.md" >"$work/recipe.sh"
[ -s "$work/recipe.sh" ] || fail "no recipe found in README.md"

cd "$work"
mkdir -p talks/day1 talks/day2
sox -n -r 16000 -c 1 -b 16 talks/day1/talk.wav synth 2 sine 200-1200 vol 0.4
sox -n -r 22050 -c 1 -b 16 talks/day2/talk.wav synth 2 square 150 vol 0.2 : synth 1 pinknoise vol 0.1
sox -n -r 44100 -c 2 -b 24 "talks/day2/talk 3 stereo.wav" synth 2 sine 440 sine 660 vol 0.3
head -c 3000 /dev/urandom >talks/day1/broken.wav

status=0
PATH="$tools:$PATH" sh recipe.sh >out.txt 2>err.txt || status=$?
[ "$status" -eq 123 ] || { cat err.txt; fail "the run ended with status $status, not 123 (xargs: a command failed)"; }
grep -qx 'day1/broken: sox failed' err.txt || { cat err.txt; fail "the bad file is not named on standard error"; }

for name in "day1/talk" "day2/talk" "day2/talk 3 stereo"; do
  out="coded/$name"
  for suffix in .raw .cw .pf1.raw .pf1.wav; do
    [ -s "$out$suffix" ] || fail "no $out$suffix"
  done
  line=$(grep -F "$name:" out.txt) || fail "no result line for $name"
  # Each output is what the programs make from that file's own input.
  printf '%s\n' "$out.raw" "$work/check.cw" | "$tools/cwencode" >/dev/null
  cmp -s "$out.cw" "$work/check.cw" || fail "$out.cw is not the coding of $out.raw"
  printf '%s\n' "$out.cw" "$work/check.raw" 1 | "$tools/cwdecode" >/dev/null
  cmp -s "$out.pf1.raw" "$work/check.raw" || fail "$out.pf1.raw is not the decoding of $out.cw"
  expected=$(printf '%s\n' "$out.raw" "$out.cw" | "$tools/wsnrmeter" | tail -n 1)
  [ "$line" = "$name:$expected" ] || fail "result line \"$line\", expected \"$name:$expected\""
done
cmp -s coded/day1/talk.cw coded/day2/talk.cw && fail "the two talk.wav files share their codewords"
[ "$(wc -l <out.txt)" -eq 3 ] || { cat out.txt; fail "not three result lines"; }
echo "folder recipe: three files coded under their folders, the bad one reported"
