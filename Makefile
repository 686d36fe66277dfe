# Entry points; see README.md.
.PHONY: test demo build

test:
	bash scripts/test.sh

build:
	bash scripts/install-deps.sh
	cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/gcc -j $$(nproc)

demo:
	bash scripts/demo.sh
