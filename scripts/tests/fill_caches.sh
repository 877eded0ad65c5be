#!/usr/bin/env bash
# fill_caches.sh ORVANITE DATA_VARIABLE CACHE [CACHE...]
# Fills caches of the build tree that end-to-end tests share with what a
# small document needs, the LaTeX format first, from the TeX data the
# variable names. The first cache is filled by a compile; each other one
# that does not exist yet starts as a copy of it, and is then compiled in
# too, so that every cache holds the format of the data as it is now.
# Without the data there is nothing to fill, and the tests that need it
# skip.
set -euo pipefail
orvanite=$1
data=${!2:-}
shift 2
if [ -z "$data" ] || [ ! -f "$data/xelatex.ini" ]; then
  echo "no TeX data: nothing to fill"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config"
printf '\\documentclass{article}\n\\begin{document}\nFilled.\n\\end{document}\n' >"$work/fill.tex"
first=$1
for cache in "$@"; do
  if [ "$cache" != "$first" ] && [ ! -e "$cache" ]; then cp -a "$first" "$cache"; fi
  (cd "$work" && ORVANITE_BUNDLE_DIR=$data ORVANITE_CACHE_DIR=$cache XDG_CONFIG_HOME=$work/config \
    SOURCE_DATE_EPOCH=1767225600 "$orvanite" -X compile fill.tex --outdir out)
  echo "filled $cache"
done
