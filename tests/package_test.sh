#!/bin/sh
# Tests of the Debian package, run by CTest (cmake/Package.cmake):
#
#   sh tests/package_test.sh build     BUILD_DIR VERSION
#   sh tests/package_test.sh contents  BUILD_DIR VERSION
#   sh tests/package_test.sh lintian   BUILD_DIR VERSION
#   sh tests/package_test.sh lifecycle BUILD_DIR VERSION
#   sh tests/package_test.sh refusals  BUILD_DIR VERSION
#   sh tests/package_test.sh instances BUILD_DIR VERSION
#   sh tests/package_test.sh version   BUILD_DIR VERSION
#
# build makes the package with CPack into BUILD_DIR/package-test, plus a copy
# with a higher version for the upgrade. contents reads it with dpkg-deb.
# lifecycle installs, upgrades, removes and purges it for real as root, in a
# throwaway root: an overlay of / whose writable layer is a tmpfs, mounted in
# a mount namespace of its own (unshare -m) and entered with chroot, so that
# nothing of it reaches this machine. refusals plants what the maintainer
# scripts must not trust in such a root; instances runs a second station
# beside the first there, in a network namespace of its own as well. version
# checks how the version is made from git (cmake/Version.cmake). Exit status
# 77 means skipped, with the reason on standard output.
set -u

MODE=$1
BUILD=$(cd "$2" && pwd)
VERSION=$3
SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=$BUILD/package-test
ARCH=$(dpkg --print-architecture)
DEB=$OUT/tramello_${VERSION}_$ARCH.deb
NEXT_VERSION=$VERSION+upgrade
NEXT_DEB=$OUT/tramello_${NEXT_VERSION}_$ARCH.deb

# expect, finish and the rest: the helpers the scripts in the throwaway
# root use too. Sourcing them only defines them.
. "$SRC/tests/package_support.sh"
skip() {
  echo "SKIP: $*"
  exit 77
}
# throwaway_root SCRIPT UNSHARE_FLAGS ARGS...: runs tests/SCRIPT with ARGS
# as root in a throwaway root (see the top), with both packages, the
# helpers of tests/package_support.sh and the local service in /pkgtest.
# UNSHARE_FLAGS adds namespaces, such as -n for a network of its own.
throwaway_root() {
  script=$1
  flags=$2
  shift 2
  need_deb
  [ -f "$NEXT_DEB" ] || {
    echo "FAIL: no package at $NEXT_DEB"
    exit 1
  }
  [ "$(id -u)" -eq 0 ] || skip "installing the package needs root (CI runs as root)"
  # shellcheck disable=SC2086
  unshare -m $flags true 2>/dev/null || skip "no namespaces here (unshare -m $flags)"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/tramello-pkgtest.XXXXXX") || exit 1
  cp "$DEB" "$scratch/v1.deb" && cp "$NEXT_DEB" "$scratch/v2.deb" &&
    cp "$SRC/tests/$script" "$scratch/test.sh" &&
    cp "$SRC/tests/package_support.sh" "$scratch/support.sh" || exit 1
  if [ -x "$BUILD/ondivia_local" ]; then
    cp "$BUILD/ondivia_local" "$scratch/" || exit 1
  fi
  # The mounts live and die with the namespace; what stays on this machine
  # is the scratch directory, removed below.
  # shellcheck disable=SC2086
  unshare -m $flags --propagation private sh -c '
    set -e
    s=$1
    shift
    mkdir "$s/t"
    mount -t tmpfs -o size=1g tramello-pkgtest "$s/t"
    mkdir "$s/t/upper" "$s/t/work" "$s/t/root"
    if ! mount -t overlay overlay \
        -o "lowerdir=/,upperdir=$s/t/upper,workdir=$s/t/work" "$s/t/root"; then
      echo "SKIP: no overlay of / on a tmpfs here"
      exit 77
    fi
    mount -t proc proc "$s/t/root/proc"
    mount --bind /dev "$s/t/root/dev"
    mkdir "$s/t/root/pkgtest"
    cp "$s"/* "$s/t/root/pkgtest/" 2>/dev/null || :
    exec chroot "$s/t/root" /bin/sh /pkgtest/test.sh "$@"
  ' sh "$scratch" "$@"
  status=$?
  rm -rf "$scratch"
  exit "$status"
}
need_deb() {
  [ -f "$DEB" ] || {
    echo "FAIL: no package at $DEB (the build test makes it)"
    exit 1
  }
}

case "$MODE" in
build)
  rm -rf "$OUT"
  mkdir -p "$OUT"
  (cd "$BUILD" && cpack -G DEB -B "$OUT" >"$OUT/cpack.log" 2>&1) || {
    cat "$OUT/cpack.log"
    echo "FAIL: cpack"
    exit 1
  }
  [ -f "$DEB" ] || {
    cat "$OUT/cpack.log"
    echo "FAIL: cpack made no $DEB"
    exit 1
  }
  # The same package under a higher version, for the upgrade: its control
  # part written again, its data kept as it is (dpkg-deb -b would add ./opt/).
  n=$OUT/next
  rm -rf "$n" "$NEXT_DEB" && mkdir -p "$n/control" &&
    (cd "$n" && ar x "$DEB" && tar -xpzf control.tar.gz -C control &&
      sed -i "s/^Version: .*/Version: $NEXT_VERSION/" control/control &&
      tar -czf control.tar.gz --owner=root:0 --group=root:0 -C control . &&
      ar rc "$NEXT_DEB" debian-binary control.tar.gz data.tar.gz) || {
    echo "FAIL: repacking $DEB as $NEXT_VERSION"
    exit 1
  }
  rm -rf "$n"
  expect "the upgrade's version $NEXT_VERSION sorts after $VERSION" \
    dpkg --compare-versions "$NEXT_VERSION" gt "$VERSION"
  ls -l "$DEB"
  finish
  ;;

