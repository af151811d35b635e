#!/usr/bin/env bash
# Prints, sorted, every function and variable that the public headers
# (include/tarn/*.h) declare: the C API that the shared library must export,
# and nothing else. Reads the C part of each header only (up to its C++
# block), one declaration per line or split after a comma, as the headers
# are written.
set -euo pipefail
cd "$(dirname "$0")/.."
for header in include/tarn/*.h; do
  # The C part ends where the C++ owners begin.
  sed '/^#if defined(__cplusplus) && !defined(TARN_NO_CXX_OWNERS)/,$d' "$header" |
    # Comments and preprocessor lines say nothing here.
    sed -e 's@//.*@@' -e '/^#/d' -e 's@/\*.*\*/@@g' |
    grep -Ev '^[[:space:]]|^typedef|^}|^enum|^struct [A-Za-z_]+ \{' |
    sed -nE -e 's/^extern [^;]*[ *]([A-Za-z_][A-Za-z0-9_]*)(\[[^]]*\])?;.*/\1/p' \
      -e 's/^[A-Za-z_][A-Za-z0-9_ ]*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p'
done | sort -u
