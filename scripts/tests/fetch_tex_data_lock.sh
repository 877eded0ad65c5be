#!/usr/bin/env bash
# Two runs of scripts/fetch-tex-data over one download cache: the second
# waits for the first's lock, saying so, and touches nothing meanwhile; once
# it holds the lock it removes what interrupted runs left (a half-unpacked
# tree, a download cut short, a directory half laid out), and a download
# that fails ends it with a message, not a traceback. apt-get is a stand-in
# that fails, so nothing is fetched.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/cache/trees/texlive-base_1_all.partial" "$work/cache/debs/.download-x1" \
  "$work/out/.texdata.fetch-tex-data-y2" "$work/out/.other.fetch-tex-data-z3"
printf '#!/bin/sh\nexit 1\n' > "$work/bin/apt-get"
cp "$work/bin/apt-get" "$work/bin/apt-cache"
chmod +x "$work/bin/apt-get" "$work/bin/apt-cache"
status=0
exec 9>"$work/cache/lock"
flock 9
mkfifo "$work/said"
PATH="$work/bin:$PATH" ORVANITE_TEXDATA_CACHE="$work/cache" \
  "$here/scripts/fetch-tex-data" "$work/out/texdata" 2>"$work/said" 9>&- &
run=$!
exec 8<"$work/said"
read -r first <&8
case "$first" in
*"waiting for it to finish"*) ;;
*) echo "the second run did not say it waits: $first"; status=1 ;;
esac
for left in cache/trees/texlive-base_1_all.partial cache/debs/.download-x1 out/.texdata.fetch-tex-data-y2; do
  [ -e "$work/$left" ] || { echo "$left was removed while another run held the lock"; status=1; }
done
exec 9>&-
rest=$(cat <&8)
rc=0
wait "$run" || rc=$?
[ "$rc" = 1 ] || { echo "a failed download ended the run with status $rc"; status=1; }
case "$rest" in
*Traceback*) echo "a failed download ended in a traceback: $rest"; status=1 ;;
*"fetch-tex-data: \`apt-get"*"failed with status 1"*) ;;
*) echo "no message for the failed download: $rest"; status=1 ;;
esac
for left in cache/trees/texlive-base_1_all.partial cache/debs/.download-x1 out/.texdata.fetch-tex-data-y2; do
  [ ! -e "$work/$left" ] || { echo "$left was left behind"; status=1; }
done
# Another directory's half layout is that directory's run's to remove.
[ -e "$work/out/.other.fetch-tex-data-z3" ] || { echo "another directory's staging was removed"; status=1; }
[ "$status" = 0 ] && echo "fetch-tex-data lock: ok"
exit "$status"
