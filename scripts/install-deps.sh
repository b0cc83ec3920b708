#!/bin/sh
# Installs the Debian packages needed to build and test (with no argument,
# or --test), only what the demo builds and runs (--demo), what `make
# package` needs (--package), or the packages named as arguments, but only
# those that are missing, so a ready machine is left alone. --list before
# any of these prints the list instead, one package a line.
#
#   sh scripts/install-deps.sh [--list] [--demo | --test | --package | PACKAGE...]
#   sh scripts/install-deps.sh [--list] --arch arm64|armhf
#
# --arch arm64 or armhf adds what that cross build and its tests under
# qemu-user need: the architecture itself (dpkg --add-architecture), the
# cross toolchain and the development packages of that architecture.
set -eu

LIST=""
if [ "${1:-}" = "--list" ]; then
  LIST=1
  shift
fi

# What the demo builds and runs: the program, the local HTTPS service and
# the datagram sender. GoogleTest too, since CMake asks for it when it
# configures.
DEMO="g++ cmake make pkg-config ca-certificates openssl \
libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev \
libcpp-httplib-dev libssl-dev"
# dpkg-dev (dpkg-shlibdeps, dpkg-deb) builds the Debian package.
PACKAGE="$DEMO dpkg-dev"
# The tests add: iproute2, which sets up the network namespaces of the
# multicast tests; lintian, which checks the package; systemd, whose
# systemd-analyze verifies the installed units; adduser, which the
# package's postinst calls; logrotate, which rotates the installed logs in
# the package's test.
TEST="$PACKAGE iproute2 lintian systemd adduser logrotate"

PACKAGES="$*"
ADD_ARCH=""
case "${1:-}" in
--demo) PACKAGES=$DEMO ;;
--package) PACKAGES=$PACKAGE ;;
--test) PACKAGES=$TEST ;;
esac
if [ "${1:-}" = "--arch" ]; then
  case "${2:-}" in
  arm64 | armhf) ADD_ARCH=$2 ;;
  *)
    echo "install-deps: only --arch arm64 and --arch armhf are known" >&2
    exit 2
    ;;
  esac
  PACKAGES="crossbuild-essential-$ADD_ARCH qemu-user-static \
libcurl4-openssl-dev:$ADD_ARCH libssl-dev:$ADD_ARCH libgtest-dev:$ADD_ARCH \
libgmock-dev:$ADD_ARCH libcpp-httplib-dev:$ADD_ARCH"
fi
[ -n "$PACKAGES" ] || PACKAGES=$TEST

if [ -n "$LIST" ]; then
  printf '%s\n' $PACKAGES
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
else
  SUDO="sudo"
fi

if [ -n "$ADD_ARCH" ] && ! dpkg --print-foreign-architectures | grep -qx "$ADD_ARCH"; then
  echo "adding architecture $ADD_ARCH"
  $SUDO dpkg --add-architecture "$ADD_ARCH"
fi

# A package counts as installed when an instance of the wanted architecture
# (the machine's own or "all" for a bare name) is. dpkg -s would refuse a
# bare name that is installed for a second architecture too.
native=$(dpkg --print-architecture)
installed() {
  case "$1" in
    *:*) want="${1#*:}" ;;
    *) want="$native|all" ;;
  esac
  dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' "$1" 2>/dev/null |
    grep -Eq "^($want) ii"
}

missing=""
for p in $PACKAGES; do
  if ! installed "$p"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
