# The two entry points: `make run` boots the kernel on the emulator,
# `make test` runs every tier of tests. Both install what is missing first.
.PHONY: run test setup test-setup bench fuzz clean

run: setup
	tools/run.sh

# The tests build the user space themselves, beside the image.
test: test-setup
	tools/test-all.sh

setup:
	tools/setup.sh

test-setup:
	tools/setup.sh --without-userland

# Guest instructions per call of the tuned copies, fills and checksums, the
# crypto library, the library's iterator copies, attribute validation and
# BER decoding, and the in-kernel figures (allocator, scheduler, interrupts).
bench: setup
	@[ -f build/image/build.ninja ] || cmake -G Ninja -B build/image -S . \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/powerpc-toolchain.cmake >/dev/null
	ninja -C build/image
	python3 tools/bench.py

fuzz: test-setup
	MORVU_FUZZ_SECONDS=$${MORVU_FUZZ_SECONDS:-60} tools/test-all.sh

clean:
	rm -rf build/image build/host build/host-ppc build/fuzz build/test-logs
