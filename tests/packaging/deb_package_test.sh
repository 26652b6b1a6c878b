#!/bin/sh
# The Debian package as CI builds it: cpack in the build folder, into a folder of its own.
# Checks its file list, its computed dependencies, its scripts and the desktop entry.
#   deb_package_test.sh BUILD_DIR [CPACK]
set -eu
build=$1
cpack=${2:-cpack}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

for program in src/app/kelvosync tools/kelvo-decode/kelvo-decode; do
    [ -x "$build/$program" ] || fail "$program is not built (build the default target first)"
done

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$out"/kelvosync_*_amd64.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$out/cpack.log" >&2; fail "no kelvosync_<version>_amd64.deb"; }
echo "built $(basename "$deb")"

dpkg-deb -c "$deb" | awk '{print $NF}' >"$out/files"
for file in ./usr/bin/kelvosync ./usr/bin/kelvo-decode \
    ./usr/share/applications/kelvosync.desktop \
    ./usr/share/icons/hicolor/scalable/apps/kelvosync.svg \
    ./usr/lib/udev/rules.d/70-kelvosync.rules \
    ./usr/lib/systemd/user/kelvosync.service \
    ./usr/share/doc/kelvosync/README.md; do
    grep -qx "$file" "$out/files" || fail "the package lacks $file"
done
# Nothing of the build or test world goes along.
if grep -E 'kelvo-sim|kelvo-campaign|kelvo-fleet|_test$|\.a$|/include/' "$out/files"; then
    fail "the package holds files that are not the program's"
fi

# Dependencies computed from what the programs link against, plus the run-time QML modules.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for package in libc6 libqt6quick6 libqt6gui6 libcurl4 libserialport0 libftdi1-2 qml6-module-qtquick; do
    echo "$depends" | grep -Eq "(^|, )$package( |,|$)" || fail "Depends lacks $package"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$(basename "$deb" | cut -d_ -f2)" ] || fail "version"

# The maintainer scripts reload the udev rules and are executable.
dpkg-deb -e "$deb" "$out/control"
for script in postinst postrm; do
    [ -x "$out/control/$script" ] || fail "$script missing or not executable"
    grep -q "udevadm control --reload-rules" "$out/control/$script" || fail "$script reloads no rules"
    sh -n "$out/control/$script" || fail "$script is not valid sh"
done

dpkg-deb -x "$deb" "$out/root"
desktop-file-validate "$out/root/usr/share/applications/kelvosync.desktop" ||
    fail "desktop-file-validate"
grep -q '^Exec=kelvosync$' "$out/root/usr/share/applications/kelvosync.desktop" || fail "Exec"
grep -q '<svg' "$out/root/usr/share/icons/hicolor/scalable/apps/kelvosync.svg" || fail "icon"
# The packaged program answers without its build tree around it.
"$out/root/usr/bin/kelvosync" --version | grep -qx "kelvosync $(dpkg-deb -f "$deb" Version)" ||
    fail "kelvosync --version"
echo "package ok"
