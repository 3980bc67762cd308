# make run   - install what is missing, build, open the window
# make test  - install what is missing, build, run every test
# make bench - build and run the benchmarks (see README)
# make fuzz  - run the fuzz targets briefly
# make tsan  - the threaded parts' tests under ThreadSanitizer (build-tsan)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test bench fuzz tsan clean

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	@if [ -x $(BUILD)/quillet ]; then exec $(BUILD)/quillet; \
	else echo "make run: the desktop shell was not built (GTK 3 / WebKitGTK 4.1 missing?)" >&2; exit 1; fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

bench: build
	@bash scripts/install-deps --bench
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks
	@QUILLET_BUILD=$(abspath $(BUILD)) bash bench/run-all

fuzz: deps
	@bash scripts/fuzz

TSAN_BUILD ?= build-tsan
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLET_PLAIN_CLONES=ON \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target test_pool test_shell
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -R '^(OrderedPool|PageChannel|CommandThread)\.'

clean:
	rm -rf $(BUILD)
