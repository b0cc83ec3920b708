# Cross build for 32-bit ARM (Raspberry Pi OS 32-bit, Debian armhf: ARMv7
# with VFPv3 and Thumb-2, so Raspberry Pi 2 and later, Zero 2 W) with
# Debian's cross toolchain and the :armhf development packages
# (scripts/install-deps.sh --arch armhf). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(TRAMELLO_DEB_ARCH armhf)
# 64-bit file offsets, as on every 64-bit system: without them stat() fails
# with EOVERFLOW on a file of 2 GiB or more, instead of giving its size. The
# 32-bit time_t stays, that of Debian's armhf libraries (libcurl's among
# them), so dates after January 2038 are not supported here.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
# The armhf libraries live in Debian's multiarch directories of this root;
# the loader /lib/ld-linux-armhf.so.3 comes from libc6:armhf.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
