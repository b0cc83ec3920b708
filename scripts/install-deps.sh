#!/bin/sh
# Installs the Debian packages needed to build, test and run the demo, or
# the packages named as arguments, but only those that are missing, so a
# ready machine is left alone.
set -eu

PACKAGES="$*"
# iproute2 sets up the network namespaces of the multicast tests.
[ -n "$PACKAGES" ] || PACKAGES="g++ cmake make pkg-config ca-certificates openssl \
libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev \
libbenchmark-dev libcpp-httplib-dev libssl-dev iproute2"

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
if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
else
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
