#!/bin/sh
# Renders the program's icon at every size the program ships. The PNG files
# are committed, so building needs no SVG renderer; run this after changing
# verimo.svg (needs rsvg-convert from librsvg2-bin).
set -eu
dir=$(dirname "$0")
for size in 16 20 24 32 40 48 64 96 128 192 256; do
  rsvg-convert -w "$size" -h "$size" "$dir/verimo.svg" -o "$dir/verimo-$size.png"
done
