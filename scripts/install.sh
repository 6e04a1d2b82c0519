#!/usr/bin/env bash
# Brings everything the build, the program and the tests need onto a Debian 12 machine.
# Skips what is present. Debian packages need root; the npm step does not.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(
  g++ cmake make pkg-config git
  qt6-base-dev qt6-websockets-dev
  libssl-dev nlohmann-json3-dev libbrotli-dev libsystemd-dev libmagic-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  chromium chromium-l10n fonts-noto-cjk fonts-noto-color-emoji
  xvfb xauth x11-utils xdotool sqlite3 imagemagick iproute2 xdg-utils dbus-daemon shared-mime-info media-types ca-certificates
  g++-mingw-w64-x86-64-posix wine wine64 icoutils dpkg-dev debian-archive-keyring
)
command -v node >/dev/null 2>&1 || DEB_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || DEB_PACKAGES+=(npm)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install: missing Debian packages: ${missing[*]}" >&2
    echo "install: run this as root, then try again:" >&2
    echo "  sudo bash $(pwd)/scripts/install.sh" >&2
    exit 1
  fi
  echo "install: apt-get install ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install: Debian packages present"
fi

# npm packages, from the committed lock file; redone only when the lock file changed.
stamp=node_modules/.lock-stamp
want=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "install: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > "$stamp"
else
  echo "install: npm packages present"
fi
