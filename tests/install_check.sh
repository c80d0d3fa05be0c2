#!/usr/bin/env bash
# The installed package as a user meets it. Installs the built project into a
# fresh temporary prefix, then:
#  - checks the layout (programs, headers, static libraries, CMake package,
#    pkg-config file, manual pages) and that the installed cwdecode writes the
#    reference signal files;
#  - configures and builds examples/embed with find_package(celpkit) against
#    that prefix and runs it: two streams decoded on two threads, each compared
#    with what cwdecode wrote for it;
#  - builds tests/pkgconfig_consumer.cpp with nothing but
#    `pkg-config --cflags --libs celpkit` and compares what it writes and
#    prints with cwdecode and wsnrmeter; then moves the prefix elsewhere and
#    builds it again, since the pkg-config file must not depend on where the
#    prefix was when the project was configured;
#  - renders the installed manual pages.
#
# usage: install_check.sh SOURCE_DIR BUILD_DIR
# CXX names the compiler; CELPKIT_CXX_FLAGS and CELPKIT_LINK_FLAGS carry the
# build's own flags (for example the sanitizers), which a program linking
# the installed libraries needs as well.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
cxx=${CXX:-c++}
read -r -a cxxflags <<<"${CELPKIT_CXX_FLAGS:-}"
read -r -a linkflags <<<"${CELPKIT_LINK_FLAGS:-}"
fixtures=$src/tests/fixtures

work=$(mktemp -d "${TMPDIR:-/tmp}/celpkit-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install_check: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

pcfile=$(find "$prefix" -name celpkit.pc -path '*/pkgconfig/*')
config=$(find "$prefix" -name celpkitConfig.cmake)
[ -n "$pcfile" ] || fail "no celpkit.pc installed"
[ -n "$config" ] || fail "no celpkitConfig.cmake installed"
[ -f "$(dirname "$config")/celpkitConfigVersion.cmake" ] || fail "no version file beside celpkitConfig.cmake"
for program in celpkit cwdecode cwencode wsnrmeter sigcompare cwcompare; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program not installed"
  [ -f "$prefix/share/man/man1/$program.1" ] || fail "share/man/man1/$program.1 not installed"
done
for header in celpkit.h codec.h blockfile.h console.h program.h; do
  [ -f "$prefix/include/celpkit/$header" ] || fail "include/celpkit/$header not installed"
done
find "$prefix" -name libcelpkit_codec.a | grep -q . || fail "libcelpkit_codec.a not installed"
find "$prefix" -name libcelpkit_io.a | grep -q . || fail "libcelpkit_io.a not installed"
# Internal headers stay out.
[ -z "$(find "$prefix/include" -name '*internal*')" ] || fail "an internal header was installed"

# The installed cwdecode writes the reference files; its outputs are what the
# consumers below are compared with.
data=$work/data
mkdir "$data"
cp "$fixtures/speech.cw" "$fixtures/random.cw" "$fixtures/speech.raw" "$data/"
(cd "$data"
 printf 'speech.cw\nspeech.pf1.raw\n1\n' | "$prefix/bin/cwdecode" >/dev/null
 printf 'random.cw\nrandom.pf0.raw\n0\n' | "$prefix/bin/cwdecode" >/dev/null
 printf 'speech.raw\nspeech.cw\n' | "$prefix/bin/wsnrmeter" >wsnrmeter.out)
cmp "$data/speech.pf1.raw" "$fixtures/speech.pf1.raw" || fail "installed cwdecode: speech.pf1.raw differs"
cmp "$data/random.pf0.raw" "$fixtures/random.pf0.raw" || fail "installed cwdecode: random.pf0.raw differs"

# find_package: the example project, configured as a new user would.
cmake -S "$src/examples/embed" -B "$work/embed" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${cxxflags[*]}" \
      -DCMAKE_EXE_LINKER_FLAGS="${linkflags[*]}" >"$work/embed.log" 2>&1 \
  || { cat "$work/embed.log"; fail "examples/embed: configure failed"; }
found=$(sed -n 's/^celpkit_DIR:[A-Z]*=//p' "$work/embed/CMakeCache.txt")
[ "$found" = "$(dirname "$config")" ] || fail "examples/embed found celpkit in '$found', not in the new prefix"
cmake --build "$work/embed" >>"$work/embed.log" 2>&1 || { cat "$work/embed.log"; fail "examples/embed: build failed"; }
"$work/embed/decode_two_streams" "$data/speech.cw" 1 "$data/speech.pf1.raw" \
                                 "$data/random.cw" 0 "$data/random.pf0.raw" \
  || fail "examples/embed: the decoded streams differ from cwdecode's"

# pkg-config: one file, one command.
pkgconfig_build() {  # $1: prefix, $2: program to write
  local pcdir flags
  pcdir=$(dirname "$(find "$1" -name celpkit.pc -path '*/pkgconfig/*')")
  flags=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs celpkit) \
    || fail "pkg-config does not know celpkit"
  case "$flags" in *"$1"*) ;; *) fail "pkg-config points outside the prefix $1: $flags" ;; esac
  # shellcheck disable=SC2086  # the flags are words
  "$cxx" -std=c++20 "${cxxflags[@]}" -o "$2" "$src/tests/pkgconfig_consumer.cpp" $flags "${linkflags[@]}" \
    || fail "building with pkg-config --cflags --libs celpkit failed ($flags)"
}
pkgconfig_run() {  # $1: program
  rm -f "$data/consumer.raw"
  "$1" "$data/speech.raw" "$data/speech.cw" "$data/consumer.raw" >"$data/consumer.out" \
    || fail "the pkg-config program failed"
  cmp "$data/consumer.raw" "$data/speech.pf1.raw" || fail "the pkg-config program decodes differently from cwdecode"
  tail -n 1 "$data/wsnrmeter.out" | cmp - "$data/consumer.out" || fail "the pkg-config program scores differently from wsnrmeter"
}
pkgconfig_build "$prefix" "$work/consumer"
pkgconfig_run "$work/consumer"
mv "$prefix" "$work/moved"
pkgconfig_build "$work/moved" "$work/consumer-moved"
pkgconfig_run "$work/consumer-moved"
mv "$work/moved" "$prefix"

# The manual pages render without warnings.
if command -v groff >/dev/null 2>&1; then
  for page in "$prefix"/share/man/man1/*.1; do
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed on $page"
    [ -z "$warnings" ] || fail "$page: $warnings"
  done
fi
if command -v man >/dev/null 2>&1; then
  MANPATH="$prefix/share/man" MANWIDTH=80 man -P cat cwdecode 2>/dev/null | grep -q 'Include adaptive postfilter' \
    || fail "man cwdecode does not show the page installed in the prefix"
fi
echo "install_check: prefix, find_package, pkg-config and manual pages all good"
