#!/usr/bin/env python3
"""Signs a benchmark store the way `kt publish --sign-key` does, with the openssl
command line instead of our code (so the benchmark also checks that the
player's verifier takes signatures made by another implementation).

sign_store.py <root> <out-root>  links the store's files into <out-root> (hard
links: no copy of the bytes), writes system.json with a "SHA256" per entry and a
"Sequence", its detached signature system.json.sig, and <out-root>/publisher.pub.
"""
import hashlib
import json
import os
import subprocess
import sys


def main():
    root, out = sys.argv[1], sys.argv[2]
    src = os.path.join(root, "v1.0", "Android", "coredatas")
    dst = os.path.join(out, "v1.0", "Android", "coredatas")
    os.makedirs(dst, exist_ok=True)
    with open(os.path.join(src, "system.json")) as f:
        manifest = json.load(f)
    for entry in manifest["Infos"]:
        name = entry["Name"]
        if not os.path.exists(os.path.join(dst, name)):
            os.link(os.path.join(src, name), os.path.join(dst, name))
        with open(os.path.join(src, name), "rb") as f:
            entry["SHA256"] = hashlib.sha256(f.read()).hexdigest()
    manifest["Sequence"] = 1
    text = json.dumps(manifest).encode()
    with open(os.path.join(dst, "system.json"), "wb") as f:
        f.write(text)
    key = os.path.join(out, "publisher.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True)
    subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-out", os.path.join(out, "publisher.pub")], check=True)
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", os.path.join(dst, "system.json")],
                         check=True, capture_output=True).stdout
    raw_pub = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout[-32:]
    with open(os.path.join(dst, "system.json.sig"), "w") as f:
        json.dump({"algorithm": "Ed25519", "key": raw_pub.hex(), "signature": sig.hex()}, f)
    print(f"{len(manifest['Infos'])} files signed")


if __name__ == "__main__":
    main()
