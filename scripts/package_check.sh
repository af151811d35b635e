#!/usr/bin/env bash
# Checks what a user and a packager get: a Release build installed into a
# staging prefix, a C program built against that install twice (through
# pkg-config and through find_package) and run, the same once more with the
# shared library, then the Debian package: shown, installed, its programs run
# from /usr/bin and the consumer built against it, and removed again.
# Usage: scripts/package_check.sh [build-folder]    (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh

build=$root/${1:-build/package}
jobs=$(nproc)
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

fail() {
  echo "package_check: $*" >&2
  exit 1
}

# configure_and_build <preset> <folder>: the package presets install under
# /usr, which puts the library in the multiarch folder, as Debian does.
configure_and_build() {
  cmake --preset "$1" -B "$2" >/dev/null
  cmake --build "$2" -j "$jobs"
}

# stage_and_check <folder>: installs into <folder>/stage, checks the layout
# and sets libdir.
stage_and_check() {
  local dir=$1 stage=$1/stage
  rm -rf "$stage"
  cmake --install "$dir" --prefix "$stage" >/dev/null
  (cd "$stage" && find . -type f -o -type l | sort)
  local pc
  pc=$(find "$stage" -name tarnproto.pc)
  [[ -n $pc ]] || fail "no tarnproto.pc installed"
  libdir=$(dirname "$(dirname "$pc")")
  local f
  for f in bin/topofetch bin/logmatch include/tarn/tarn.h include/tarn/base64.h \
    include/tarn/tarn_session.h include/tarn/ssl_utils.h include/tarn/socklib.h \
    include/tarn/tarn_session_ext.h include/tarn/tarn_types.h; do
    [[ -f $stage/$f ]] || fail "$f not installed"
  done
  [[ -f $libdir/cmake/tarnproto/tarnprotoConfig.cmake && -f $libdir/cmake/tarnproto/tarnprotoConfigVersion.cmake ]] ||
    fail "CMake package not installed"
  for f in man/*.1; do
    [[ -e $f ]] || continue
    f=$(basename "$f")
    [[ -f $stage/share/man/man1/$f.gz || -f $stage/share/man/man1/$f ]] || fail "manual page $f not installed"
  done
  local unwanted
  unwanted=$(find "$stage" -name 'tarn_test_agent*' -o -path '*detail*' -o -name '*test_support*' -o -name '*_core*')
  [[ -z $unwanted ]] || fail "installed what stays in the build: $unwanted"
  # The public headers and nothing else: no private header of a layer.
  local headers
  headers=$(cd "$stage" && find . -name '*.h' | sed 's@^\./@@' | sed 's@^usr/@@' | sort)
  [[ $headers == "$(ls include/tarn/*.h | sort)" ]] || fail "installed headers differ from include/tarn/: $headers"
  for f in "$stage"/bin/* "$libdir"/libtarnproto.so*; do
    [[ -f $f && ! -L $f ]] || continue
    if readelf -d "$f" | grep -Eq 'RPATH|RUNPATH'; then fail "$f carries a run path"; fi
  done
}

# consumers <folder> [pkg-config option ...]: builds tests/consumer against
# <folder>/stage through pkg-config and through find_package, and runs both.
consumers() {
  local dir=$1 stage=$1/stage
  shift
  echo "== consumer through pkg-config"
  local flags
  flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs "$@" tarnproto)
  echo "cc roundtrip.c $flags"
  # shellcheck disable=SC2086 # the flags are words
  "${CC:-cc}" -Wall -Wextra -Werror -o "$dir/consumer-pkgconfig" tests/consumer/roundtrip.c $flags
  LD_LIBRARY_PATH=$libdir "$dir/consumer-pkgconfig"

  echo "== consumer through find_package"
  rm -rf "$dir/consumer-cmake"
  cmake -S tests/consumer -B "$dir/consumer-cmake" -DCMAKE_PREFIX_PATH="$stage" >/dev/null
  local found
  found=$(sed -n 's/^tarnproto_DIR:PATH=//p' "$dir/consumer-cmake/CMakeCache.txt")
  [[ $found == "$stage"/* ]] || fail "find_package found tarnproto in $found, not in the staging install"
  cmake --build "$dir/consumer-cmake"
  LD_LIBRARY_PATH=$libdir "$dir/consumer-cmake/tarn_consumer"
}

echo "== release build for packaging ($build)"
configure_and_build package "$build"
echo "== install into $build/stage"
stage_and_check "$build"
consumers "$build" --static
version=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion tarnproto)

echo "== the same with the shared library ($build-shared)"
configure_and_build package-shared "$build-shared"
stage_and_check "$build-shared"
soname=$(readelf -d "$libdir/libtarnproto.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == "libtarnproto.so.${version%%.*}" ]] || fail "shared library's SONAME is '$soname'"
consumers "$build-shared"

echo "== Debian package"
rm -rf "$build/deb"
(cd "$build" && cpack -G DEB -B "$build/deb" >/dev/null)
debs=("$build"/deb/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb in $build/deb"
deb=${debs[0]}
dpkg -I "$deb"
dpkg -c "$deb"
package=$(dpkg-deb -f "$deb" Package)
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version differs from the library's"
[[ -n $(dpkg-deb -f "$deb" Depends) ]] || fail "no computed dependencies"

echo "== install $package, run its programs, remove it"
"${sudo_cmd[@]}" dpkg -i "$deb"
trap '"${sudo_cmd[@]}" dpkg -r "$package" >/dev/null' EXIT
/usr/bin/topofetch --version
/usr/bin/logmatch --version
[[ $(PKG_CONFIG_PATH='' pkg-config --variable=prefix tarnproto) == /usr ]] || fail "the package's tarnproto.pc does not name /usr"
# shellcheck disable=SC2046 # the flags are words
"${CC:-cc}" -Wall -Wextra -Werror -o "$build/consumer-system" tests/consumer/roundtrip.c \
  $(PKG_CONFIG_PATH='' pkg-config --cflags --libs --static tarnproto)
"$build/consumer-system"
trap - EXIT
"${sudo_cmd[@]}" dpkg -r "$package"
[[ ! -e /usr/bin/topofetch ]] || fail "/usr/bin/topofetch left behind after removal"
echo "== package check passed"
