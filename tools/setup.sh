#!/usr/bin/env bash
# Installs everything zizivorazu builds and tests with, then builds it.
# Safe to run again: installed packages and the cached SDL3 prefix are kept,
# and only the project itself is rebuilt incrementally.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${ZIZIVORAZU_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zizivorazu}
prefix="$cache/sdl3-prefix"
build=${ZIZIVORAZU_BUILD:-$top/build}
jobs=$(nproc)

# Versions of Debian 13's source packages that provide SDL3 and SDL3_image.
sdl3_src=libsdl3
sdl3_image_src=libsdl3-image
src_suite=trixie

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

step_start=0
step() { step_start=$(date +%s); printf '== %s\n' "$*"; }
done_step() { printf '   %s (%ds)\n' "$*" "$(( $(date +%s) - step_start ))"; }

packages=(
  build-essential g++ gcc cmake ninja-build pkg-config dpkg-dev
  googletest libgtest-dev libgmock-dev
  zlib1g-dev libfreetype-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev
  libzydis-dev glslang-tools
  mesa-vulkan-drivers libvulkan1 libvulkan-dev vulkan-validationlayers
  xvfb xauth imagemagick evilwm libx11-dev xdotool x11-utils
  gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686
  gcc-multilib g++-multilib
  zip unzip python3 iproute2 curl fonts-dejavu-core fonts-lato fonts-noto-core
  clang libclang-rt-dev llvm
  qemu-user
)

missing_packages() {
  local p
  for p in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)" = "install ok installed" ] || printf '%s\n' "$p"
  done
}

apt_install() {
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

apt_updated=0
apt_update() {
  if [ "$apt_updated" -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get update -qq
    apt_updated=1
  fi
}

# --- 1. packages from Debian 12 -------------------------------------------
step "Debian packages"
mapfile -t want < <(missing_packages "${packages[@]}")
if [ "${#want[@]}" -gt 0 ]; then
  apt_update
  apt_install "${want[@]}"
  done_step "installed ${#want[@]} packages: ${want[*]}"
else
  done_step "all ${#packages[@]} packages already installed"
fi

# --- 2. source entry for Debian 13, for SDL3 ------------------------------
src_list=/etc/apt/sources.list.d/zizivorazu-$src_suite-src.sources
step "source entry for $src_suite"
if [ ! -f "$src_list" ]; then
  # Reuse whatever archive the machine already uses for bookworm.
  uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' |
        awk '$2 == "bookworm" { print $1; exit }')
  [ -n "$uri" ] || { echo "setup: no bookworm archive entry found to derive the $src_suite source entry from" >&2; exit 1; }
  printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" "$src_suite" | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  apt_updated=0
  done_step "wrote $src_list"
else
  done_step "already present"
fi

src_version() {
  apt-cache showsrc "$1" 2>/dev/null |
    awk -v s="$1" '$1 == "Package:" { p = $2 } $1 == "Version:" && p == s { print $2; exit }' || true
}

# Installs the Build-Depends of a source package that exist on this release.
install_build_deps() {
  local dsc=$1
  local deps
  deps=$(python3 - "$dsc" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
m = re.search(r"^Build-Depends:(.*?)(?=^\S)", text, re.S | re.M)
out = []
for group in (m.group(1) if m else "").split(","):
    for alt in group.split("|"):
        alt = re.sub(r"\[.*?\]|<.*?>|\(.*?\)", "", alt).strip()
        alt = alt.split(":")[0]
        if alt and not alt.startswith(("debhelper", "dh-")):
            out.append(alt)
            break
print("\n".join(out))
PY
)
  local p have=()
  for p in $deps; do
    case $(apt-cache policy "$p" 2>/dev/null | awk '$1 == "Candidate:" { print $2 }') in
      ""|"(none)") ;;
      *) have+=("$p") ;;
    esac
  done
  mapfile -t want < <(missing_packages "${have[@]}")
  if [ "${#want[@]}" -gt 0 ]; then apt_install "${want[@]}"; fi
}

# Fetches one version of a source package and unpacks it into WORK/tree.
fetch_source() {
  local src=$1 version=$2 work=$3
  rm -rf "$work"; mkdir -p "$work"
  (cd "$work" && apt-get source -qq --download-only "$src=$version" >"$work/fetch.log" 2>&1) ||
    { cat "$work/fetch.log" >&2; exit 1; }
  local dsc
  dsc=$(ls "$work"/*.dsc | head -n 1)
  # apt-get checked the files against the archive's signed index; dpkg-source
  # only lacks the uploader's key, so its signature warning goes to the log.
  (cd "$work" && dpkg-source -x "$(basename "$dsc")" tree >"$work/unpack.log" 2>&1)
}

# Sets `version` to the version of a source package to fetch, updating the
# lists once if needed; stops the setup when there is none.
wanted_version() {
  version=$(src_version "$1")
  if [ -z "$version" ]; then apt_update; version=$(src_version "$1"); fi
  [ -n "$version" ] || { echo "setup: source package $1 not found in $src_suite" >&2; exit 1; }
}

# Fetches, builds and installs one source package into the prefix unless the
# stamp says this version is already there.
build_source() {
  local src=$1; shift
  local stamp="$prefix/.stamp-$src"
  step "$src from $src_suite"
  local version
  wanted_version "$src"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -d "$prefix/lib" ]; then
    done_step "cached ($version)"
    return
  fi
  local work="$cache/src/$src-$version"
  fetch_source "$src" "$version" "$work"
  install_build_deps "$(ls "$work"/*.dsc | head -n 1)"
  cmake -S "$work/tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$work/configure.log" 2>&1 ||
    { tail -n 40 "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log" >&2; exit 1; }
  cmake --install "$work/build" >/dev/null
  printf '%s\n' "$version" >"$stamp"
  rm -rf "$work/build"
  done_step "built and installed $version into $prefix"
}

build_source "$sdl3_src" -DSDL_SHARED=ON -DSDL_STATIC=OFF -DSDL_TESTS=OFF \
  -DSDL_EXAMPLES=OFF -DSDL_VULKAN=ON -DSDL_GPU=ON -DSDL_X11=ON -DSDL_DUMMYAUDIO=ON \
  -DSDL_PULSEAUDIO=ON -DSDL_ALSA=ON
build_source "$sdl3_image_src" -DSDLIMAGE_VENDORED=OFF -DSDLIMAGE_SAMPLES=OFF \
  -DSDLIMAGE_TESTS=OFF -DCMAKE_INSTALL_RPATH='$ORIGIN' -DBUILD_SHARED_LIBS=ON

# --- 3. zlib's source, compiled for i386 by the engine benchmark ----------
step "zlib source from $src_suite"
wanted_version zlib
zlib_version=$version
zlib_work="$cache/src/zlib-$zlib_version"
if [ -f "$zlib_work/tree/deflate.c" ]; then
  done_step "cached ($zlib_version)"
else
  fetch_source zlib "$zlib_version" "$zlib_work"
  done_step "unpacked $zlib_version"
fi

# --- 4. the project --------------------------------------------------------
step "configure"
zlib_option=-DVEXMILL_ZLIB_SOURCE="$zlib_work/tree"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_PREFIX_PATH="$prefix" "$zlib_option" >/dev/null
  done_step "configured $build"
elif ! grep -qxF "VEXMILL_ZLIB_SOURCE:PATH=$zlib_work/tree" "$build/CMakeCache.txt"; then
  cmake -S "$top" -B "$build" "$zlib_option" >/dev/null
  done_step "pointed $build at zlib's source"
else
  done_step "already configured"
fi

step "build"
cmake --build "$build" -j "$jobs"
done_step "built"
