#!/usr/bin/env bash
# Checks what a user and a packager get: a Release build installed into a
# staging prefix, a C program built against that install twice (through
# pkg-config and through find_package) and run, then the Debian package:
# shown, installed, its programs run from /usr/bin, and removed again.
# Usage: scripts/package_check.sh [build-folder]    (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh

build=$root/${1:-build/package}
stage=$build/stage
jobs=$(nproc)
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

fail() {
  echo "package_check: $*" >&2
  exit 1
}

echo "== release build for packaging ($build)"
# /usr as the prefix puts the library in the multiarch folder, as Debian does.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTARN_TESTS=OFF -DTARN_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j "$jobs"

echo "== install into $stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
(cd "$stage" && find . -type f | sort)
pc=$(find "$stage" -name tarnproto.pc)
[[ -n $pc ]] || fail "no tarnproto.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in bin/topofetch bin/logmatch include/tarn/tarn.h include/tarn/base64.h \
  include/tarn/tarn_session.h include/tarn/ssl_utils.h include/tarn/socklib.h; do
  [[ -f $stage/$f ]] || fail "$f not installed"
done
[[ -f $libdir/cmake/tarnproto/tarnprotoConfig.cmake && -f $libdir/cmake/tarnproto/tarnprotoConfigVersion.cmake ]] ||
  fail "CMake package not installed"
for page in man/*.1; do
  [[ -e $page ]] || continue
  name=$(basename "$page")
  [[ -f $stage/share/man/man1/$name.gz || -f $stage/share/man/man1/$name ]] || fail "manual page $name not installed"
done
unwanted=$(find "$stage" -name 'tarn_test_agent*' -o -path '*detail*' -o -name '*test_support*' -o -name '*_core*')
[[ -z $unwanted ]] || fail "installed what stays in the build: $unwanted"
for exe in "$stage"/bin/*; do
  if readelf -d "$exe" | grep -Eq 'RPATH|RUNPATH'; then fail "$exe carries a run path"; fi
done

echo "== consumer through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs --static tarnproto)
echo "cc roundtrip.c $flags"
"${CC:-cc}" -Wall -Wextra -Werror -o "$build/consumer-pkgconfig" tests/consumer/roundtrip.c $flags
"$build/consumer-pkgconfig"

echo "== consumer through find_package"
rm -rf "$build/consumer-cmake"
cmake -S tests/consumer -B "$build/consumer-cmake" -DCMAKE_PREFIX_PATH="$stage" >/dev/null
found=$(sed -n 's/^tarnproto_DIR:PATH=//p' "$build/consumer-cmake/CMakeCache.txt")
[[ $found == "$stage"/* ]] || fail "find_package found tarnproto in $found, not in the staging install"
cmake --build "$build/consumer-cmake"
"$build/consumer-cmake/tarn_consumer"

echo "== Debian package"
rm -rf "$build/deb"
(cd "$build" && cpack -G DEB -B "$build/deb" >/dev/null)
debs=("$build"/deb/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb in $build/deb"
deb=${debs[0]}
dpkg -I "$deb"
dpkg -c "$deb"
package=$(dpkg-deb -f "$deb" Package)
[[ $(dpkg-deb -f "$deb" Version) == "$(pkg-config --modversion tarnproto)" ]] ||
  fail "package version differs from the library's"
[[ -n $(dpkg-deb -f "$deb" Depends) ]] || fail "no computed dependencies"

echo "== install $package, run its programs, remove it"
"${sudo_cmd[@]}" dpkg -i "$deb"
trap '"${sudo_cmd[@]}" dpkg -r "$package" >/dev/null' EXIT
/usr/bin/topofetch --version
/usr/bin/logmatch --version
trap - EXIT
"${sudo_cmd[@]}" dpkg -r "$package"
[[ ! -e /usr/bin/topofetch ]] || fail "/usr/bin/topofetch left behind after removal"
echo "== package check passed"
