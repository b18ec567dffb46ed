#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the project needs, for a purpose. Run as root (or through sudo) on
# Debian 12. Safe to run again.
#
#   install-deps.sh          everything: the main job, all tests and benchmarks, the Windows DLL
#                            under Wine, packaging (what CI and scripts/test.sh need)
#   install-deps.sh --run    only what the main job needs (scripts/run.sh: build, record, convert);
#                            no Wine, no MinGW, no test tools
#   --check (after either)   installs nothing: exits 0 when every package of that purpose is
#                            installed, 1 when one is missing (scripts/run.sh and scripts/test.sh
#                            install only then)
#
# Adding a package: put it in the group of the job that needs it; a package only the tests need
# goes in test_packages, never in run_packages.
set -euo pipefail

purpose=all
check=
for arg; do
  case "$arg" in
    --run) purpose=run ;;
    --check) check=1 ;;
    *)
      echo "usage: $0 [--run] [--check]" >&2
      exit 2
      ;;
  esac
done

# The main job: build the module and cmdhost, record from ALSA's default input (or from the private
# audio server, scripts/audio-server.sh), convert, and describe the files made. The module's LAME is
# built from Debian's source package (apt-get source: dpkg-dev and the deb-src entry below) with
# clang and lld.
run_packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev clang lld
  libmp3lame-dev libffi-dev libedit-dev libasound2-dev
  libasound2-plugins alsa-utils pulseaudio pulseaudio-utils
  ffmpeg
)
# The Linux tests and benchmarks (scripts/test.sh, bench/), the formatting check, fuzzing, and the
# Debian package. drascula-music: a game's CD soundtrack, the real recorded music bench_parallel
# measures the segmented encode on.
test_packages=(
  git ca-certificates
  clang libclang-rt-14-dev clang-format
  googletest libgtest-dev
  lame libmpg123-dev mpg123 sox binutils python3 valgrind fusefat dosfstools
  qemu-user strace
  drascula-music
  man-db lintian
)
# The Windows DLL: MinGW cross build (its LAME built from Debian's source package) and release
# archive; then its tests under Wine (32-bit), installed on their own once i386 is known to apt.
windows_packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 zip)
wine_packages=(wine wine32)

# The source package of the installed libmp3lame0's version is known to apt.
lame_source_known() {
  local version
  version=$(dpkg-query -W -f='${Version}' "libmp3lame0:$(dpkg --print-architecture)" 2>/dev/null) || return 1
  apt-cache showsrc lame 2>/dev/null | grep -qxF "Version: $version"
}

if [ -n "$check" ]; then
  wanted=("${run_packages[@]}")
  [ "$purpose" = all ] && wanted+=("${test_packages[@]}" "${windows_packages[@]}" "${wine_packages[@]}")
  for package in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null || true)
    case "$status" in
      ii*) ;;
      *) exit 1 ;;
    esac
  done
  # The module's LAME is built from the source package of the installed libmp3lame0, so a deb-src
  # entry of the pocket that holds that version (release, updates or security) is needed as well.
  lame_source_known || exit 1
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  exec sudo "$0" "$@"
fi
export DEBIAN_FRONTEND=noninteractive
apt_install() { apt-get install -y --no-install-recommends "$@"; }

# Source packages (LAME for the module and the Windows DLL) come from deb-src entries: those of
# every pocket, since the installed libmp3lame0 may come from updates or security. Written when this
# script wrote them before (an older copy may lack pockets) or when the machine has none of its own.
src_list=/etc/apt/sources.list.d/audiocmd-src.sources
if [ -f "$src_list" ] || ! grep -rqsE '^(deb-src |Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  cat >"$src_list" <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $codename $codename-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: $codename-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
warn_lame_source() {
  lame_source_known ||
    echo "install-deps: apt knows no source package of the installed libmp3lame0's version:" \
      "add a deb-src entry for its pocket (see $src_list)" >&2
}

if [ "$purpose" = run ]; then
  apt-get update
  apt_install "${run_packages[@]}"
  warn_lame_source
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update
apt_install "${run_packages[@]}" "${test_packages[@]}" "${windows_packages[@]}"
apt_install "${wine_packages[@]}"
warn_lame_source
