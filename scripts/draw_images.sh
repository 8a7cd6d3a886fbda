#!/usr/bin/env bash
# Draws the updater's logo (ui/images/corvela_logo.png, 48x48) and application icon
# (ui/images/application.ico, ten sizes from 16 to 256) with ImageMagick. The results are committed;
# run this again only to change the drawing.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=ui/images
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# A rounded blue tile with a white "C" whose opening sends out two sound waves: a voice-chat client.
# Built from whole circles cut by wedge masks, which render cleanly at every size.
convert -size 256x256 gradient:'#2f8fd8-#123c7a' \
  \( -size 256x256 xc:none -fill white -draw 'roundrectangle 8,8 247,247 48,48' \) \
  -compose DstIn -composite \
  \( -size 256x256 xc:none -fill none -stroke white -strokewidth 30 -draw 'circle 108,128 180,128' \
     \( -size 256x256 xc:none -fill white -draw 'polygon 108,128 256,30 256,226' \) \
     -compose DstOut -composite \) \
  -compose Over -composite \
  \( -size 256x256 xc:none -fill none -stroke '#bfe3ff' -strokewidth 14 \
     -draw 'circle 140,128 172,128' -draw 'circle 140,128 200,128' \
     \( -size 256x256 xc:none -fill white -draw 'polygon 140,128 256,48 256,208' \) \
     -compose DstIn -composite \) \
  -compose Over -composite \
  "$WORK/master.png"

convert "$WORK/master.png" -filter Lanczos -resize 48x48 -strip "PNG32:$OUT/corvela_logo.png"

sizes=(16 20 24 32 40 48 64 96 128 256)
frames=()
for s in "${sizes[@]}"; do
  convert "$WORK/master.png" -filter Lanczos -resize "${s}x${s}" -strip "PNG32:$WORK/icon_$s.png"
  frames+=("$WORK/icon_$s.png")
done
convert "${frames[@]}" "$OUT/application.ico"
echo "drawn: $OUT/corvela_logo.png $OUT/application.ico"
