#!/bin/sh
# Installs the Debian packages needed to build, test and run the demo, or
# the packages named as arguments, but only those that are missing, so a
# ready machine is left alone.
#
#   sh scripts/install-deps.sh [PACKAGE...]
#   sh scripts/install-deps.sh --arch arm64|armhf
#
# --arch arm64 or armhf adds what that cross build and its tests under
# qemu-user need: the architecture itself (dpkg --add-architecture), the
# cross toolchain and the development packages of that architecture.
set -eu

PACKAGES="$*"
ADD_ARCH=""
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
# iproute2 sets up the network namespaces of the multicast tests. dpkg-dev
# (dpkg-shlibdeps, dpkg-deb) and lintian build and check the Debian package;
# systemd gives systemd-analyze, which verifies the installed units; adduser
# is what the package's postinst calls; logrotate rotates the installed log
# in the package's test.
[ -n "$PACKAGES" ] || PACKAGES="g++ cmake make pkg-config ca-certificates openssl \
libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev \
libbenchmark-dev libcpp-httplib-dev libssl-dev iproute2 \
dpkg-dev lintian systemd adduser logrotate"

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
