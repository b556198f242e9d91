#!/bin/bash -eu
# Builds every fuzzer of fuzz/ as the continuous-fuzzing services build a
# project: the compilers and flags come from the environment, the engine
# from $LIB_FUZZING_ENGINE, and $OUT gets each fuzzer with its seed corpus
# (NAME_seed_corpus.zip) and dictionary (NAME.dict) beside it, and the
# project's shared libraries (found through $ORIGIN).
#   CC, CXX                 clang, clang++ (or afl-clang-fast, afl-clang-fast++)
#   CFLAGS, CXXFLAGS        sanitizers and coverage, e.g. -fsanitize=address,fuzzer-no-link
#   LIB_FUZZING_ENGINE      link flags of the engine, e.g. -fsanitize=fuzzer
#   OUT                     where the fuzzers go
#   WORK                    the build tree (default: build/fuzz-service of the checkout)
#   FUZZ_BUILD_JOBS         parallel compile jobs (default 8)
#   FUZZ_TARGETS            only these fuzzers, blank-separated (default: every one)
# Needs cmake and make or ninja, and zip for the seed corpora.
SRC=$(cd "$(dirname "$0")/.." && pwd)
: "${CC:?}" "${CXX:?}" "${OUT:?}" "${LIB_FUZZING_ENGINE:?}"
CFLAGS=${CFLAGS-}
CXXFLAGS=${CXXFLAGS-}
WORK=${WORK:-$SRC/build/fuzz-service}
mkdir -p "$OUT" "$WORK"
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
# ccache where it has a cache to use (a service's clean build has none).
launcher=()
if command -v ccache >/dev/null && [ -n "${CCACHE_DIR:-${HOME:-}}" ]; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$SRC" -B "$WORK" "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DSUPERVISOR_SANITIZE=OFF -DSUPERVISOR_FUZZ=ON -DSUPERVISOR_FUZZ_FLAGS_GIVEN=ON \
  -DSUPERVISOR_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DCMAKE_BUILD_RPATH='$ORIGIN' >/dev/null
fuzzers=()
for corpus in "$SRC"/fuzz/corpus/*/; do fuzzers+=("$(basename "$corpus")"); done
if [ -n "${FUZZ_TARGETS:-}" ]; then read -r -a fuzzers <<<"$FUZZ_TARGETS"; fi
cmake --build "$WORK" --target "${fuzzers[@]}" -- -j"${FUZZ_BUILD_JOBS:-8}"
for name in "${fuzzers[@]}"; do
  cp "$WORK/fuzz/$name" "$OUT/"
  rm -f "$OUT/${name}_seed_corpus.zip"
  (cd "$SRC/fuzz/corpus/$name" && zip -q -r "$OUT/${name}_seed_corpus.zip" .)
  if [ -f "$SRC/fuzz/dict/$name.dict" ]; then cp "$SRC/fuzz/dict/$name.dict" "$OUT/"; fi
done
# The libraries of the firmware and the simulator, which the fuzzers load.
find "$WORK" -name '*.so' -path "$WORK/*" -exec cp {} "$OUT/" \;
