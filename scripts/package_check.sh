#!/usr/bin/env bash
# Checks what a user and a packager get: a Release build installed into a
# staging prefix, a C program built against that install twice (through
# pkg-config and through find_package) and run, the same once more with the
# shared library, then the Debian packages of both builds: shown, checked with
# lintian, installed, their programs run from /usr/bin and the consumer built
# against the installed -dev package both ways, and removed again.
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
    if grep -Eq 'RPATH|RUNPATH' <<<"$(readelf -d "$f")"; then fail "$f carries a run path"; fi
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

# debian_packages <folder> <package ...>: makes the Debian packages of the
# build in <folder>, checks their names, versions and dependencies, runs
# lintian on them when it can be had, installs them, runs the programs from
# /usr/bin, builds the consumer against the installed -dev package both ways,
# and removes them again.
debian_packages() {
  local dir=$1
  shift
  local want=("$@")
  echo "== Debian packages of $dir: ${want[*]}"
  rm -rf "$dir/deb"
  (cd "$dir" && cpack -G DEB -B "$dir/deb" >/dev/null)
  local debs=("$dir"/deb/*.deb) names=() deb contents
  for deb in "${debs[@]}"; do
    [[ -f $deb ]] || fail "no .deb made in $dir/deb"
    dpkg -I "$deb"
    dpkg -c "$deb"
    names+=("$(dpkg-deb -f "$deb" Package)")
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "$deb: version differs from the library's"
    # The listing is read whole first: grep -q at the end of a pipe stops
    # reading at its match, and under pipefail the writer's broken pipe fails it.
    contents=$(dpkg -c "$deb")
    grep -q " ./usr/share/doc/${names[-1]}/copyright$" <<<"$contents" ||
      fail "$deb: no /usr/share/doc/${names[-1]}/copyright"
  done
  [[ $(printf '%s\n' "${names[@]}" | sort) == $(printf '%s\n' "${want[@]}" | sort) ]] ||
    fail "packages made: ${names[*]}; expected: ${want[*]}"
  local dev tools
  dev=$(ls "$dir"/deb/libtarnproto-dev_*.deb)
  tools=$(ls "$dir"/deb/tarn-tools_*.deb)
  local depends
  depends=$(dpkg-deb -f "$dev" Depends)
  [[ $depends == *libssl-dev* && $depends == *libxml2-dev* ]] ||
    fail "libtarnproto-dev depends on '$depends', not on libssl-dev and libxml2-dev"
  [[ -n $(dpkg-deb -f "$tools" Depends) ]] || fail "tarn-tools: no computed dependencies"
  if [[ " ${want[*]} " == *" libtarnproto$soversion "* ]]; then
    [[ $(dpkg-deb -f "$tools" Depends) == *"libtarnproto$soversion (= $version)"* ]] ||
      fail "tarn-tools does not depend on libtarnproto$soversion (= $version)"
    [[ $depends == *"libtarnproto$soversion (= $version)"* ]] ||
      fail "libtarnproto-dev does not depend on libtarnproto$soversion (= $version)"
  fi
  if [[ $have_lintian == yes ]]; then
    echo "== lintian"
    # Warnings are shown; an error fails the check.
    lintian --fail-on error "${debs[@]}"
  fi

  echo "== install ${names[*]}, run the programs, build the consumer, remove them"
  "${sudo_cmd[@]}" dpkg -i "${debs[@]}"
  # shellcheck disable=SC2064 # the names are fixed now
  trap "${sudo_cmd[*]} dpkg -r ${names[*]} >/dev/null" EXIT
  /usr/bin/topofetch --version
  /usr/bin/logmatch --version
  [[ $(PKG_CONFIG_PATH='' pkg-config --variable=prefix tarnproto) == /usr ]] ||
    fail "the package's tarnproto.pc does not name /usr"
  local static=()
  [[ " ${want[*]} " == *" libtarnproto$soversion "* ]] || static=(--static)
  # shellcheck disable=SC2046 # the flags are words
  "${CC:-cc}" -Wall -Wextra -Werror -o "$dir/consumer-system" tests/consumer/roundtrip.c \
    $(PKG_CONFIG_PATH='' pkg-config --cflags --libs "${static[@]}" tarnproto)
  "$dir/consumer-system"
  rm -rf "$dir/consumer-system-cmake"
  cmake -S tests/consumer -B "$dir/consumer-system-cmake" >/dev/null
  local found
  found=$(sed -n 's/^tarnproto_DIR:PATH=//p' "$dir/consumer-system-cmake/CMakeCache.txt")
  [[ $found == /usr/lib/* ]] || fail "find_package found tarnproto in $found, not in the package"
  cmake --build "$dir/consumer-system-cmake"
  "$dir/consumer-system-cmake/tarn_consumer"
  trap - EXIT
  "${sudo_cmd[@]}" dpkg -r "${names[@]}"
  [[ ! -e /usr/bin/topofetch && ! -e /usr/include/tarn ]] || fail "files left behind after removal"
  [[ -z $(find /usr/include/tarn /usr/lib -name 'libtarnproto*' 2>/dev/null) ]] ||
    fail "the library left behind after removal"
}

# lintian is one more Debian package; where it cannot be installed the check
# goes on without it.
have_lintian=no
if command -v lintian >/dev/null ||
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq lintian >/dev/null 2>&1; then
  have_lintian=yes
else
  echo "== lintian cannot be installed here; the packages go unchecked by it"
fi
soversion=${version%%.*}
debian_packages "$build" tarn-tools libtarnproto-dev
debian_packages "$build-shared" tarn-tools "libtarnproto$soversion" libtarnproto-dev
echo "== package check passed"
