#!/usr/bin/env bash
# cwcompare on two sparse codeword files of 2^31 + 1024 codewords each (4 GiB
# and 2 KiB on disk as a few blocks only), differing in one codeword past
# position 2^31: the counts and the position are printed true, in the usual
# layout, not wrapped to negative values.
#
# usage: large_counts.sh BIN_DIR
set -euo pipefail
bin=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/celpkit-large.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
count=$((2147483648 + 1024))
position=2147483748
truncate -s $((count * 2)) ref.cw
truncate -s $((count * 2)) test.cw
printf '\005' | dd of=test.cw bs=1 seek=$(((position - 1) * 2)) conv=notrunc status=none
printf 'ref.cw\ntest.cw\n' | "$bin/cwcompare" >out.txt 2>err.txt
expected='Reference codewords file name: 
Test codewords file name: 
 2147484672 codewords compared
          1 different codewords found
First error position:  2147483748'
if [ "$(cat out.txt)" != "$expected" ] || [ -s err.txt ]; then
  echo "large_counts: cwcompare printed:" >&2
  cat out.txt err.txt >&2
  exit 1
fi
