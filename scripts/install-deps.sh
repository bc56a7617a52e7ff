#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent: when everything is already there it prints nothing and touches nothing.
# --bench adds what only the benchmarks need: the peers that bench/compare.sh runs next to Kestrow.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libgtest-dev libgmock-dev libbenchmark-dev
  libplist-dev nlohmann-json3-dev libssl-dev openssl libsystemd-dev
  libpng-dev
  clang-16 libclang-rt-16-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-validationlayers glslang-tools
  qt6-base-dev libcurl4-openssl-dev libsodium-dev libarchive-dev libpugixml-dev systemd fonts-dejavu-core
  desktop-file-utils appstream
  lintian dpkg-dev file help2man
  xvfb xauth x11-apps netpbm
  valgrind
  bubblewrap
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad iproute2 util-linux
  libpipewire-0.3-dev pipewire pipewire-bin gstreamer1.0-pipewire
)
if [ "${1:-}" = --bench ]; then
  packages+=(python3)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
