#!/usr/bin/env bash
# Makes a signed update from a build: the stripped program, its minisign signature and a
# manifest ("latest.json") for the release location. The updater installs exactly this file.
# Usage: scripts/make-update.sh <build dir> <minisign secret key> <download base URL> [notes]
set -euo pipefail
build="${1:?build dir}"
key="${2:?minisign secret key file}"
base="${3:?download base URL, e.g. https://releases.example.com/velmora/}"
notes="${4:-}"
version=$(sed -n 's/^project(velmora VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
arch=$(uname -m)
out="$build/update"
name="velmora-desktop-$version-linux-$arch"
mkdir -p "$out"
strip -o "$out/$name" "$build/bin/velmora-desktop"
minisign -S -s "$key" -m "$out/$name" -t "velmora $version linux-$arch" >/dev/null
signature=$(base64 -w0 < "$out/$name.minisig")
node -e '
const [version, arch, url, signature, notes] = process.argv.slice(1);
const entry = { url, signature };
process.stdout.write(JSON.stringify({ version, notes, pub_date: new Date().toISOString(),
  platforms: { [`linux-${arch}`]: entry } }, null, 2) + "\n");
' "$version" "$arch" "${base%/}/$name" "$signature" "$notes" > "$out/latest.json"
echo "$out/$name"
echo "$out/latest.json"
