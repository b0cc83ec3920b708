# Front door: `make demo` and `make test` work on a fresh Debian machine.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# Sanitizer and fuzzing builds, each in a directory of its own.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# Every test runs under ThreadSanitizer, so that a new threaded test cannot
# escape it, except those named here, which cannot run there:
# - Package.*: they build, install and remove the Debian package, which is
#   made from the plain build only; CMake defines none in a sanitizer build
#   (cmake/Package.cmake), and they stay out should that ever change.
TSAN_SKIP ?= ^Package\.
# clang's libFuzzer and sanitizer runtimes, needed only by `make fuzz`.
FUZZ_PACKAGES = clang libclang-rt-14-dev

.PHONY: all build deps demo-deps test demo install clean test-asan test-tsan fuzz fuzz-deps \
	package package-deps test-arm64 test-armhf

all: build

# Everything to build and test; `make demo` and `make package` install
# only what they use.
deps:
	@sh scripts/install-deps.sh --test

demo-deps:
	@sh scripts/install-deps.sh --demo

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The programs that the end-to-end tests start are built with the
# sanitizers too, and nobody reads their standard error: every report, theirs
# and the tests', goes to a file san.PID in the build directory, and any such
# file fails the target after it has been shown.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DTRAMELLO_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	rm -f $(ASAN_BUILD)/san.*
	cd $(ASAN_BUILD) && ASAN_OPTIONS="log_path=$$PWD/san" \
	  UBSAN_OPTIONS="log_path=$$PWD/san:print_stacktrace=1" \
	  ctest --output-on-failure -j $(JOBS); status=$$?; \
	  if cat san.* 2>/dev/null; then exit 1; fi; exit $$status

test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DTRAMELLO_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	rm -f $(TSAN_BUILD)/san.*
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 log_path=$$PWD/san \
	  suppressions=$(CURDIR)/tests/support/tsan_suppressions.txt" \
	  ctest --output-on-failure -j $(JOBS) -E '$(TSAN_SKIP)'; status=$$?; \
	  if cat san.* 2>/dev/null; then exit 1; fi; exit $$status

# Every fuzz target for FUZZ_SECONDS each (make fuzz FUZZ_SECONDS=600).
fuzz: deps fuzz-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DTRAMELLO_FUZZ=ON \
	  -DTRAMELLO_SANITIZE=address,undefined -DFUZZ_SECONDS=$(FUZZ_SECONDS) $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target run_fuzz

fuzz-deps:
	@sh scripts/install-deps.sh $(FUZZ_PACKAGES)

# Only what the demo runs: the program, the local service and the sender.
# The tests are left for `make test`, so that a first `make demo` is quick.
DEMO_TARGETS = tramello ondivia_local tramello_send
demo: demo-deps
	$(MAKE) $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	sh scripts/demo.sh $(BUILD)

# PREFIX=/some/dir installs elsewhere; DESTDIR is honoured for packaging.
install: build
	cmake --install $(BUILD) --prefix $(if $(PREFIX),$(PREFIX),/opt/tramello)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(ARM64_BUILD) $(ARMHF_BUILD)

# The Debian package, tramello_<version>_<arch>.deb in this directory (README.md,
# "Install"; docs/reference.md, "Other machines"). ARCH=arm64 and ARCH=armhf cross-build the
# package of that architecture in a build of its own; the cross toolchain
# and the libraries of that architecture are installed only for that. CMake
# is configured again every time, so that the version names the commit that
# is built.
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH ?= $(NATIVE_ARCH)
ARM64_BUILD ?= build-arm64
ARM64_TOOLCHAIN = cmake/aarch64-linux-gnu.cmake
ARMHF_BUILD ?= build-armhf
ARMHF_TOOLCHAIN = cmake/arm-linux-gnueabihf.cmake
ifeq ($(ARCH),$(NATIVE_ARCH))
PKG_BUILD = $(BUILD)
PKG_FLAGS =
else ifeq ($(ARCH),arm64)
PKG_BUILD = $(ARM64_BUILD)
PKG_FLAGS = --toolchain $(ARM64_TOOLCHAIN)
else ifeq ($(ARCH),armhf)
PKG_BUILD = $(ARMHF_BUILD)
PKG_FLAGS = --toolchain $(ARMHF_TOOLCHAIN)
else
PKG_BUILD = $(error ARCH=$(ARCH): only $(NATIVE_ARCH), arm64 and armhf are built)
endif

