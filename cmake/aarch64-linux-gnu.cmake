# Cross build for 64-bit ARM (Raspberry Pi OS 64-bit, Debian arm64) with
# Debian's cross toolchain and the :arm64 development packages
# (scripts/install-deps.sh --arch arm64). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(TRAMELLO_DEB_ARCH arm64)
# The arm64 libraries live in Debian's multiarch directories of this root;
# the loader /lib/ld-linux-aarch64.so.1 comes from libc6:arm64.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
