#!/usr/bin/env bash
# Renders the program's icon from its drawing into the Windows icon file, every size Windows
# asks for (16 to 64 pixels for lists, title bars and the taskbar at 100 to 200 %, 256 for large
# Explorer views), each rendered from the drawing rather than scaled from another:
#   scripts/make-icon.sh      (needs rsvg-convert from librsvg2-bin and icotool from icoutils)
# The .ico is committed beside the drawing, so that no build needs these tools; run this after
# changing the drawing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/src/app/resources
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pngs=()
for size in 16 20 24 32 40 48 64; do
    rsvg-convert -w "$size" -h "$size" "$dir/QuelmarkUpload.svg" -o "$work/$size.png"
    pngs+=("$work/$size.png")
done
rsvg-convert -w 256 -h 256 "$dir/QuelmarkUpload.svg" -o "$work/256.png"
# The small sizes as bitmaps, which every reader knows; 256 as PNG, as Windows stores it.
icotool -c -o "$dir/QuelmarkUpload.ico" "${pngs[@]}" -r "$work/256.png"
icotool -l "$dir/QuelmarkUpload.ico"
