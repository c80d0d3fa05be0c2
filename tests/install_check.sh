#!/usr/bin/env bash
# The installed package as a user meets it. Installs the built project into a
# fresh temporary prefix, then:
#  - checks the layout (programs, the two public headers and nothing else in
#    include/, the shared library with its SOVERSION link and the static one,
#    CMake package, pkg-config file, manual pages), that the shared library
#    exports celpkit_ symbols only, and that the installed cwdecode writes the
#    reference signal files;
#  - configures and builds examples/embed with find_package(celpkit) against
#    that prefix and runs both examples: the C++ one decodes two streams on two
#    threads, the C one a codeword file, each compared with what cwdecode wrote,
#    and once more linked with the static library (celpkit::celpkit_static);
#  - loads the installed libcelpkit.so with Python's ctypes (tests/ctypes_decode.py)
#    and decodes two streams through the C interface alone;
#  - builds tests/pkgconfig_consumer.c as C11 with every warning an error and
#    nothing but `pkg-config --cflags --libs celpkit`, and compares what it
#    decodes, encodes and rates with cwdecode, cwencode and wsnrmeter; then
#    moves the prefix elsewhere and builds it again, since the pkg-config file
#    must not depend on where the prefix was when the project was configured;
#  - renders the installed manual pages.
#
# usage: install_check.sh SOURCE_DIR BUILD_DIR
# CC and CXX name the compilers; CELPKIT_CXX_FLAGS and CELPKIT_LINK_FLAGS carry the
# build's own flags (for example the sanitizers), which a program linking
# the installed libraries needs as well.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
cxx=${CXX:-c++}
cc=${CC:-cc}
read -r -a cxxflags <<<"${CELPKIT_CXX_FLAGS:-}"
read -r -a cflags <<<"${CELPKIT_C_FLAGS:-}"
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
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./celpkit/celpkit.h ./celpkit/celpkit.hpp " ] || fail "include/ holds more than the public headers: $headers"
libdir=$(dirname "$pcfile")/..
libdir=$(cd "$libdir" && pwd)
[ -f "$libdir/libcelpkit.a" ] || fail "libcelpkit.a not installed"
[ -L "$libdir/libcelpkit.so" ] || fail "libcelpkit.so (the link for -lcelpkit) not installed"
soname=$(objdump -p "$libdir/libcelpkit.so" | awk '$1 == "SONAME" {print $2}')
[ "$soname" = libcelpkit.so.2 ] || fail "libcelpkit.so has SONAME '$soname', not libcelpkit.so.2"
[ -e "$libdir/$soname" ] || fail "$soname not installed"
foreign=$(nm -D --defined-only "$libdir/libcelpkit.so" | awk '{print $NF}' | grep -v '^celpkit_' || true)
[ -z "$foreign" ] || fail "libcelpkit.so exports more than celpkit_ symbols: $(echo $foreign | head -c 300)"
nm -D --defined-only "$libdir/libcelpkit.so" | grep -q ' T celpkit_decoder_decode$' || fail "libcelpkit.so does not export celpkit_decoder_decode"
[ -z "$(find "$prefix" -name 'libcelpkit_*')" ] || fail "internal libraries installed: $(find "$prefix" -name 'libcelpkit_*')"

# The installed cwdecode writes the reference files; its outputs are what the
# consumers below are compared with.
data=$work/data
mkdir "$data"
cp "$fixtures/speech.cw" "$fixtures/random.cw" "$fixtures/speech.raw" "$data/"
(cd "$data"
 printf 'speech.cw\nspeech.pf1.raw\n1\n' | "$prefix/bin/cwdecode" >/dev/null
 printf 'random.cw\nrandom.pf0.raw\n0\n' | "$prefix/bin/cwdecode" >/dev/null
 printf 'speech.raw\nspeech.cw\n' | "$prefix/bin/wsnrmeter" >wsnrmeter.out
 printf 'speech.raw\nspeech.enc.cw\n' | "$prefix/bin/cwencode" >/dev/null)
