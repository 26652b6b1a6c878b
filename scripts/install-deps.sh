#!/usr/bin/env bash
# Installs every build, test and demo dependency on Debian 12 (run as root). Idempotent and
# quiet when everything is already there.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache lld pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libserialport-dev libftdi1-dev libcpp-httplib-dev libsecret-1-dev
  qt6-base-dev qt6-declarative-dev qt6-svg-dev libgl-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qttest
  qt6-wayland
  awscli xvfb procps
  dpkg-dev desktop-file-utils gpsbabel
  dbus-daemon gnome-keyring
)

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# Node and npm may come from elsewhere than Debian: only their commands count.
command -v node >/dev/null 2>&1 || APT_PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || APT_PACKAGES+=(npm)
install_packages install-deps "${APT_PACKAGES[@]}"

# Test peers from npm, kept inside the checkout.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/peers/package.json" ] && [ ! -x "$here/tests/peers/node_modules/.bin/s3rver" ]; then
  echo "install-deps: installing npm test peers"
  (cd "$here/tests/peers" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
