# make demo: install what is missing, build, run the main job on the built-in simulated board.
# make test: install, build every configuration, run every test.
# One compiler per core, as far as the available memory holds them (scripts/jobs.sh); JOBS=N
# overrides it.
ifeq ($(origin JOBS),undefined)
JOBS := $(shell scripts/jobs.sh)
endif
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

NATIVE := build/native
I686 := build/i686
WIN32 := build/win32
WIN64 := build/win64
WIN32_HOSTS := build/win32-hosts
WIN64_HOSTS := build/win64-hosts
ASAN := build/asan
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
# make fuzz SECONDS=N; FUZZ_SECONDS=N still works.
SECONDS ?= $(FUZZ_SECONDS)
FUZZ_TARGETS := $(patsubst tests/fuzz/%_fuzz.cpp,%,$(wildcard tests/fuzz/*_fuzz.cpp))

.PHONY: all deps native i686 windows windows-hosts asan demo test test-native test-i686 test-asan test-windows test-wine test-fuzz \
  test-native-only test-i686-only test-asan-only test-windows-only test-wine-only test-fuzz-only \
  fuzz-build fuzz bench mutants format clean

all: native

deps:
	@scripts/install-deps.sh

native: deps
	@cmake -S . -B $(NATIVE) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(NATIVE) -j$(JOBS)
	@ln -sfn native/bin build/bin

i686: deps
	@cmake -S . -B $(I686) $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux.cmake >/dev/null
	@cmake --build $(I686) -j$(JOBS)

windows: deps
	@cmake -S . -B $(WIN32) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
	@cmake --build $(WIN32) -j$(JOBS)
	@cmake -S . -B $(WIN64) -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake >/dev/null
	@cmake --build $(WIN64) -j$(JOBS)

# The stand-ins and reference hosts for Windows, run under Wine with the DLLs above.
windows-hosts: deps
	@cmake -S . -B $(WIN32_HOSTS) -DCMAKE_BUILD_TYPE=Release -DBOARD_WINDOWS_HOSTS=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686-posix.cmake >/dev/null
	@cmake --build $(WIN32_HOSTS) -j$(JOBS)
	@cmake -S . -B $(WIN64_HOSTS) -DCMAKE_BUILD_TYPE=Release -DBOARD_WINDOWS_HOSTS=ON \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64-posix.cmake >/dev/null
	@cmake --build $(WIN64_HOSTS) -j$(JOBS)

# The test programs link the native build's objects of their own code: each is compiled once.
asan: native
	@cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DBOARD_SANITIZE=ON \
	  -DBOARD_TEST_OBJECTS_FROM=$(abspath $(NATIVE)) >/dev/null
	@cmake --build $(ASAN) -j$(JOBS)

# libFuzzer targets with the address and undefined-behaviour sanitizers; clang only.
fuzz-build: deps
	@cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DBOARD_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ) -j$(JOBS)

test-native: native
	@$(MAKE) --no-print-directory test-native-only

test-i686: i686
	@$(MAKE) --no-print-directory test-i686-only

test-asan: asan
	@$(MAKE) --no-print-directory test-asan-only

test-windows: windows
	@$(MAKE) --no-print-directory test-windows-only

# The same scenarios on Linux and under Wine, compared.
test-wine: native i686 windows windows-hosts
	@$(MAKE) --no-print-directory test-wine-only

# Each corpus replayed, then a fixed number of inputs from a fixed seed.
test-fuzz: fuzz-build
	@$(MAKE) --no-print-directory test-fuzz-only

# The suites alone, over what is already built (scripts/test-all.sh runs them beside the builds).
test-native-only:
	@ctest --test-dir $(NATIVE) -j$(JOBS) --output-on-failure --timeout 600

test-i686-only:
	@ctest --test-dir $(I686) -j$(JOBS) --output-on-failure --timeout 600

test-asan-only:
	@ctest --test-dir $(ASAN) -j$(JOBS) --output-on-failure --timeout 900

test-windows-only:
	@scripts/check-windows.sh $(WIN32) $(WIN64)

test-wine-only:
	@scripts/check-wine.sh build

test-fuzz-only:
	@ctest --test-dir $(FUZZ) -j$(JOBS) --output-on-failure --timeout 900

# Each target for SECONDS (default 60); new inputs and findings under build/fuzz/<target>/, and
# per target a summary: executions/s, coverage (edges, features), corpus size, crashes.
fuzz: fuzz-build
	@status=0; for t in $(FUZZ_TARGETS); do \
	  echo "fuzzing $$t for $(SECONDS) s"; \
	  bash tests/fuzz/run.sh fuzz $(FUZZ)/fuzz/$${t}_fuzz tests/fuzz/corpus/$$t $(SECONDS) \
	    $(FUZZ)/$$t >$(FUZZ)/$$t.log 2>&1 || { status=1; echo "$$t: finding, see $(FUZZ)/$$t.log"; }; \
	  tail -1 $(FUZZ)/$$t/summary 2>/dev/null | sed 's/^summary /  /'; \
	done; exit $$status

# Every configuration built in turn, each suite run while the next configuration builds.
test: deps
	@scripts/test-all.sh "$(MAKE)" $(JOBS)

# Only what the demo shows, a line per target built; the log goes to build/demo/build.log and is
# shown when the build fails.
demo: deps
	@mkdir -p build/demo
	@scripts/demo-build.sh $(NATIVE) build/demo/build.log $(JOBS) $(CMAKE_FLAGS)
	@ln -sfn native/bin build/bin
	@scripts/demo.sh build/bin build/demo

bench: native
	@scripts/bench.sh $(NATIVE)/bench

# Not part of test: each planted protocol fault of tests/mutants/mutants.txt built in a copy of
# the tree (build/mutants) and run against the test programs it names; MUTANT=text runs only
# those whose name contains it.
mutants: deps
	@python3 scripts/mutants.py tests/mutants/mutants.txt --jobs $(JOBS) $(if $(MUTANT),--only "$(MUTANT)")

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
