# Entry points; see README.md.
.PHONY: test demo demo-stop build format tidy fuzz package

test:
	bash scripts/test.sh

build:
	bash scripts/install-deps.sh
	cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/gcc -j $$(nproc)

demo:
	bash scripts/demo.sh

# Says what it stopped; exits 1 when no demo ran in KAVELI_DEMO_DIR.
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

# The Debian package build/package/kaveli_VERSION_ARCH.deb (CPack); see
# README.md, "Installing the service".
package:
	bash scripts/install-deps.sh
	cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build build/package -j $$(nproc) --target Kaveli_Api kaveli-read
	cd build/package && cpack -G DEB
