# Set-up that scripts/test and scripts/fuzz share; sourced, never run alone.
# Expects `root` (the checkout), `python` and `jobs` to be set.

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# CMake and Ninja from PyPI: the system's may be older than the build needs.
install_build_tools() {
  echo "== installing build tools"
  "$python" -m pip install -q --disable-pip-version-check "cmake>=3.26" ninja
  cmake_bin=$("$python" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))')
  ctest_bin=$(dirname "$cmake_bin")/ctest
  local ninja_dir
  ninja_dir=$("$python" -c 'import ninja; print(ninja.BIN_DIR)')
  export PATH="$ninja_dir:$PATH"
}

# A fuzzer that links is the test that clang-14 and its runtime are there.
fuzzer_links() {
  local dir ok=0
  dir=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$dir/probe.cpp"
  clang++-14 -fsanitize=fuzzer,address,undefined "$dir/probe.cpp" -o "$dir/probe" >/dev/null 2>&1 || ok=1
  rm -rf "$dir"
  return $ok
}

install_clang() {
  if ! command -v clang++-14 >/dev/null 2>&1 || ! fuzzer_links; then
    echo "== installing clang-14 and its fuzzer runtime"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev >/dev/null
  fi
}

# The sanitized tree, build/sanitize: clang-14 with AddressSanitizer and
# UndefinedBehaviorSanitizer, the engine instrumented for libFuzzer's coverage.
# The fuzz targets and the sanitized C++ tests link the same engine, so it is
# compiled once for both. Extra CMake flags follow (-DQUEMBREL_TESTS=ON adds
# the tests; a later run without it keeps what the tree already has).
sanitized_dir="$root/build/sanitize"
build_sanitized() {
  install_clang
  CC=clang-14 CXX=clang++-14 "$cmake_bin" -S "$root" -B "$sanitized_dir" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUEMBREL_PYTHON=OFF -DQUEMBREL_FUZZ=ON -DQUEMBREL_SANITIZE=ON "$@" >/dev/null
  "$cmake_bin" --build "$sanitized_dir" -j "$jobs"
}
