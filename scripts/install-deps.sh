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

missing=""
for p in $PACKAGES; do
  if ! dpkg -s "$p" >/dev/null 2>&1; then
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
