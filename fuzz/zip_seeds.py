#!/usr/bin/env python3
"""Writes seed inputs for the ZIP reader fuzz target: zip_seeds.py DIR."""
import io
import os
import sys
import zipfile


def archive(members, compression=zipfile.ZIP_STORED, comment=b"", force_zip64=False):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as z:
        z.comment = comment
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = compression
            info.external_attr = 0o600 << 16
            with z.open(info, "w", force_zip64=force_zip64) as out:
                out.write(data)
    return buffer.getvalue()


def streamed(members):
    # Written to a pipe-like stream: sizes follow the data in descriptors.
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, b):
            self.data.extend(b)
            return len(b)

    out = Unseekable()
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return bytes(out.data)


def main():
    target = sys.argv[1]
    os.makedirs(target, exist_ok=True)
    text = b"hello, archive\n" * 20
    seeds = {
        "empty.zip": archive([]),
        "stored.zip": archive([("a.txt", text), ("dir/", b""), ("b.bin", bytes(range(256)))]),
        "deflated.zip": archive([("a.txt", text), ("z.bin", bytes(3000))], zipfile.ZIP_DEFLATED),
        "zip64.zip": archive([("a.txt", text), ("b", b"x")], force_zip64=True),
        "comment.zip": archive([("a", b"1")], comment=b"a comment"),
        "duplicate.zip": archive([("VELLOX.json", b"{}"), ("VELLOX.json", b"{}")]),
        "descriptor.zip": streamed([("a.txt", text), ("\u00e9.txt", b"utf-8 name")]),
    }
    for name, data in seeds.items():
        with open(os.path.join(target, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore")
    main()
