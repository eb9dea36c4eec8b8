#!/usr/bin/env bash
# Makes the seed files of the metadata cleaner's fuzz targets: small images and films with
# GPS, maker, time, author, thumbnail and ICC profile, written by the tools that
# scripts/setup.sh installs. Run from anywhere; writes into fuzz/corpus/core_metadaten_*.
set -euo pipefail
cd "$(dirname "$0")/../.."
korpus=fuzz/corpus
icc=/usr/share/color/icc/sRGB.icc
arbeit=$(mktemp -d)
trap 'rm -rf "$arbeit"' EXIT

mkdir -p "$korpus"/core_metadaten_{jpeg,png,webp,iso}

markiere() {
  exiftool -q -overwrite_original -GPSLatitude=52.52 -GPSLatitudeRef=N -GPSLongitude=13.40 -GPSLongitudeRef=E \
    -Make=Kamerahaus -Model=K1 "-DateTimeOriginal=2024:05:01 12:00:00" -XMP:Creator=Jemand "$@"
}

# JPEG: baseline with everything, and progressive with restart markers.
convert -size 16x12 xc:green "$arbeit/daumen.jpg"
convert -size 32x24 gradient:red-blue -quality 80 "$arbeit/foto.jpg"
markiere -Orientation#=6 "-ThumbnailImage<=$arbeit/daumen.jpg" "-ICC_Profile<=$icc" -Comment=Berlin "$arbeit/foto.jpg"
cp "$arbeit/foto.jpg" "$korpus/core_metadaten_jpeg/foto_mit_allem"
convert -size 24x16 gradient:white-black -interlace Plane -define jpeg:restart-interval=1 -quality 70 \
  "JPEG:$korpus/core_metadaten_jpeg/progressiv"

# PNG: text, Exif and ICC; and an animation.
convert -size 16x12 gradient:yellow-purple -profile "$icc" -set comment Berlin "$arbeit/bild.png"
markiere "$arbeit/bild.png"
cp "$arbeit/bild.png" "$korpus/core_metadaten_png/bild_mit_allem"
convert -size 8x8 xc:red -strip "PNG:$korpus/core_metadaten_png/klein"

# WebP: lossy with Exif, XMP and ICC from the photo; lossless; animated.
cwebp -quiet -metadata all "$arbeit/foto.jpg" -o "$korpus/core_metadaten_webp/verlustbehaftet"
cwebp -quiet -lossless "$arbeit/bild.png" -o "$korpus/core_metadaten_webp/verlustfrei"
convert -size 8x8 xc:blue "$arbeit/a.png"
convert -size 8x8 xc:red "$arbeit/b.png"
img2webp -loop 0 -lossy "$arbeit/a.png" -d 100 "$arbeit/b.png" -o "$korpus/core_metadaten_webp/animiert" >/dev/null

# ISO-BMFF: a HEIC with Exif and XMP items, an MP4 and a MOV with location, time and title.
heif-enc -q 50 "$arbeit/foto.jpg" -o "$korpus/core_metadaten_iso/foto.heic" >/dev/null
for endung in mp4 mov; do
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=32x24:rate=5 -t 0.4 -c:v libx264 \
    -pix_fmt yuv420p -metadata location=+52.5200+013.4050/ -metadata creation_time=2024-05-01T12:00:00Z \
    -metadata title=Geheim "$arbeit/film.$endung"
  cp "$arbeit/film.$endung" "$korpus/core_metadaten_iso/film.$endung"
done
ls -l "$korpus"/core_metadaten_*
