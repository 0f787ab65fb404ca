# Shared by scripts/run and scripts/test: set up once, configure and build into ./build.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${LW_BUILD_DIR:-$root/build}

needs_setup() {
  for tool in cmake ninja g++ pkg-config git; do
    command -v "$tool" >/dev/null 2>&1 || return 0
  done
  [ -f /usr/include/boost/url.hpp ] || return 0
  [ -f /usr/lib/x86_64-linux-gnu/cmake/Boost-1.81.0/BoostConfig.cmake ] || [ -d /usr/lib/*/cmake/Boost-1.81.0 ] || return 0
  pkg-config --exists webkit2gtk-4.1 gtk+-3.0 ayatana-appindicator3-0.1 libzstd libarchive libbrotlidec openssl libcurl icu-uc || return 0
  command -v Xvfb >/dev/null 2>&1 || return 0
  command -v chromium >/dev/null 2>&1 || return 0
  # re-diru's default page is Chinese, and both programs' pages offer Simplified Chinese.
  [ -n "$(fc-list :lang=zh family 2>/dev/null | head -n 1)" ] || return 0
  command -v node >/dev/null 2>&1 || return 0
  [ -d "$root/lumenweaver-core/ui/tests/node_modules/playwright-core" ] || return 0
  [ -f /usr/include/gtest/gtest.h ] || return 0
  return 1
}

lw_build() {
  if needs_setup; then
    "$root/scripts/setup"
  fi
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
  cmake --build "$build_dir" -j "$jobs"
}
