#!/usr/bin/env bash
# The examples of docs/content-json.md and docs/scene-format.md are what kt
# publish accepts: the installed example content with the page's content.json,
# and the page's scene added to a bundle, publishes.
#   formats_doc_test.sh <docs folder> <install prefix> <work dir>
set -euo pipefail
docs="$1"; prefix="$2"; work="$3"
export PATH="$prefix/bin:$PATH"
rm -rf "$work"
mkdir -p "$work"
block() { awk -v lang="$2" '$0 == "```" lang { on = 1; next } on && /^```/ { exit } on { print }' "$1"; }
cp -r "$prefix/share/ktshell/examples/example" "$work/content"
block "$docs/content-json.md" json >"$work/content/content.json"
grep -q '"bundles"' "$work/content/content.json"
block "$docs/scene-format.md" json >"$work/content/bundles/common/doc_example.scene"
grep -q '"objects"' "$work/content/bundles/common/doc_example.scene"
# The screen-shape example is the page's second JSON block.
awk '$0 == "```json" { n++; if (n == 2) { on = 1; next } } on && /^```/ { exit } on { print }' "$docs/scene-format.md" \
  >"$work/content/bundles/common/doc_screens.scene"
grep -q '"SafeArea"' "$work/content/bundles/common/doc_screens.scene"
kt publish --content "$work/content" --module "$prefix/lib/ktshell/examples/example/CodeLib.dll.file" \
  --version 1.0 --out "$work/store"
echo "the documented content.json and scene publish"
