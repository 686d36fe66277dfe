# Entry points; see README.md.
.PHONY: test demo demo-stop build format tidy fuzz

test:
	bash scripts/test.sh

build:
	bash scripts/install-deps.sh
	cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/gcc -j $$(nproc)

demo:
	bash scripts/demo.sh

demo-stop:
	bash scripts/demo.sh stop

# clang-format over every tracked source, in place (the test checks it).
format:
	bash scripts/format.sh -i

# clang-tidy over the GCC build's sources (after make build).
tidy:
	bash scripts/tidy.sh build/gcc

# Every fuzz target for FUZZ_SECONDS (default 180) each; see scripts/fuzz.sh.
fuzz:
	bash scripts/install-deps.sh
	bash scripts/fuzz.sh
