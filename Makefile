# The front door. `make test` installs what is missing, then builds and runs
# every test three times: release, AddressSanitizer+UBSan, ThreadSanitizer.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE = cmake -G Ninja -S . -Wno-dev

.PHONY: setup build test check-includes check-format test-release test-asan test-tsan demo bench clean format

setup:
	scripts/setup

$(BUILD)/release/build.ninja:
	$(CMAKE) -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/release/build.ninja
	ninja -C $(BUILD)/release -j $(JOBS)

check-includes:
	scripts/check_includes

check-format:
	scripts/check_format

test: setup check-includes check-format
	$(MAKE) test-release
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-release: $(BUILD)/release/build.ninja
	ninja -C $(BUILD)/release -j $(JOBS)
	ctest --test-dir $(BUILD)/release --output-on-failure -j $(JOBS) --timeout 300

test-asan:
	$(CMAKE) -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DTRUVEL_SANITIZE=address -DTRUVEL_BENCH=OFF
	ninja -C $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan --output-on-failure -j $(JOBS) --timeout 300

# atexit_sleep_ms=0: the deadline timers and the callback pool live until the
# process ends, and TSan would otherwise wait 1 s at every test's exit.
test-tsan:
	$(CMAKE) -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DTRUVEL_SANITIZE=thread -DTRUVEL_BENCH=OFF
	ninja -C $(BUILD)/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0 \
	  ctest --test-dir $(BUILD)/tsan --output-on-failure -j $(JOBS) --timeout 300

# The demo runs the two programs alone: it builds them, not the tests.
demo: setup $(BUILD)/release/build.ninja
	ninja -C $(BUILD)/release -j $(JOBS) truvel truvel-runtime
	scripts/demo $(BUILD)/release

bench: build
	for b in $(BUILD)/release/bench/*_bench; do $$b; done

# The Debian package (build/release/package/*.deb), and the package made,
# listed, unpacked into a scratch root and run from there.
.PHONY: package package-check
package: build
	cd $(BUILD)/release && cpack -G DEB

package-check: build
	packaging/check_package.sh $(BUILD)/release

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf $(BUILD)

# Fuzzing: every target of fuzz/ under ASan+UBSan with Debian's clang-19,
# each for FUZZ_SECONDS, FUZZ_JOBS at a time. (The tests only replay each
# target over its seeds and saved crashes.)
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4
.PHONY: fuzz
fuzz:
	scripts/setup --fuzz
	cmake -G Ninja -Wno-dev -S fuzz -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
	ninja -C $(BUILD)/fuzz -j $(JOBS) fuzz_all
	fuzz/run $(BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)
