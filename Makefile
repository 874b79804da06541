# make run    install what is missing, build and serve the clinic edition
#             (SQLite, data in ./data)
# make test   install what is missing, build and run every test
# make build  build the release executable only; update packages are
#             verified with the public key in CORV_UPDATE_PUBLIC_KEY
#             (scripts/sign-update --public-key), none without it
.PHONY: run test build deps clean

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros
JOBS := $(shell nproc)

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORV_TESTS=OFF \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" -DCORV_UPDATE_PUBLIC_KEY="$(CORV_UPDATE_PUBLIC_KEY)" >/dev/null
	cmake --build build/release -j $(JOBS)

run: build
	./build/release/src/app/corvantile serve

test:
	bash scripts/test

clean:
	rm -rf build
