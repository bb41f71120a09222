#!/usr/bin/env bash
# Prepares this machine (Debian bookworm) for building and testing Quillmoor:
# the Debian packages, OpenSSL's libcrypto built for 32-bit Windows, and a
# 32-bit Wine template prefix. Idempotent: when everything is there it only
# checks, in a few seconds. Installing packages needs root.
# A second, 64-bit template prefix serves the tests of the 64-bit lane.
#
# The cache (libcrypto, template prefixes) lives outside the source tree, in
# ${QM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmoor}, so a fresh clone
# reuses it.
set -euo pipefail
# shellcheck source=lib.sh source-path=SCRIPTDIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  # Compilers and build tools.
  cmake make g++ g++-mingw-w64-i686 mingw-w64-tools
  googletest libgtest-dev libssl-dev
  # The fuzz targets: clang with libFuzzer and the sanitizers' runtimes.
  clang libclang-rt-14-dev
  # OpenSSL's source package and its Configure.
  dpkg-dev perl xz-utils
  # 32-bit Wine. Its X11 driver loads these libraries when present; without
  # them windows still appear but draw and behave less like a desktop.
  wine wine32:i386 wine64 fonts-wine fonts-liberation
  libxrender1:i386 libxrandr2:i386 libxi6:i386 libxcursor1:i386
  libxinerama1:i386 libxcomposite1:i386 libxfixes3:i386
  # The private X server, screenshots and window queries.
  xvfb xauth x11-utils imagemagick
  # The Windows installer (makensis with its Modern UI and plug-ins) and the
  # portable zip of a release.
  nsis
  # Test tooling and the real OpenVPN for the tests that drive it.
  python3 openvpn iproute2
  # The openssl command: the key tests make and check their keys with it.
  openssl
  # The HTTP and SOCKS proxies that OpenVPN reaches its server through in
  # those tests.
  tinyproxy dante-server
)

SOURCES_FILE=/etc/apt/sources.list.d/debian.sources
SOURCES_LIST=/etc/apt/sources.list
# The install folder given to Configure is never used to install anything:
# OpenSSL compiles it (and its "ssl" folder) into the library as the default
# place of its configuration and certificates. A fixed folder that only
# administrators can write keeps the build machine's paths out of the
# program and keeps any file a user could plant out of OpenSSL's reach.
# The library reads no configuration file on its own (no-autoload-config)
# and has no way to load a DLL at all (no-dso, no-module, no-engine): a
# configuration naming a provider or engine module can load nothing.
OPENSSL_WINDOWS_PREFIX="C:/Program Files/Quillmoor/OpenSSL"
OPENSSL_OPTIONS=(no-shared no-tests no-engine no-module no-dso no-autoload-config)
OPENSSL_RECIPE="openssl-mingw 3: mingw ${OPENSSL_OPTIONS[*]} prefix $OPENSSL_WINDOWS_PREFIX"

