#!/usr/bin/env python3
"""Turns a published content store into a hostile one, for bench/hostile_store.sh.

    make_hostile.py <store> <platform> <kind>

Kinds (each replaces the preload bundle "scenes/scene_preload" or the bundle
manifest, and fixes the manifest's hashes so the bundle passes its MD5 check):
  claimed   an entry whose headers claim 4 GB (the archive is a few hundred bytes)
  bomb      a scene of 1 GB of spaces, deflated to about 1 MB
  cycle     common and scenes/scene_preload depend on each other
  deep      a scene document nesting objects 200,000 deep (about 3 MB)
  junk      bytes that are not a zip archive

Index kinds replace the chunk index of the data file "big.bin" (and fix the
manifest's SHA-256 of it, but for index-hash), so that a player holding an
older big.bin is offered a delta it must refuse:
  index-overlap   a chunk that starts inside the one before
  index-order     two chunks swapped
  index-past      a last chunk longer than the file
  index-billion   a header claiming a billion chunks (the index stays small)
  index-hash      an index whose bytes do not have the manifest's SHA-256
"""
import hashlib
import io
import json
import struct
import sys
import zipfile
import zlib

store, platform, kind = sys.argv[1], sys.argv[2], sys.argv[3]
root = f"{store}/v1.0/{platform}"
manifest_path = f"{root}/{platform}"


def read_manifest():
    with zipfile.ZipFile(manifest_path) as z:
        return json.loads(z.read("AssetBundleManifest"))


def write_manifest(m):
    with zipfile.ZipFile(manifest_path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("AssetBundleManifest", json.dumps(m))


def put_bundle(name, data):
    with open(f"{root}/{name}", "wb") as f:
        f.write(data)
    m = read_manifest()
    m["bundles"][name]["hash"] = hashlib.md5(data).hexdigest()
    write_manifest(m)


def zip_of(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


def bomb(name, size):
    """A one-entry zip of `size` spaces, deflated in pieces (never held whole)."""
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = b" " * (1 << 20)
    body = b"".join(comp.compress(chunk) for _ in range(size >> 20)) + comp.flush()
    crc = 0
    for _ in range(size >> 20):
        crc = zlib.crc32(chunk, crc)
    fn = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc, len(body), size & 0xFFFFFFFF, len(fn), 0) + fn
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0, crc, len(body), size & 0xFFFFFFFF,
                          len(fn), 0, 0, 0, 0, 0, 0) + fn
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central), len(local) + len(body), 0)
    return local + body + central + end


if kind == "claimed":
    data = bytearray(zip_of({"scene_preload.scene": '{"objects": []}'}))
    for sig, off in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        i = data.find(sig)
        data[i + off:i + off + 4] = struct.pack("<I", 0xFFFFFFF0)
    put_bundle("scenes/scene_preload", bytes(data))
elif kind == "bomb":
    put_bundle("scenes/scene_preload", bomb("scene_preload.scene", 1 << 30))
elif kind == "cycle":
    m = read_manifest()
    m["bundles"]["common"]["dependencies"] = ["scenes/scene_preload"]
    write_manifest(m)
elif kind == "deep":
    n = 200000
    doc = '{"objects": [' + '{"children": [' * n + "]}" * n + "]}"
    put_bundle("scenes/scene_preload", zip_of({"scene_preload.scene": doc}))
elif kind == "junk":
    put_bundle("scenes/scene_preload", b"PK\x03\x04 this is not a zip archive" * 100)
elif kind.startswith("index-"):
    data_dir = f"{root}/coredatas"
    index_path = f"{data_dir}/big.bin.chunks"
    index = bytearray(open(index_path, "rb").read())
    head, entry = 40, 44
    count = struct.unpack_from("<Q", index, 32)[0]
    assert count >= 3, "big.bin needs a few chunks"
    def at(i): return head + i * entry
    if kind == "index-overlap":
        off = struct.unpack_from("<Q", index, at(2))[0]
        struct.pack_into("<Q", index, at(2), off - 10)
    elif kind == "index-order":
        a, b = bytes(index[at(1):at(2)]), bytes(index[at(2):at(3)])
        index[at(1):at(3)] = b + a
    elif kind == "index-past":
        length = struct.unpack_from("<I", index, at(count - 1) + 8)[0]
        struct.pack_into("<I", index, at(count - 1) + 8, length + 4096)
    elif kind == "index-billion":
        struct.pack_into("<Q", index, 32, 1_000_000_000)
    elif kind == "index-hash":
        index[-1] ^= 1
    else:
        sys.exit(f"unknown kind {kind}")
    open(index_path, "wb").write(bytes(index))
    if kind != "index-hash":
        manifest_path = f"{data_dir}/system.json"
        m = json.load(open(manifest_path))
        for info in m["Infos"]:
            if info["Name"] == "big.bin":
                info["Chunks"]["SHA256"] = hashlib.sha256(bytes(index)).hexdigest()
        json.dump(m, open(manifest_path, "w"))
    print(f"{kind}: {index_path}")
    sys.exit(0)
else:
    sys.exit(f"unknown kind {kind}")
print(f"{kind}: {root}/scenes/scene_preload")
