# make build | make run | make test | make test-asan | make bench
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The suites whose subject is concurrency: queues, the log, sessions per mailbox, the engine.
TSAN_FILTER ?= BoundedQueue*:Logger*:Mailbox*:Transfer*:ManagerTest*:Commands*:-LoggerDeathTest*
JOBS ?= $(shell nproc)

.PHONY: setup build run test test-fast test-asan test-tsan clean format

setup:
	./scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/qmx

# Every test: the optimised build, then the same suites under AddressSanitizer and UBSan, then
# the concurrency suites under ThreadSanitizer.
test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error
	$(MAKE) test-asan
	$(MAKE) test-tsan

test-fast: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQMX_SANITIZE=address,undefined
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --no-tests=error

test-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMX_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target unit_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ./$(TSAN_BUILD)/unit_tests --gtest_filter='$(TSAN_FILTER)'

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