cmp "$data/speech.pf1.raw" "$fixtures/speech.pf1.raw" || fail "installed cwdecode: speech.pf1.raw differs"
cmp "$data/random.pf0.raw" "$fixtures/random.pf0.raw" || fail "installed cwdecode: random.pf0.raw differs"
cmp "$data/speech.enc.cw" "$fixtures/speech.cw" || fail "installed cwencode: speech.cw differs"

# find_package: the example project, configured as a new user would.
cmake -S "$src/examples/embed" -B "$work/embed" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${cxxflags[*]}" \
      -DCMAKE_C_FLAGS="${cflags[*]}" \
      -DCMAKE_EXE_LINKER_FLAGS="${linkflags[*]}" >"$work/embed.log" 2>&1 \
  || { cat "$work/embed.log"; fail "examples/embed: configure failed"; }
found=$(sed -n 's/^celpkit_DIR:[A-Z]*=//p' "$work/embed/CMakeCache.txt")
[ "$found" = "$(dirname "$config")" ] || fail "examples/embed found celpkit in '$found', not in the new prefix"
cmake --build "$work/embed" >>"$work/embed.log" 2>&1 || { cat "$work/embed.log"; fail "examples/embed: build failed"; }
"$work/embed/decode_two_streams" "$data/speech.cw" 1 "$data/speech.pf1.raw" \
                                 "$data/random.cw" 0 "$data/random.pf0.raw" \
  || fail "examples/embed: the decoded streams differ from cwdecode's"
"$work/embed/decode_file" "$data/speech.cw" "$data/embed.pf1.raw" postfilter >/dev/null \
  || fail "examples/embed: decode_file failed"
cmp "$data/embed.pf1.raw" "$data/speech.pf1.raw" || fail "examples/embed: decode_file decodes differently from cwdecode"
"$work/embed/decode_file" "$data/random.cw" "$data/embed.pf0.raw" >/dev/null || fail "examples/embed: decode_file failed"
cmp "$data/embed.pf0.raw" "$data/random.pf0.raw" || fail "examples/embed: decode_file decodes differently from cwdecode"
"$work/embed/roundtrip" "$data/speech.raw" "$data/roundtrip.raw" >"$data/roundtrip.out" || fail "examples/embed: roundtrip failed"
# roundtrip codes every whole vector; cwdecode's file holds the whole blocks of the codeword file.
cmp -n "$(stat -c %s "$data/speech.pf1.raw")" "$data/roundtrip.raw" "$data/speech.pf1.raw" \
  || fail "examples/embed: roundtrip decodes differently from cwencode + cwdecode"
grep -q "^16692 vectors coded, 13750 counted, WSNR 16.62 dB$" "$data/roundtrip.out" \
  || fail "examples/embed: roundtrip printed $(cat "$data/roundtrip.out")"
# The same programs with the static library: nothing of libcelpkit.so needed.
cmake -S "$src/examples/embed" -B "$work/embed-static" -DCMAKE_PREFIX_PATH="$prefix" -DEMBED_STATIC=ON \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="${cxxflags[*]}" \
      -DCMAKE_C_FLAGS="${cflags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${linkflags[*]}" >"$work/embed-static.log" 2>&1 \
  && cmake --build "$work/embed-static" >>"$work/embed-static.log" 2>&1 \
  || { cat "$work/embed-static.log"; fail "examples/embed with the static library: build failed"; }
if ldd "$work/embed-static/decode_file" | grep -q libcelpkit; then fail "examples/embed: decode_file is not linked statically"; fi
"$work/embed-static/decode_file" "$data/speech.cw" "$data/embed-static.raw" postfilter >/dev/null \
  || fail "examples/embed (static): decode_file failed"
cmp "$data/embed-static.raw" "$data/speech.pf1.raw" || fail "examples/embed (static): decode_file decodes differently from cwdecode"
# The README shows these two programs; what it shows is what is built here.
for example in decode_file.c roundtrip.cpp; do
  awk -v mark="<!-- examples/embed/$example -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$src/README.md" | cmp -s - "$src/examples/embed/$example" \
    || fail "README.md does not show examples/embed/$example as it is"
