#!/usr/bin/env bash
# fetch-brotli-source.sh DIR
# Unpacks Debian's own source package of Brotli, the version that libbrotli-dev
# is built from, into DIR/source, for the Windows cross build (Debian has no
# mingw build of it). apt runs with a configuration of DIR's own: deb-src
# lines for the suites of the machine's release that its own apt sources name
# (the release, its updates and security suites), each on its mirror, and its
# own lists and cache; the system's apt settings are left alone. Nothing is
# fetched once DIR/source exists.
set -euo pipefail
dir=$1
[ -f "$dir/source/c/dec/decode.c" ] && exit 0

version=$(dpkg-query -W -f='${source:Version}' libbrotli-dev)
. /etc/os-release
release=${VERSION_CODENAME:?no release code name in /etc/os-release}
# Mirror and suite of each source the machine installs that release's packages
# from: the version installed may have come from any of them.
sources=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(TARGET_OF)' |
  awk -v release="$release" '($2 == release || index($2, release "-") == 1) && $3 == "main" && $4 == "deb" { print $1, $2 }' |
  sort -u)
[ -n "$sources" ] || { echo "fetch-brotli-source: no apt source for $release main" >&2; exit 1; }
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

apt_dir="$dir/apt"
rm -rf "$apt_dir" "$dir/download"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d" "$dir/download"
while read -r mirror suite; do
  echo "deb-src [signed-by=$keyring] $mirror $suite main"
done <<<"$sources" >"$apt_dir/sources.list"
cat >"$apt_dir/apt.conf" <<CONF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
APT::Sandbox::User "$(id -un)";
CONF
export APT_CONFIG="$apt_dir/apt.conf"
echo "fetch-brotli-source: brotli $version from" $(cut -d' ' -f2 <<<"$sources")
apt-get -qq update
(cd "$dir/download" && apt-get -qq source --download-only "brotli=$version")
rm -rf "$dir/source.partial"
dpkg-source --no-check -x "$dir"/download/brotli_*.dsc "$dir/source.partial" >/dev/null
mv "$dir/source.partial" "$dir/source"
