#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and package itself.
# Run as root (or through sudo) on Debian 12. Safe to run again.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive

# Wine for the Windows build's tests is 32-bit.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
# The Windows build compiles the encoder library from Debian's own source package.
if ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  cat > /etc/apt/sources.list.d/audiocmd-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
apt-get update

apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build pkg-config git ca-certificates dpkg-dev \
  clang libclang-rt-14-dev clang-format \
  googletest libgtest-dev \
  libmp3lame-dev lame libmpg123-dev mpg123 libffi-dev libedit-dev \
  libasound2-dev libasound2-plugins alsa-utils pulseaudio pulseaudio-utils \
  sox ffmpeg binutils python3 valgrind fusefat dosfstools \
  g++-mingw-w64-i686 binutils-mingw-w64-i686 zip

apt-get install -y --no-install-recommends wine wine32
