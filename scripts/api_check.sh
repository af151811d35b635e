#!/usr/bin/env bash
# Checks the library's C interface as its users meet it:
#   1. every public header compiles alone as strict C11 and as C++17 (with
#      and without the C++ owners);
#   2. the shared library exports exactly the functions and variables that
#      the public headers declare, as src/tarnproto.sym lists them;
#   3. a C program that defines none of the process-wide variables links and
#      runs against the static and the shared library, and one that defines
#      them links too and its definitions are the ones the library uses;
#   4. the shared library loads with dlopen.
# Reuses the builds of the package presets (scripts/package_check.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

jobs=$(nproc)
work=build/api-check
mkdir -p "$work"
cc=${CC:-cc}
cxx=${CXX:-c++}

fail() {
  echo "api_check: $*" >&2
  exit 1
}

echo "== each public header alone (C11 and C++17, pedantic, warnings as errors)"
for header in include/tarn/*.h; do
  name=tarn/$(basename "$header")
  printf '#include <%s>\n' "$name" >"$work/alone.c"
  cp "$work/alone.c" "$work/alone.cpp"
  "$cc" -std=c11 -pedantic -Wall -Wextra -Werror -Iinclude -fsyntax-only "$work/alone.c" ||
    fail "$name does not compile alone as C11"
  "$cxx" -std=c++17 -pedantic -Wall -Wextra -Werror -Iinclude -fsyntax-only "$work/alone.cpp" ||
    fail "$name does not compile alone as C++17"
  "$cxx" -std=c++17 -pedantic -Wall -Wextra -Werror -DTARN_NO_CXX_OWNERS -Iinclude -fsyntax-only \
    "$work/alone.cpp" || fail "$name does not compile alone as C++17 without the owners"
done
echo "$(ls include/tarn/*.h | wc -l) headers compile alone"

echo "== the static and the shared library"
for preset in package package-shared; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target tarnproto >/dev/null
done
static=build/package/src/libtarnproto.a
shared_dir=build/package-shared/src
shared=$shared_dir/libtarnproto.so

echo "== exported symbols against the public headers"
scripts/public_symbols.sh >"$work/declared"
diff -u src/tarnproto.sym "$work/declared" || fail "src/tarnproto.sym is not what the headers declare"
nm -D --defined-only "$shared" | awk '{print $NF}' | sort -u >"$work/exported"
diff -u "$work/declared" "$work/exported" ||
  fail "the shared library exports other symbols than the headers declare"
echo "$(wc -l <"$work/exported") symbols exported, each declared in include/tarn/"

echo "== programs with and without the process-wide variables"
read -r -a static_deps <<<"$(pkg-config --libs openssl libxml-2.0) -lstdc++ -lpthread"
for program in bare own_globals; do
  "$cc" -std=c11 -Wall -Wextra -Werror -Iinclude -o "$work/$program-static" \
    "tests/consumer/$program.c" "$static" "${static_deps[@]}"
  "$cc" -std=c11 -Wall -Wextra -Werror -Iinclude -o "$work/$program-shared" \
    "tests/consumer/$program.c" -L"$shared_dir" -ltarnproto
done
for kind in static shared; do
  out=$(LD_LIBRARY_PATH=$shared_dir "$work/bare-$kind" 2>&1) || fail "bare-$kind: $out"
  [[ -z $out ]] || fail "bare-$kind printed: $out"
  out=$(LD_LIBRARY_PATH=$shared_dir "$work/own_globals-$kind" 2>&1) || fail "own_globals-$kind: $out"
  [[ $out == "tarnPduCleanup: null ptr, no cleanup" ]] ||
    fail "own_globals-$kind: the library did not use the program's tarn_session_verbose ($out)"
  echo "$kind: without the variables and with its own, both link and run"
done

echo "== dlopen of the shared library"
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/load" tests/consumer/load.c -ldl
"$work/load" "$PWD/$shared"
echo "== API check passed"