contents)
  need_deb
  # Every entry with its mode and owner; directories are root's 0755.
  listing=$(dpkg-deb -c "$DEB" | awk '{print $1, $2, $6}')
  want="-rwxr-xr-x root/root ./opt/tramello/tramello
-rwxr-xr-x root/root ./opt/tramello/tramello_send
-rw-r--r-- root/root ./lib/systemd/system/tramello.service
-rw-r--r-- root/root ./lib/systemd/system/tramello@.service
-rw-r--r-- root/root ./etc/logrotate.d/tramello
-rw-r--r-- root/root ./usr/share/doc/tramello/README.md
-rw-r--r-- root/root ./usr/share/doc/tramello/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tramello/copyright
-rw-r--r-- root/root ./usr/share/lintian/overrides/tramello"
  files=$(printf '%s\n' "$listing" | grep -v '^d' | sort)
  expect "files, modes and owners" [ "$files" = "$(printf '%s\n' "$want" | sort)" ]
  [ "$files" = "$(printf '%s\n' "$want" | sort)" ] || printf 'got:\n%s\n' "$files"
  bad_dirs=$(printf '%s\n' "$listing" | grep '^d' | grep -v '^drwxr-xr-x root/root ')
  expect "/opt is not the package's, /opt/tramello is" \
    sh -c "! printf '%s\n' '$listing' | grep -q ' \./opt/\$' &&
           printf '%s\n' '$listing' | grep -q ' \./opt/tramello/\$'"
  expect "directories are root's, mode 0755" [ -z "$bad_dirs" ]
  expect "no config.json, log or outbox in the package (postinst makes them)" \
    sh -c "! dpkg-deb -c '$DEB' | grep -q 'config.json\|tramello.log\|outbox\|contrib'"

  x=$(mktemp -d)
  dpkg-deb -x "$DEB" "$x/root" && dpkg-deb -e "$DEB" "$x/DEBIAN"
  for u in tramello.service tramello@.service; do
    expect "the unit $u is contrib/$u" \
      cmp -s "$x/root/lib/systemd/system/$u" "$SRC/contrib/$u"
  done
  for exe in tramello tramello_send; do
    expect "$exe is stripped" \
      sh -c "! readelf -SW '$x/root/opt/tramello/$exe' | grep -q ' \.symtab\| \.debug_'"
  done
  expect "the log rotation copies and truncates every station's log" \
    sh -c "grep -q '^/opt/tramello/\\*\\.log {' '$x/root/etc/logrotate.d/tramello' &&
           grep -q '^[[:space:]]*copytruncate$' '$x/root/etc/logrotate.d/tramello'"
  expect "the changelog names version $VERSION" \
    sh -c "gzip -dc '$x/root/usr/share/doc/tramello/changelog.gz' | head -1 |
           grep -qF 'tramello ($VERSION) '"

  field() { dpkg-deb -f "$DEB" "$1"; }
  expect "Package, Version, Architecture" \
    [ "$(field Package) $(field Version) $(field Architecture)" = "tramello $VERSION $ARCH" ]
  depends=$(field Depends)
  echo "Depends: $depends"
  for d in adduser ca-certificates libc6 libcurl4 libstdc++6; do
    expect "Depends names $d" sh -c "printf '%s\n' '$depends' | tr ',' '\n' |
      sed 's/^ *//' | grep -q '^$d\( \|$\)'"
  done
  expect "Maintainer, Section, Priority and a long Description" \
    sh -c "[ -n '$(field Maintainer)' ] && [ '$(field Section)' = net ] &&
           [ '$(field Priority)' = optional ] &&
           [ \$(dpkg-deb -f '$DEB' Description | wc -l) -gt 3 ]"
  expect "conffiles: the log rotation alone" \
    [ "$(cat "$x/DEBIAN/conffiles")" = /etc/logrotate.d/tramello ]
  for s in preinst postinst prerm postrm; do
    expect "$s is contrib/debian/$s, mode 0755, valid sh" sh -c "
      cmp -s '$x/DEBIAN/$s' '$SRC/contrib/debian/$s' &&
      [ \$(stat -c %a '$x/DEBIAN/$s') = 755 ] && sh -n '$x/DEBIAN/$s'"
  done
  rm -rf "$x"
  finish
  ;;

