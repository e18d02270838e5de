#!/usr/bin/env bash
# Checks the Debian packages the way a user meets them: lintian, then install with apt-get,
# run the installed programs, validate the desktop entry and the AppStream metadata, purge,
# and find nothing left behind. Installs into this system, so it runs as root.
#
#   tests/package/package_test.sh ostrane_<version>_<arch>.deb ostrane-sim_<version>_<arch>.deb
set -euo pipefail

if [ $# -ne 2 ]; then
  sed -n '6p' "$0" | sed 's/^# *//' >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "package_test: installs packages, run it as root" >&2
  exit 2
fi

VIEWER_DEB="$(realpath "$1")"
SIM_DEB="$(realpath "$2")"
PACKAGES=(ostrane ostrane-sim)
FAILURES=0

step() { printf '\n--- %s\n' "$*"; }
fail() {
  printf 'FAIL: %s\n' "$*"
  FAILURES=$((FAILURES + 1))
}
apt() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y "$@"
}
installed() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null | grep -qx installed; }
purge() {
  local present=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W "$p" >/dev/null 2>&1 && present+=("$p")
  done
  [ ${#present[@]} = 0 ] || apt purge "${present[@]}" >/dev/null
}

step "lintian"
for deb in "$VIEWER_DEB" "$SIM_DEB"; do
  # Errors fail the test; warnings and notes are shown for the reader.
  lintian --fail-on error --display-info "$deb" || fail "lintian reports errors in $(basename "$deb")"
done

for deb in "$VIEWER_DEB" "$SIM_DEB"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$(dpkg-deb -f "$VIEWER_DEB" Version)" ] ||
    fail "the two packages carry different versions"
done
VERSION="$(dpkg-deb -f "$VIEWER_DEB" Version)"

# A leftover installation from an interrupted run would hide what this one leaves behind.
purge
trap purge EXIT

step "apt-get install"
# apt-get wants local packages as paths; from this folder they read as in the README.
(cd "$(dirname "$VIEWER_DEB")" && [ "$(dirname "$SIM_DEB")" = "$PWD" ] &&
  apt install "./$(basename "$VIEWER_DEB")" "./$(basename "$SIM_DEB")") ||
  { fail "apt-get install"; exit 1; }
for p in "${PACKAGES[@]}"; do
  installed "$p" || fail "$p is not installed"
done
LISTING="$(dpkg -L "${PACKAGES[@]}")"

step "the installed programs"
for program in ostrane ostrane-headless ostrane-relay-sim; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not /usr/bin/$program"
done
version_text="$(ostrane --version)"
echo "$version_text"
[[ "$version_text" =~ ^ostrane\ ${VERSION//./\\.}\ \([0-9a-f]+\)$ ]] ||
  fail "ostrane --version prints '$version_text', not 'ostrane $VERSION (<build>)'"
help_text="$(ostrane-headless --help)" || fail "ostrane-headless --help exits with an error"
for expected in "Level II market depth viewer" "--protocol" "SYMBOL"; do
  grep -qF -- "$expected" <<<"$help_text" || fail "ostrane-headless --help lacks '$expected'"
done
ostrane-relay-sim --help >/dev/null || fail "ostrane-relay-sim --help exits with an error"
if grep -qx /usr/bin/ostrane-tws-sim <<<"$LISTING"; then
  ostrane-tws-sim --help >/dev/null || fail "ostrane-tws-sim --help exits with an error"
fi

step "manual pages"
for program in $(grep '^/usr/bin/' <<<"$LISTING" | xargs -n1 basename); do
  page="$(man -w "$program")" || { fail "man -w $program finds no page"; continue; }
  echo "$program: $page"
  # The page must render without groff complaints and describe the program's options.
  rendered="$(MANWIDTH=80 man --warnings -E UTF-8 "$program" 2>&1 >/dev/null)" ||
    fail "man $program does not render"
  [ -z "$rendered" ] || fail "man $program: $rendered"
  MANWIDTH=80 man "$program" 2>/dev/null | grep -q -- "--help" || fail "man $program lists no options"
done

step "desktop entry and AppStream metadata"
desktop_file=/usr/share/applications/com.vorlanth.ostrane.desktop
metainfo=/usr/share/metainfo/com.vorlanth.ostrane.metainfo.xml
desktop-file-validate "$desktop_file" || fail "desktop-file-validate $desktop_file"
# Without network: the screenshot lives on the project's site, not in the package.
appstreamcli validate --no-net --pedantic "$metainfo" || fail "appstreamcli validate $metainfo"
grep -q "<release version=\"$VERSION\"" "$metainfo" || fail "the metainfo names another release"
for size in 32x32 128x128 256x256 scalable; do
  ls /usr/share/icons/hicolor/$size/apps/com.vorlanth.ostrane.* >/dev/null 2>&1 ||
    fail "no $size icon"
done

step "apt-get purge"
apt purge "${PACKAGES[@]}" || fail "apt-get purge"
trap - EXIT
for p in "${PACKAGES[@]}"; do
  if dpkg -L "$p" >/dev/null 2>&1; then fail "dpkg -L $p still lists files"; fi
  if dpkg-query -W "$p" >/dev/null 2>&1; then fail "dpkg still knows $p"; fi
done
# Every file the packages brought is gone, and so is every folder only they used.
while read -r path; do
  [ -n "$path" ] || continue
  if [ -e "$path" ] && [ ! -d "$path" ]; then fail "left behind: $path"; fi
done <<<"$LISTING"
for dir in /usr/share/doc/ostrane /usr/share/doc/ostrane-sim; do
  [ ! -e "$dir" ] || fail "left behind: $dir"
done
leftovers="$(find /usr /etc -name '*ostrane*' -o -name '*vorlanth*' 2>/dev/null || true)"
[ -z "$leftovers" ] || fail "left behind: $leftovers"

echo
if [ "$FAILURES" = 0 ]; then
  echo "package test passed: $(basename "$VIEWER_DEB") $(basename "$SIM_DEB")"
else
  echo "package test: $FAILURES failures"
  exit 1
fi
