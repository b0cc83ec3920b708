# Front door: `make demo` and `make test` work on a fresh Debian machine.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all build deps test demo install clean

all: build

deps:
	@sh scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: deps
	$(MAKE) build
	sh scripts/demo.sh $(BUILD)

# PREFIX=/some/dir installs elsewhere; DESTDIR is honoured for packaging.
install: build
	cmake --install $(BUILD) --prefix $(if $(PREFIX),$(PREFIX),/opt/tramello)

clean:
	rm -rf $(BUILD)
