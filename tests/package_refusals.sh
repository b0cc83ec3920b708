#!/bin/sh
# What the maintainer scripts must not trust, planted before an install, run
# as root inside the throwaway root that tests/package_test.sh makes (never
# on a real system). Each case plants /opt/tramello or a link in it that
# points at a canary, a file and a directory standing for what a local user
# would aim at (/etc/…); the install must fail, and the canary keep its
# bytes, owner and mode. Then the armhf preinst's refusal of an ARMv6 CPU,
# on /proc/cpuinfo texts of real boards.
#
#   sh /pkgtest/test.sh
set -u
. /pkgtest/support.sh

systemctl_standin
useradd --create-home planter
CANARY=/pkgtest/canary
CANARY_DIR=/pkgtest/canary.d

# state of the canaries: bytes, owner and mode
canaries() { echo "$(md5sum <$CANARY) $(mode $CANARY) $(mode $CANARY_DIR) $(ls -A $CANARY_DIR)"; }
echo "canary" >$CANARY
chmod 0600 $CANARY
mkdir -m 0755 $CANARY_DIR
before=$(canaries)

# plant_* set up one case in an empty /opt/tramello.
plant_foreign_owner() {
  install -d -o planter -g planter -m 0755 $D
  ln -s $CANARY $D/tramello.log
  ln -s $CANARY_DIR $D/outbox
}
plant_group_writable() {
  install -d -o root -g planter -m 0775 $D
  ln -s $CANARY $D/tramello.log
}
plant_link_to_home() {
  install -d -o planter -g planter -m 0755 /home/planter/opt
  ln -s /home/planter/opt $D
  ln -s $CANARY /home/planter/opt/tramello.log
}
plant_log_link() {
  install -d -m 0755 $D
  ln -s $CANARY $D/tramello.log
}
plant_outbox_link() {
  install -d -m 0755 $D
  ln -s $CANARY_DIR $D/outbox
}
plant_config_link() {
  install -d -m 0755 $D
  ln -s $CANARY $D/config.json
}
plant_log_directory() {
  install -d -m 0755 $D $D/tramello.log
}

# case PLANT WHO TEXT: after PLANT, dpkg -i fails, and WHO (preinst before
# the unpack, postinst after it) says TEXT.
refused() {
  plant=$1
  who=$2
  text=$3
  echo "--- $plant"
  rm -rf $D
  $plant
  planted=$(ls -A $D/)
  dpkg -i /pkgtest/v1.deb >/pkgtest/out 2>&1
  status=$?
  cat /pkgtest/out
  expect "$plant: the install fails" [ "$status" -ne 0 ]
  expect "$plant: and says $text" grep -qF -- "$text" /pkgtest/out
  expect "$plant: the canary is untouched" [ "$(canaries)" = "$before" ]
  if [ "$who" = preinst ]; then
    expect "$plant: nothing was unpacked" \
      sh -c "[ ! -e $D/tramello ] &&
             dpkg-query -W -f '\${Status}' tramello 2>/dev/null | grep -q ' not-installed\$'"
  else
    expect "$plant: nothing was made beside what was planted (the program never ran)" \
      [ "$(ls -A $D/ | grep -vx 'tramello\|tramello_send')" = "$planted" ]
  fi
  dpkg -P tramello >/pkgtest/out 2>&1
  expect "$plant: a purge after it leaves the canary alone" [ "$(canaries)" = "$before" ]
}

refused plant_foreign_owner preinst \
  "/opt/tramello appartiene all'utente planter con modo 755: deve essere di root e scrivibile solo da root"
refused plant_group_writable preinst \
  "/opt/tramello appartiene all'utente root con modo 775: deve essere di root e scrivibile solo da root"
refused plant_link_to_home preinst "/opt/tramello e' un link simbolico: installazione rifiutata"
refused plant_log_link postinst "/opt/tramello/tramello.log e' un link simbolico"
refused plant_outbox_link postinst "/opt/tramello/outbox e' un link simbolico"
refused plant_config_link postinst "/opt/tramello/config.json e' un link simbolico"
refused plant_log_directory postinst "/opt/tramello/tramello.log non e' un file regolare"

echo "--- a root-owned /opt/tramello with a file of the operator's is taken"
rm -rf $D
install -d -m 0755 $D
echo notes >$D/notes.txt
dpkg -i /pkgtest/v1.deb >/pkgtest/out 2>&1
expect "the install succeeds" [ $? -eq 0 ]
dpkg -P tramello >/pkgtest/out 2>&1
expect "purge keeps the operator's file, and names it" \
  sh -c "[ -f $D/notes.txt ] && grep -qF 'conservato $D/notes.txt' /pkgtest/out"
rm -rf $D

# The kernel's own texts: a Raspberry Pi Zero W (ARMv6, whose memory model
# the kernel calls 7), an older kernel on a Pi 1, a Pi 3 on a 32-bit
# kernel, and a Pi 4 on a 64-bit one.
echo "--- the armhf preinst on the CPUs of several boards"
dpkg-deb -e /pkgtest/v1.deb /pkgtest/control
cpu_zero='processor	: 0
model name	: ARMv6-compatible processor rev 7 (v6l)
BogoMIPS	: 997.08
Features	: half thumb fastmult vfp edsp java tls
CPU implementer	: 0x41
CPU architecture: 7
CPU variant	: 0x0
CPU part	: 0xb76
CPU revision	: 7'
cpu_pi1_old='Processor	: ARMv6-compatible processor rev 7 (v6l)
BogoMIPS	: 697.95
Features	: swp half thumb fastmult vfp edsp java tls
CPU implementer	: 0x41
CPU architecture: 6
CPU part	: 0xb76'
cpu_pi3='processor	: 0
model name	: ARMv7 Processor rev 4 (v7l)
BogoMIPS	: 38.40
Features	: half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm crc32
CPU implementer	: 0x41
CPU architecture: 7
CPU part	: 0xd03'
cpu_pi4_64='processor	: 0
BogoMIPS	: 108.00
Features	: fp asimd evtstrm crc32 cpuid
CPU implementer	: 0x41
CPU architecture: 8
CPU part	: 0xd08'
# preinst_on CPUINFO ARCH: the status of preinst install with that
# /proc/cpuinfo, for a package of ARCH.
preinst_on() {
  printf '%s\n' "$1" >/pkgtest/cpuinfo
  mount --bind /pkgtest/cpuinfo /proc/cpuinfo || return 99
  DPKG_MAINTSCRIPT_ARCH=$2 sh /pkgtest/control/preinst install >/pkgtest/out 2>&1
  status=$?
  umount /proc/cpuinfo
  return "$status"
}
if preinst_on "$cpu_pi3" armhf; [ $? -eq 99 ]; then
  echo "SKIP: /proc/cpuinfo cannot be replaced here: the ARMv6 refusal is not checked"
else
  for board in cpu_zero cpu_pi1_old; do
    eval "info=\$$board"
    preinst_on "$info" armhf
    expect "$board: armhf refused" [ $? -eq 1 ]
    expect "$board: saying why" grep -qF \
      "questo processore e' ARMv6 (Raspberry Pi 1, Zero, Zero W) e il pacchetto armhf richiede ARMv7" /pkgtest/out
  done
  for board in cpu_pi3 cpu_pi4_64; do
    eval "info=\$$board"
    preinst_on "$info" armhf
    expect "$board: armhf taken" [ $? -eq 0 ]
  done
  preinst_on "$cpu_zero" arm64
  expect "cpu_zero: only armhf is refused" [ $? -eq 0 ]
fi

finish
