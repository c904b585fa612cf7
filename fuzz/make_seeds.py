#!/usr/bin/env python3
"""Seed corpora for the content fuzzers, taken from published content stores.

    fuzz/make_seeds.py <out> <store>...

<store> is the output of `kt publish` (e.g. the examples). Writes <out>/<target>/
for fuzz_content_manifest (each "system.json"), fuzz_bundles_archive (each small
bundle; big ones re-zipped with their small entries) and fuzz_engine_scene_data
(each scene document inside the bundles). Run a target with its corpus and,
for the bundle reader, the zip dictionary next to this file:

    build/fuzz/fuzz/fuzz_bundles_archive <out>/fuzz_bundles_archive -dict=fuzz/bundles_archive.dict \\
        -malloc_limit_mb=64 -max_total_time=600
"""
import hashlib
import io
import pathlib
import sys
import zipfile

SMALL = 64 << 10


def put(folder, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    out = pathlib.Path(sys.argv[1])
    for store in map(pathlib.Path, sys.argv[2:]):
        for path in sorted(p for p in store.rglob("*") if p.is_file()):
            data = path.read_bytes()
            if path.name == "system.json":
                put(out / "fuzz_content_manifest", data)
            if not zipfile.is_zipfile(path):
                continue
            with zipfile.ZipFile(path) as z:
                small = [i for i in z.infolist() if i.file_size <= SMALL // 4]
                for info in small:
                    if info.filename.endswith(".scene"):
                        put(out / "fuzz_engine_scene_data", z.read(info))
                if len(data) <= SMALL:
                    put(out / "fuzz_bundles_archive", data)
                elif small:
                    buf = io.BytesIO()
                    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as again:
                        for info in small:
                            again.writestr(info.filename, z.read(info))
                    put(out / "fuzz_bundles_archive", buf.getvalue())
    for target in sorted(out.iterdir()):
        print(f"{target}: {len(list(target.iterdir()))} seeds")


main()
