#!/usr/bin/env bash
# fetch-brotli-source.sh DIR
# Unpacks Debian's own source package of Brotli, the version that libbrotli-dev
# is built from, into DIR/source, for the Windows cross build (Debian has no
# mingw build of it). apt runs with a configuration of DIR's own: a deb-src
# line for the machine's own mirror and suite, its own lists and cache; the
# system's apt settings are left alone. Nothing is fetched once DIR/source exists.
set -euo pipefail
dir=$1
[ -f "$dir/source/c/dec/decode.c" ] && exit 0

version=$(dpkg-query -W -f='${source:Version}' libbrotli-dev)
. /etc/os-release
suite=${VERSION_CODENAME:?no release code name in /etc/os-release}
# The mirror the machine installs its packages of that suite from.
mirror=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(TARGET_OF)' |
  awk -v suite="$suite" '$2 == suite && $3 == "main" && $4 == "deb" { print $1; exit }')
[ -n "$mirror" ] || { echo "fetch-brotli-source: no apt source for $suite main" >&2; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt_dir="$dir/apt"
rm -rf "$apt_dir" "$dir/download"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$dir/download"
echo "deb-src [signed-by=$keyring] $mirror $suite main" >"$apt_dir/sources.list"
cat >"$apt_dir/apt.conf" <<CONF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "$(id -un)";
CONF
export APT_CONFIG="$apt_dir/apt.conf"
echo "fetch-brotli-source: brotli $version from $mirror $suite"
apt-get -qq update
(cd "$dir/download" && apt-get -qq source --download-only "brotli=$version")
rm -rf "$dir/source.partial"
dpkg-source --no-check -x "$dir"/download/brotli_*.dsc "$dir/source.partial" >/dev/null
mv "$dir/source.partial" "$dir/source"
