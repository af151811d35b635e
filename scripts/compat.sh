#!/usr/bin/env bash
# Checks the project against newer releases of its dependencies than Debian 12
# ships, from the sources kept beside the repository (../shared/vendor, or
# $TARN_VENDOR_DIR):
#   1. libxml2 2.15.3 built into a private prefix under build/compat (kept
#      for the next run), the project built against it with warnings as
#      errors, and the whole suite run with that library loaded;
#   2. every source compiled once more, syntax only, with warnings as errors
#      against the OpenSSL 3.5.7 headers, which mark more of the API
#      deprecated.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
vendor=${TARN_VENDOR_DIR:-$(dirname "$root")/shared/vendor}
work=$root/build/compat
jobs=$(nproc)
scripts/deps.sh jq

libxml2_version=2.15.3
libxml2_prefix=$work/libxml2-$libxml2_version
if [[ ! -f $libxml2_prefix/.installed ]]; then
  echo "== libxml2 $libxml2_version into $libxml2_prefix"
  rm -rf "$libxml2_prefix" "$work/libxml2-src" "$work/libxml2-build"
  mkdir -p "$work/libxml2-src"
  tar -xJf "$vendor/libxml2-$libxml2_version.tar.xz" -C "$work/libxml2-src"
  cmake -S "$work/libxml2-src/libxml2-$libxml2_version" -B "$work/libxml2-build" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$libxml2_prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_ICU=OFF \
    -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_TESTS=OFF \
    -DLIBXML2_WITH_PROGRAMS=OFF -DLIBXML2_WITH_READLINE=OFF -DLIBXML2_WITH_HISTORY=OFF >/dev/null
  cmake --build "$work/libxml2-build" -j "$jobs" >/dev/null
  cmake --install "$work/libxml2-build" >/dev/null
  touch "$libxml2_prefix/.installed"
fi

echo "== build and test against libxml2 $libxml2_version (warnings as errors)"
build=$work/libxml2-$libxml2_version-project
# The explicit paths keep CMake from settling on the system's libxml2; the
# build tree's run path then loads the private one.
cmake -S . -B "$build" -DTARN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLIBXML2_INCLUDE_DIR="$libxml2_prefix/include/libxml2" \
  -DLIBXML2_LIBRARY="$libxml2_prefix/lib/libxml2.so" >/dev/null
cmake --build "$build" -j "$jobs"
# Every test binary that loads libxml2 at all loads the private one, and the
# decoder's tests do load it.
for t in "$build"/tests/*_test; do
  libs=$(ldd "$t")
  if grep -q 'libxml2\.so' <<<"$libs" && ! grep -q "=> $libxml2_prefix/lib/libxml2\.so" <<<"$libs"; then
    echo "compat: $t loads another libxml2:" >&2
    ldd "$t" | grep libxml2 >&2
    exit 1
  fi
done
loaded=$(ldd "$build/tests/tarn_decode_test" | grep -o "=> $libxml2_prefix/lib/libxml2[^ ]*" || true)
if [[ -z $loaded ]]; then
  echo "compat: the decoder's tests do not load libxml2 from $libxml2_prefix" >&2
  exit 1
fi
echo "tests load libxml2 ${loaded#=> }"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 300)

echo "== every source against the OpenSSL 3.5.7 headers (syntax only, warnings as errors)"
openssl_headers=$work/openssl-3.5.7
if [[ ! -f $openssl_headers/include/openssl/opensslv.h ]]; then
  rm -rf "$openssl_headers"
  mkdir -p "$openssl_headers"
  tar -xJf "$vendor/openssl-3.5.7-include.tar.xz" -C "$openssl_headers"
fi
grep -q 'OPENSSL_VERSION_TEXT.*3\.5\.7' "$openssl_headers/include/openssl/opensslv.h"
syntax=$work/syntax
# Configured only, for its compile commands: the benchmarks come in too, and
# the fuzz targets through their replay programs.
cmake -S . -B "$syntax" -DTARN_BENCH=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
check_flags="-fsyntax-only -Werror -Wall -Wextra -Wdeprecated-declarations -isystem $openssl_headers/include"
commands=$(jq -r --arg flags "$check_flags" \
  'unique_by(.file) | .[] | "cd \(.directory) && \(.command | sub("^(?<cc>[^ ]+) "; "\(.cc) \($flags) "))"' \
  "$syntax/compile_commands.json")
count=$(wc -l <<<"$commands")
# The OpenSSL headers must be the ones found: a check that passes against
# the system's would prove nothing.
probe=$(grep -m1 '/src/session/tarn_session\.cpp$' <<<"$commands" |
  sed 's/ -o [^ ]*//; s/-fsyntax-only/-E -dM/')
macros=$(bash -c "$probe")
if ! grep -q 'OPENSSL_VERSION_TEXT.*3\.5\.7' <<<"$macros"; then
  echo "compat: the compile commands do not pick up the OpenSSL 3.5.7 headers" >&2
  exit 1
fi
tr '\n' '\0' <<<"$commands" | xargs -0 -P "$jobs" -n 1 bash -c 'eval "$1"' _
echo "$count sources compile against OpenSSL 3.5.7 without warnings"