# Scratch folders in the cache, removed however the script ends.
SCRATCH=()
# The policy-rc.d this script put in place for an install, if any.
POLICY_RC=""
cleanup() {
  local d
  [[ -z $POLICY_RC ]] || as_root rm -f "$POLICY_RC"
  for d in "${SCRATCH[@]}"; do
    [[ -d $d/prefix ]] && qm_kill_prefix "$d/prefix"
    rm -rf "$d"
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# What a run killed outright left behind; an hour old, so no longer in use.
if [[ -d $QM_CACHE ]]; then
  find "$QM_CACHE" -mindepth 1 -maxdepth 1 -mmin +60 \
    \( -name 'openssl-build.*' -o -name 'wine-template.new.*' \) -exec rm -rf {} + 2>/dev/null || true
fi

as_root() {
  if (($(id -u) == 0)); then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo -n "$@"
  else
    qm_die "root is needed for: $*"
  fi
}

# apt waits on a lock another apt or dpkg holds, bounded: it is retried
# for up to 10 minutes while its error is about a lock.
apt_run() {
  local deadline=$((SECONDS + 600)) log rc
  log="$(mktemp)"
  while :; do
    rc=0
    as_root apt-get -q -o DPkg::Lock::Timeout=60 "$@" >"$log" 2>&1 </dev/null || rc=$?
    if ((rc == 0)); then
      rm -f "$log"
      return 0
    fi
    if grep -qi 'could not get lock\|unable to lock\|is another process using it' "$log" &&
      ((SECONDS < deadline)); then
      sleep 3
      continue
    fi
    cat "$log" >&2
    rm -f "$log"
    return "$rc"
  done
}

is_installed() {
  [[ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" == installed ]]
}

deb_src_enabled() {
  if [[ -f $SOURCES_FILE ]]; then
    grep -Eq '^Types:.*\bdeb-src\b' "$SOURCES_FILE"
  else
    grep -Eq '^[[:space:]]*deb-src[[:space:]]' "$SOURCES_LIST" 2>/dev/null
  fi
}

enable_deb_src() {
  if [[ -f $SOURCES_FILE ]]; then
    as_root sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$SOURCES_FILE"
  elif [[ -f $SOURCES_LIST ]]; then
    local lines
    lines="$(sed -n -E 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$SOURCES_LIST")"
    printf '%s\n' "$lines" | as_root tee -a "$SOURCES_LIST" >/dev/null
  else
    qm_die "no apt sources file found to enable source packages in"
  fi
  deb_src_enabled || qm_die "could not enable source packages in the apt sources"
}

source_lists_present() {
  compgen -G '/var/lib/apt/lists/*_source_Sources*' >/dev/null
}

openssl_ready() {
  qm_stamp_matches "$QM_OPENSSL_DIR/$QM_STAMP_NAME" "$OPENSSL_RECIPE"
}

step_packages() {
  local need_update=0

  if dpkg --print-foreign-architectures | grep -qx i386; then
    qm_ok "i386 architecture"
  else
    qm_info "installing the i386 architecture"
    as_root dpkg --add-architecture i386
    need_update=1
  fi

  if deb_src_enabled; then
    qm_ok "source packages enabled in apt"
  else
    qm_info "installing deb-src in the apt sources"
    enable_deb_src
    need_update=1
  fi
  if ! openssl_ready && ! source_lists_present; then
    need_update=1
  fi

  local missing=() p
  for p in "${PACKAGES[@]}"; do
    is_installed "$p" || missing+=("$p")
  done
  ((${#missing[@]} == 0)) || need_update=1

  if ((need_update)); then
    qm_info "installing the package lists (apt-get update)"
    apt_run update
  fi
  if ((${#missing[@]})); then
    qm_info "installing ${missing[*]}"
    # The proxies' packages would start them as services of this machine;
    # the tests run their own inside a network namespace. Debian's
    # maintainer scripts start no service while policy-rc.d says no.
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
      POLICY_RC=/usr/sbin/policy-rc.d
      printf '#!/bin/sh\n# No service starts while setup.sh installs packages.\nexit 101\n' |
        as_root tee "$POLICY_RC" >/dev/null
      as_root chmod 755 "$POLICY_RC"
    fi
    apt_run install -y --no-install-recommends "${missing[@]}"
    for p in "${missing[@]}"; do
      is_installed "$p" || qm_die "package $p did not install"
    done
    if [[ -n $POLICY_RC ]]; then
      as_root rm -f "$POLICY_RC"
      POLICY_RC=""
    fi
  fi
  qm_ok "Debian packages (${#PACKAGES[@]})"
}

# libcrypto for i686 Windows, from Debian's OpenSSL source. Built in a
# scratch folder in the cache and renamed into place as the last step, so
# an interrupted run leaves no half-made result behind.
step_openssl() {
  if openssl_ready; then
    qm_ok "libcrypto for Windows in $QM_OPENSSL_DIR"
    return 0
  fi
  qm_info "installing libcrypto for Windows (building OpenSSL, about a minute)"
  mkdir -p "$QM_CACHE"
  local work
  work="$(mktemp -d "$QM_CACHE/openssl-build.XXXXXX")"
  SCRATCH+=("$work")
  local log="$work/build.log"
  # Only the upstream tarball is used (the same source on every machine,
  # whatever else of the source package the archive serves), so apt's
  # complaint about the other parts of the package does not count.
  local tarball
  (cd "$work" && apt-get -q source --download-only openssl) >"$log" 2>&1 </dev/null || true
  tarball=""
  local f
  for f in "$work"/openssl_*.orig.tar.*; do
    [[ -f $f && $f != *.asc ]] && tarball=$f
  done
  if [[ -z $tarball ]]; then
    tail -n 20 "$log" >&2
    qm_die "could not download OpenSSL's source package"
  fi
  mkdir "$work/src"
  if ! {
    tar -xf "$tarball" -C "$work/src" --strip-components=1 &&
      cd "$work/src" &&
      ./Configure mingw "${OPENSSL_OPTIONS[@]}" \
        --cross-compile-prefix=i686-w64-mingw32- \
        --prefix="$OPENSSL_WINDOWS_PREFIX" --openssldir=ssl --libdir=lib &&
      make -j"$(qm_jobs)" build_libs &&
      make install_dev DESTDIR="$work/stage/"
  } >>"$log" 2>&1 </dev/null; then
    tail -n 40 "$log" >&2
    qm_die "building OpenSSL failed (the end of its log is above)"
  fi
  cd "$QM_ROOT"
  local staged="$work/stage/$OPENSSL_WINDOWS_PREFIX"
  [[ -f $staged/lib/libcrypto.a ]] || qm_die "OpenSSL built no lib/libcrypto.a"
  printf '%s\n' "$OPENSSL_RECIPE" >"$staged/$QM_STAMP_NAME"
  # A stale, unstamped result is replaced.
  rm -rf "$QM_OPENSSL_DIR"
  mv -T "$staged" "$QM_OPENSSL_DIR" || openssl_ready ||
    qm_die "could not move libcrypto into $QM_OPENSSL_DIR"
  qm_ok "libcrypto for Windows in $QM_OPENSSL_DIR"
}

# The template prefix of the kind QM_WINEARCH names (lib.sh) that every test
# run of that kind copies. Made in a scratch folder and renamed into place
# when complete.
step_wine_template() {
  local arch template
  arch="$(qm_arch)"
  template="$(qm_template_dir)"
  if qm_template_ready; then
    qm_ok "$arch Wine template prefix in $template"
    return 0
  fi
  qm_info "installing the $arch Wine template prefix"
  mkdir -p "$QM_CACHE"
  local work
  work="$(mktemp -d "$QM_CACHE/wine-template.new.XXXXXX")"
  SCRATCH+=("$work")
  local prefix="$work/prefix" log="$work/wineboot.log"
  # No display: wineboot makes the prefix without one.
  if ! env -u DISPLAY WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all \
    WINEDLLOVERRIDES="$QM_DLL_OVERRIDES" timeout -k 10 300 wineboot -i >"$log" 2>&1 </dev/null ||
    ! WINEPREFIX="$prefix" timeout -k 10 120 wineserver -w >>"$log" 2>&1 </dev/null; then
    tail -n 40 "$log" >&2
    qm_die "creating the Wine prefix failed (the end of its log is above)"
  fi
  [[ -f $prefix/system.reg && -d $prefix/drive_c/windows/system32 ]] ||
    qm_die "wineboot made no complete prefix"
  # Windows not managed by an X window manager (there is none on Xvfb):
  # otherwise Wine waits for one at every window that hides or closes.
  if ! env -u DISPLAY WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all \
    WINEDLLOVERRIDES="$QM_DLL_OVERRIDES" timeout -k 10 120 \
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >>"$log" 2>&1 </dev/null ||
    ! WINEPREFIX="$prefix" timeout -k 10 120 wineserver -w >>"$log" 2>&1 </dev/null; then
    tail -n 40 "$log" >&2
    qm_die "setting up the Wine prefix failed (the end of its log is above)"
  fi
  qm_template_recipe >"$prefix/$QM_STAMP_NAME"
  rm -rf "$template"
  mv -T "$prefix" "$template" || qm_template_ready ||
    qm_die "could not move the template prefix into $template"
  qm_ok "$arch Wine template prefix in $template"
}

step_packages
step_openssl
QM_WINEARCH=win32 step_wine_template
QM_WINEARCH=win64 step_wine_template