version)
  # The version rule on a repository of its own: any commit but the tagged
  # release carries +git<n>.<hash>; the release and a tree without git
  # metadata carry the bare version.
  command -v git >/dev/null || skip "git is not installed"
  r=$(mktemp -d)
  mkdir "$r/repo"
  printf 'cmake_minimum_required(VERSION 3.25)\ninclude("%s")\n' \
    "$SRC/cmake/Version.cmake" >"$r/version.cmake"
  version_of() {
    cmake -DPROJECT_VERSION=1.2.3 -DPROJECT_SOURCE_DIR="$r/repo" \
      -P "$r/version.cmake" 2>&1 | sed -n 's/^-- Tramello version //p'
  }
  git -C "$r/repo" init -q && git -C "$r/repo" -c user.name=t -c user.email=t@example.org \
    commit -q --allow-empty -m one &&
    git -C "$r/repo" -c user.name=t -c user.email=t@example.org \
      commit -q --allow-empty -m two || exit 1
  hash=$(git -C "$r/repo" rev-parse --short HEAD)
  expect "an untagged commit: 1.2.3+git2.$hash" [ "$(version_of)" = "1.2.3+git2.$hash" ]
  git -C "$r/repo" tag v1.2.3 HEAD~1
  git -C "$r/repo" tag v1.2.2
  expect "a commit after the release, with a tag of its own: 1.2.3+git2.$hash" \
    [ "$(version_of)" = "1.2.3+git2.$hash" ]
  git -C "$r/repo" tag -d v1.2.3 >/dev/null && git -C "$r/repo" tag v1.2.3
  expect "the tagged release: 1.2.3" [ "$(version_of)" = 1.2.3 ]
  git -C "$r/repo" tag -d v1.2.3 >/dev/null && rm -rf "$r/repo/.git"
  expect "no git metadata: 1.2.3" [ "$(version_of)" = 1.2.3 ]
  rm -rf "$r"
  finish
  ;;

lintian)
  need_deb
  command -v lintian >/dev/null || skip "lintian is not installed (scripts/install-deps.sh installs it)"
  # Errors and warnings fail, unless overridden in the package's
  # /usr/share/lintian/overrides/tramello, where each says why.
  # Overridden tags are shown with their reasons (O: and N: lines).
  report=$(lintian --fail-on none --show-overrides "$DEB" 2>&1)
  status=$?
  printf '%s\n' "$report"
  expect "lintian ran" [ "$status" -eq 0 ]
  expect "lintian: no error and no warning" \
    sh -c '! printf "%s\n" "$1" | grep -q "^[EW]: "' sh "$report"
  finish
  ;;

lifecycle)
  throwaway_root package_lifecycle.sh "" "$VERSION" "$NEXT_VERSION"
  ;;

refusals)
  throwaway_root package_refusals.sh ""
  ;;

instances)
  [ -x "$BUILD/ondivia_local" ] || {
    echo "FAIL: no $BUILD/ondivia_local (the build makes it)"
    exit 1
  }
  throwaway_root package_instances.sh -n
  ;;

*)
  echo "usage: sh tests/package_test.sh build|contents|lintian|lifecycle|refusals|instances|version BUILD_DIR VERSION" >&2
  exit 2
  ;;
esac
