#!/usr/bin/env bash
# Makes received-files.tar.gz beside this script: real files of the kinds a peer
# may send, as the programs that make them write them, for the opener's tests.
# Needs LibreOffice (writer, calc, impress), a JDK's `jar` and wine (its msidb
# writes the installer); none of them is needed to build or to run the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out="$work/received-files"
mkdir -p "$out" "$work/home"
export HOME="$work/home"

cd "$work"
cat > note.fodt <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
<office:body><office:text><text:p>보고서</text:p></office:text></office:body></office:document>
EOF
cat > sheet.fods <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:body><office:spreadsheet><table:table table:name="표"><table:table-row><table:table-cell><text:p>사과</text:p></table:table-cell></table:table-row></table:table></office:spreadsheet></office:body></office:document>
EOF
cat > deck.fodp <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.presentation">
<office:body><office:presentation><draw:page draw:name="1"/></office:presentation></office:body></office:document>
EOF
convert() { soffice --headless --convert-to "$1" --outdir "$out" "$2" >/dev/null; }
convert doc note.fodt
convert xls sheet.fods
convert xlsx sheet.fods
convert ppt deck.fodp
convert pptx deck.fodp
convert "pps:MS PowerPoint 97 AutoPlay" deck.fodp

# A Java archive as the JDK's tool writes it (its first entry carries the mark
# that tells a Java archive from another zip).
mkdir -p jar
printf '\xca\xfe\xba\xbe\x00\x00\x00\x34' > jar/Main.class
(cd jar && jar cfe "$out/app.jar" Main Main.class)

# A Windows Installer database, written by wine's msi.
mkdir -p msi
printf 'Property\tValue\ns72\tl0\nProperty\tProperty\nProductName\tSetup\nProductCode\t{6C9F8A5E-1F43-4B2B-9B3A-2B4F1D3C7E10}\nProductVersion\t1.0.0\nManufacturer\tLorvex\n' \
  > msi/Property.idt
printf 'PropertyId\tValue\ni2\tl255\n_SummaryInformation\tPropertyId\n2\tInstallation Database\n3\tSetup\n4\tLorvex\n7\tx64;1033\n9\t{0B5A2C7E-58D4-4C3E-9F1A-6E2D8B4C1A90}\n14\t200\n15\t2\n18\tWindows Installer XML\n' \
  > msi/_SummaryInformation.idt
(
  export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  "$wine" msidb.exe -d "Z:${out//\//\\}\\setup.msi" -c -f "Z:${work//\//\\}\\msi" -i Property.idt _SummaryInformation.idt
  wineserver -k || true
) >/dev/null 2>&1
[ -s "$out/setup.msi" ] || { echo "make-received-files: wine made no installer" >&2; exit 1; }

tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$work" -cf - received-files | gzip -n -9 \
  > "$here/received-files.tar.gz"
file --mime-type "$out"/*
