# Entry points; see README.md.
.PHONY: test demo demo-stop build fuzz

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

# Every fuzz target for FUZZ_SECONDS (default 180) each; see scripts/fuzz.sh.
fuzz:
	bash scripts/install-deps.sh
	bash scripts/fuzz.sh
