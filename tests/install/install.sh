#!/usr/bin/env bash
# install.sh BUILD_DIR SOURCE_DIR
# Installs the build into a staging folder (DESTDIR) under the default
# prefix, as `make install` does, and checks the tree: the programs, the
# style profiles in the data folder, the icon in every size of the hicolor
# theme, and a desktop entry that passes desktop-file-validate. The installed
# quillet-invoke must read the installed style profiles (a changed copy
# there shows through), not the source tree's, also after the whole tree has
# been moved elsewhere.
set -u
build=$1 src=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
if ! command -v desktop-file-validate >/dev/null; then
  if [ -n "${CI:-}" ]; then fail "desktop-file-validate is not installed"; fi
  echo "SKIP: desktop-file-validate is not installed (desktop-file-utils)"; exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillet-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /usr/local >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
root="$tmp/stage/usr/local"
expected=(
  bin/quillet-invoke
  share/quillet/style-profiles.json
  share/applications/quillet.desktop
  share/icons/hicolor/scalable/apps/quillet.svg
)
for size in 16 24 32 48 64 128 256; do expected+=("share/icons/hicolor/${size}x${size}/apps/quillet.png"); done
[ -e "$build/quillet" ] && expected+=(bin/quillet)
for f in "${expected[@]}"; do [ -f "$root/$f" ] || fail "not installed: $f"; done
for f in bin/quillet-invoke bin/quillet; do
  [ -e "$root/$f" ] && { [ -x "$root/$f" ] || fail "$f is not executable"; }
done
# Nothing outside the prefix, nothing unexpected inside it.
extra=$(cd "$tmp/stage" && find . -type f | sed 's|^\./usr/local/||' | sort | comm -23 - <(printf '%s\n' "${expected[@]}" | sort))
[ -z "$extra" ] || fail "unexpected files installed: $extra"
cmp -s "$root/share/quillet/style-profiles.json" "$src/assets/style-profiles.json" || fail "style profiles differ from the source"
for size in 16 256; do
  identify -format '%wx%h' "$root/share/icons/hicolor/${size}x${size}/apps/quillet.png" 2>/dev/null | grep -qx "${size}x${size}" ||
    fail "the ${size} px icon is not ${size}x${size}"
done

desktop="$root/share/applications/quillet.desktop"
desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
for key in 'Name=Quillet' 'Exec=quillet' 'Icon=quillet' 'Terminal=false' 'Categories=AudioVideo;Audio;' 'StartupWMClass=Quillet'; do
  grep -qx "$key" "$desktop" || fail "the desktop entry lacks $key"
done
for key in GenericName Comment; do grep -q "^$key=." "$desktop" || fail "the desktop entry lacks $key"; done

# The installed driver reads the installed profiles: a changed copy shows.
profiles='{"styles": [{"id": "staged", "label": "Staged", "keywords": ["kick"], "staples": ["kick"]}]}'
printf '%s\n' "$profiles" >"$root/share/quillet/style-profiles.json"
export XDG_CONFIG_HOME="$tmp/config"
out=$("$root/bin/quillet-invoke" list_style_profiles_cmd)
[[ "$out" == 'ok [{"id":"staged","label":"Staged"'* ]] || fail "the installed program did not read its installed profiles: $out"
# ... wherever the tree stands.
mv "$tmp/stage/usr/local" "$tmp/moved"
out=$("$tmp/moved/bin/quillet-invoke" list_style_profiles_cmd)
[[ "$out" == 'ok [{"id":"staged"'* ]] || fail "the moved program did not read its installed profiles: $out"
# The program in the build folder still reads the source tree's.
out=$("$build/quillet-invoke" list_style_profiles_cmd)
[[ "$out" == 'ok [{"id":"house"'* ]] || fail "the build's program did not read the source profiles: $out"
echo "install: ${#expected[@]} files under the prefix, desktop entry valid, installed profiles found"