package: package-deps
	cmake -S . -B $(PKG_BUILD) $(PKG_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(PKG_BUILD) -j $(JOBS) --target tramello tramello_send
	rm -f $(PKG_BUILD)/tramello_*.deb tramello_*_$(ARCH).deb
	cd $(PKG_BUILD) && DEB_HOST_ARCH=$(ARCH) cpack -G DEB
	cp $(PKG_BUILD)/tramello_*_$(ARCH).deb .
	@ls -l tramello_*_$(ARCH).deb

package-deps:
	@sh scripts/install-deps.sh --package
ifneq ($(ARCH),$(NATIVE_ARCH))
	@sh scripts/install-deps.sh --arch $(ARCH)
endif

# The unit tests of the arm64 and armhf cross builds, run under qemu-user.
# The kernel runs an ARM program only through binfmt_misc, which a build
# machine may lack: the helper programs the tests start (the local HTTPS
# service, the datagram sender) come from the native build, while the
# end-to-end tests (every *E2ETest, Demo, Robustness), which start the
# tramello executable itself, and the tests that run themselves again, in a
# private network namespace or as a death test, stay amd64-only.
ARM64_SKIP ?= ^(Demo|Robustness|ResultDeathTest|[A-Za-z]+E2ETest)[./]|$\
  ^UdpSocketTest\.(JoinsTheGroupOnLoopbackAndEveryMulticastInterface|NoJoinLeavesTheSocketListening)$$|$\
  ^TramelloSend\.MulticastLeavesThroughTheInterface$$
# cross_test ARCH BUILD_DIR TOOLCHAIN SKIP: the native helper programs, the
# cross build, and its tests under qemu-user but SKIP.
define cross_test
	@sh scripts/install-deps.sh --arch $(1)
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target ondivia_local tramello_send
	cmake -S . -B $(2) --toolchain $(3) \
	  -DTRAMELLO_TEST_TOOLS_DIR=$(CURDIR)/$(BUILD) $(CMAKE_FLAGS)
	cmake --build $(2) -j $(JOBS)
	cd $(2) && ctest --output-on-failure -j $(JOBS) -E '$(4)'
endef
test-arm64: deps
	$(call cross_test,arm64,$(ARM64_BUILD),$(ARM64_TOOLCHAIN),$(ARM64_SKIP))

# armhf skips what arm64 skips.
ARMHF_SKIP ?= $(ARM64_SKIP)
test-armhf: deps
	$(call cross_test,armhf,$(ARMHF_BUILD),$(ARMHF_TOOLCHAIN),$(ARMHF_SKIP))

# Benchmarks and measuring scripts (bench/README.md), in a build of
# their own; BENCH_IDLE=0 leaves out the 60 s idle measure, and
# BENCH_BUILD_TYPE=RelWithDebInfo measures the flags of a plain `make`.
BENCH_BUILD ?= build-bench
BENCH_BUILD_TYPE ?= Release
BENCH_PACKAGES = valgrind libbenchmark-dev

.PHONY: bench bench-deps bench-clean

bench: deps bench-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=$(BENCH_BUILD_TYPE) -DTRAMELLO_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target bench_tools
	bench/run_all.sh $(BENCH_BUILD)

bench-deps:
	@sh scripts/install-deps.sh $(BENCH_PACKAGES)

clean: bench-clean
bench-clean:
	rm -rf $(BENCH_BUILD)
