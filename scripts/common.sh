# Shared by scripts/run, scripts/test and scripts/sanitize: set up once, configure and build (./build
# unless LW_BUILD_DIR or the script says otherwise; a function reads $build_dir when it is called).
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${LW_BUILD_DIR:-$root/build}

needs_setup() {
  for tool in cmake ninja g++ pkg-config git; do
    command -v "$tool" >/dev/null 2>&1 || return 0
  done
  [ -f /usr/include/boost/url.hpp ] || return 0
  [ -f /usr/lib/x86_64-linux-gnu/cmake/Boost-1.81.0/BoostConfig.cmake ] || [ -d /usr/lib/*/cmake/Boost-1.81.0 ] || return 0
  pkg-config --exists webkit2gtk-4.1 gtk+-3.0 ayatana-appindicator3-0.1 xtst libzstd libarchive libbrotlidec openssl libcurl icu-uc || return 0
  command -v Xvfb >/dev/null 2>&1 || return 0
  # The catalog turns' tests run on a btrfs image too.
  command -v mkfs.btrfs >/dev/null 2>&1 || [ -x /usr/sbin/mkfs.btrfs ] || return 0
  command -v chromium >/dev/null 2>&1 || return 0
  # re-diru's default page is Chinese, and both programs' pages offer Simplified Chinese.
  [ -n "$(fc-list :lang=zh family 2>/dev/null | head -n 1)" ] || return 0
  command -v node >/dev/null 2>&1 || return 0
  [ -d "$root/lumenweaver-core/ui/tests/node_modules/playwright-core" ] || return 0
  [ -f /usr/include/gtest/gtest.h ] || return 0
  return 1
}

# lw_jobs: how many build and test jobs run at once: LW_JOBS, or every core this process may use.
lw_jobs() {
  echo "${LW_JOBS:-$(nproc 2>/dev/null || echo 2)}"
}

# lw_configure [cmake arguments]: installs what is missing, then configures $build_dir.
lw_configure() {
  if needs_setup; then
    "$root/scripts/setup"
  fi
  cmake -S "$root" -B "$build_dir" -G Ninja "$@" >/dev/null
}

# lw_build [cmake arguments]: configures $build_dir and builds every target in it.
lw_build() {
  lw_configure "$@"
  cmake --build "$build_dir" -j "$(lw_jobs)"
}
