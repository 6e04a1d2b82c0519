#!/usr/bin/env bash
# Draws the Lorvex icon (a speech bubble with a keyhole on a blue rounded square)
# and writes every size the program and its packaging use:
# PNGs, icon.ico (frames 32, 16, 24, 48, 64, 256), icon.icns and the raw 32 px RGBA
# image that is compiled in as the window icon. Needs ImageMagick, icoutils and node.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

convert -size 1024x1024 gradient:'#38bdf8-#4338ca' \
  \( -size 1024x1024 xc:black -fill white -draw 'roundrectangle 40,40 984,984 210,210' \) \
  -alpha off -compose CopyOpacity -composite -compose Over \
  -fill white -draw 'roundrectangle 220,250 804,690 120,120' \
  -draw 'polygon 330,660 300,830 480,680' \
  -fill '#3b5bdb' -draw 'circle 512,440 512,512' \
  -draw 'polygon 480,470 544,470 566,600 458,600' \
  "$tmp/master.png"

for size in 16 24 32 48 64 128 256 512; do
  convert "$tmp/master.png" -filter Lanczos -resize ${size}x${size} -strip PNG32:"$tmp/$size.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
cp "$tmp/256.png" icon.png
# Six 32-bit PNG frames, in this order (-r keeps the small frames PNG too).
icotool -c -o icon.ico -r "$tmp/32.png" -r "$tmp/16.png" -r "$tmp/24.png" -r "$tmp/48.png" -r "$tmp/64.png" \
  -r "$tmp/256.png"
convert "$tmp/32.png" -depth 8 rgba:32x32.rgba

# icon.icns: "icns", total length, then (type, length, PNG) entries.
node - "$tmp" <<'JS'
const fs = require('fs');
const dir = process.argv[2];
const entries = [['icp4', 16], ['icp5', 32], ['icp6', 64], ['ic07', 128], ['ic08', 256], ['ic09', 512]];
const parts = entries.map(([type, size]) => {
  const png = fs.readFileSync(`${dir}/${size}.png`);
  const head = Buffer.alloc(8);
  head.write(type, 0, 'ascii');
  head.writeUInt32BE(png.length + 8, 4);
  return Buffer.concat([head, png]);
});
const body = Buffer.concat(parts);
const head = Buffer.alloc(8);
head.write('icns', 0, 'ascii');
head.writeUInt32BE(body.length + 8, 4);
fs.writeFileSync('icon.icns', Buffer.concat([head, body]));
JS
echo "icons written to $(pwd)"
