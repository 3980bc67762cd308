# make run     - install what building and running need, build the programs (no test), open the window
# make test    - install what the tests need too, build, run every test
# make bench   - build and run the benchmarks (see README)
# make fuzz    - run the fuzz targets briefly
# make install - install the built program (PREFIX, DESTDIR as usual)
# make tsan    - the threaded parts' tests under ThreadSanitizer (build-tsan)
# make asan    - every test under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
# Which packages `deps` installs (see scripts/install-deps).
DEPS ?= --run

.PHONY: deps configure build programs run test bench fuzz tsan asan install clean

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

# The whole suite with AddressSanitizer and UndefinedBehaviorSanitizer. The
# options reach every program the tests start (the window, quillet-invoke);
# scripts/sanitizers/lsan.supp names the leaks of the system's libraries that
# are no fault of ours.
ASAN_BUILD ?= build-asan
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$(abspath scripts/sanitizers/lsan.supp):print_suppressions=0
asan: DEPS = --test
asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_PLAIN_CLONES=ON \
	  -DQUILLET_SANITIZE=address,undefined $(CMAKE_FLAGS)
	$(ASAN_ENV) cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j$(JOBS)

# Installs what `build` made; DESTDIR stages the tree elsewhere (packaging).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD)
