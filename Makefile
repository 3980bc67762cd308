# make run     - install what building and running need, build the programs (no test), open the window
# make test    - install what the tests need too, build, run every test
# make bench   - build and run the benchmarks (see README)
# make fuzz    - run the fuzz targets briefly
# make install - install the built program (PREFIX, DESTDIR as usual)
# make tsan    - the threaded parts' tests under ThreadSanitizer (build-tsan)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# Which packages `deps` installs (see scripts/install-deps).
DEPS ?= --run

.PHONY: deps configure build programs run test bench fuzz tsan install clean

deps:
	@bash scripts/install-deps $(DEPS)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

# Everything: the programs and every test program.
build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Only what running needs (the window program, quillet-invoke, the icon).
programs: configure
	cmake --build $(BUILD) -j$(JOBS) --target programs

run: programs
	@if [ -x $(BUILD)/quillet ]; then exec $(BUILD)/quillet; \
	else echo "make run: the desktop shell was not built (GTK 3 / WebKitGTK 4.1 missing?)" >&2; exit 1; fi

test: DEPS = --test
test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: DEPS = --bench
bench: build
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks
	@QUILLET_BUILD=$(abspath $(BUILD)) bash bench/run-all

fuzz: DEPS = --test
fuzz: deps
	@bash scripts/fuzz

TSAN_BUILD ?= build-tsan
tsan: DEPS = --test
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_PLAIN_CLONES=ON \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target test_pool test_shell
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -R '^(OrderedPool|PageChannel|CommandThread)\.'

# Installs what `build` made; DESTDIR stages the tree elsewhere (packaging).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