done

# Python's ctypes: the installed shared library through the C interface alone.
python=/usr/bin/python3
# A sanitizer build's library needs the sanitizer runtimes loaded first.
pyenv=()
case " ${linkflags[*]} " in
  *-fsanitize=*)
    preload=""
    for runtime in libasan.so libubsan.so; do
      path=$("$cc" -print-file-name="$runtime")
      [ -f "$path" ] && preload="$preload${preload:+:}$path"
    done
    pyenv=(env LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0) ;;
esac
if [ -x "$python" ]; then
  "${pyenv[@]}" "$python" "$src/tests/ctypes_decode.py" "$libdir/libcelpkit.so" "$data/speech.cw" "$data/speech.pf1.raw" 1 >/dev/null \
    || fail "ctypes: decoding through the installed libcelpkit.so failed"
  "${pyenv[@]}" "$python" "$src/tests/ctypes_decode.py" "$libdir/libcelpkit.so.2" "$data/random.cw" "$data/random.pf0.raw" 0 >/dev/null \
    || fail "ctypes: decoding through the installed libcelpkit.so.2 failed"
else
  fail "no /usr/bin/python3 for the ctypes check"
fi

# pkg-config: one file, one command.
pkgconfig_build() {  # $1: prefix, $2: program to write
  local pcdir flags
  pcdir=$(dirname "$(find "$1" -name celpkit.pc -path '*/pkgconfig/*')")
  flags=$(PKG_CONFIG_PATH="$pcdir" PKG_CONFIG_LIBDIR="$pcdir" pkg-config --cflags --libs celpkit) \
    || fail "pkg-config does not know celpkit"
  case "$flags" in *"$1"*) ;; *) fail "pkg-config points outside the prefix $1: $flags" ;; esac
  # shellcheck disable=SC2086  # the flags are words
  "$cc" -std=c11 -Wall -Wextra -pedantic -Werror "${cflags[@]}" -o "$2" "$src/tests/pkgconfig_consumer.c" $flags \
    "${linkflags[@]}" || fail "building the C program with pkg-config --cflags --libs celpkit failed ($flags)"
}
pkgconfig_run() {  # $1: program; the shared library is found through LD_LIBRARY_PATH ($2: lib dir)
  local run=(env LD_LIBRARY_PATH="$2" "$1")
  rm -f "$data/consumer.raw" "$data/consumer.cw"
  "${run[@]}" decode "$data/speech.cw" "$data/consumer.raw" 1 >/dev/null || fail "the pkg-config program failed to decode"
  cmp "$data/consumer.raw" "$data/speech.pf1.raw" || fail "the pkg-config program decodes differently from cwdecode"
  "${run[@]}" decode "$data/random.cw" "$data/consumer.raw" 0 >/dev/null || fail "the pkg-config program failed to decode"
  cmp "$data/consumer.raw" "$data/random.pf0.raw" || fail "the pkg-config program decodes differently from cwdecode"
  "${run[@]}" encode "$data/speech.raw" "$data/consumer.cw" || fail "the pkg-config program failed to encode"
  cmp "$data/consumer.cw" "$data/speech.enc.cw" || fail "the pkg-config program encodes differently from cwencode"
  "${run[@]}" rate "$data/speech.raw" "$data/speech.cw" >"$data/consumer.out" || fail "the pkg-config program failed to rate"
  tail -n 1 "$data/wsnrmeter.out" | cmp - "$data/consumer.out" || fail "the pkg-config program rates differently from wsnrmeter"
  # Linked against the shared library, not the static one.
  LD_LIBRARY_PATH="$2" ldd "$1" | grep -q 'libcelpkit.so.2' || fail "the pkg-config program is not linked with libcelpkit.so.2"
}
pkgconfig_build "$prefix" "$work/consumer"
pkgconfig_run "$work/consumer" "$libdir"
mv "$prefix" "$work/moved"
pkgconfig_build "$work/moved" "$work/consumer-moved"
pkgconfig_run "$work/consumer-moved" "${libdir/#$prefix/$work/moved}"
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
