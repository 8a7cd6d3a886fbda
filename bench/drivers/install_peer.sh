#!/usr/bin/env bash
# What a shell user would do to install a downloaded release by hand: copy the plain files, unpack
# the gzip-compressed ones next to them, then flush everything to disk once.
# Usage: install_peer.sh DOWNLOADS INSTALLATION
set -euo pipefail
src=$1
dest=$(realpath "$2")
cd "$src"
find . -type f ! -name '*.gz' -print0 | xargs -0 -r cp --parents -t "$dest"
while IFS= read -r -d '' f; do
  mkdir -p "$dest/$(dirname "$f")"
  gzip -dc "$f" > "$dest/${f%.gz}"
done < <(find . -type f -name '*.gz' -print0)
sync
