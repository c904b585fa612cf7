#!/usr/bin/env python3
"""Writes the synthetic content store of the content-update benchmark.

make_store.py <root> [<count> <size>]  creates <root>/v1.0/Android/coredatas
with 2,000 files (about 240 MB, 4 kB to 12 MB), or <count> files of <size>
bytes each, its system.json, and <root>/md5sums.txt (the same sums in md5sum's
format, for the reference run). Deterministic: the same seed gives the same
bytes on every machine.
"""
import hashlib
import json
import os
import random
import sys

# (count, smallest, largest): most files are small, a few are large.
BANDS = [(8, 11_000_000, 12_000_000), (40, 1_500_000, 2_500_000), (200, 100_000, 300_000), (1752, 4_000, 20_000)]


def main():
    root = sys.argv[1]
    folder = os.path.join(root, "v1.0", "Android", "coredatas")
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(20240601)
    if len(sys.argv) == 4:
        sizes = [int(sys.argv[3])] * int(sys.argv[2])
    else:
        sizes = [rng.randint(lo, hi) for count, lo, hi in BANDS for _ in range(count)]
        rng.shuffle(sizes)
    infos, sums, total = [], [], 0
    for i, size in enumerate(sizes):
        name = f"data_{i:05d}.bin"
        data = rng.randbytes(size)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        digest = hashlib.md5(data).hexdigest()
        infos.append({"Name": name, "Version": digest})
        sums.append(f"{digest}  {name}\n")
        total += size
    manifest = {"Version": "1", "CRC": "", "Infos": infos, "Bundles": [],
                "AppInfo": {"Active": True, "Name": "app.apk", "Version": "1.0.0", "URL": "", "CheckSum": "",
                            "Size": 0, "InternalDownload": False}}
    with open(os.path.join(folder, "system.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(root, "md5sums.txt"), "w") as f:
        f.writelines(sums)
    print(f"{len(sizes)} files, {total / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
