#!/usr/bin/env python3
"""Writes seed inputs for the SafeTensors fuzz targets: safetensors_seeds.py PARSE_DIR INDEX_DIR."""
import json
import os
import struct
import sys


def safetensors(header, data, pad=0):
    text = json.dumps(header, separators=(",", ":")).encode() + b" " * pad
    return struct.pack("<Q", len(text)) + text + data


def main():
    parse_dir, index_dir = sys.argv[1], sys.argv[2]
    os.makedirs(parse_dir, exist_ok=True)
    os.makedirs(index_dir, exist_ok=True)
    files = {
        "empty": safetensors({}, b""),
        "metadata": safetensors({"__metadata__": {"format": "pt", "b": "2"}}, b"", pad=6),
        "three": safetensors(
            {
                "c": {"dtype": "U8", "shape": [40], "data_offsets": [230, 270]},
                "b": {"dtype": "U8", "shape": [0], "data_offsets": [230, 230]},
                "a": {"dtype": "BF16", "shape": [5, 23], "data_offsets": [0, 230]},
            },
            bytes(range(256)) + bytes(14),
        ),
        "types": safetensors(
            {
                "w": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 16]},
                "q": {"dtype": "U4", "shape": [3], "data_offsets": [16, 18]},
                "s": {"dtype": "F64", "shape": [], "data_offsets": [18, 26]},
                "x": {"dtype": "C64", "shape": [1], "data_offsets": [26, 30], "extra": [1, {}]},
            },
            bytes(30),
        ),
    }
    for name, data in files.items():
        with open(os.path.join(parse_dir, name), "wb") as out:
            out.write(data)

    d = ["%064x" % i for i in range(1, 8)]
    sizes = [100, 100, 50, 100, 100, 30, 40]

    def record(name, offset, length, chunks):
        return {"name": name, "dtype": "U8", "shape": [length], "offset": offset,
                "length": length, "sha256": "e" * 64, "chunks": chunks}

    whole = {
        "index": {"format": "safetensors", "data_offset": 250, "metadata": {"k": "v"},
                  "tensors": [record("a", 250, 230, d[3:6]), record("b", 480, 0, []),
                              record("c", 480, 40, d[6:7])]},
        "entry": {"size": 520, "chunks": d},
        "chunks": {digest: {"codec": "raw", "raw_size": size, "stored_size": size}
                   for digest, size in zip(d, sizes)},
    }
    alone = {"format": "safetensors", "data_offset": 250, "metadata": {},
             "tensors": [{"name": "w", "dtype": "F16", "shape": [115], "offset": 250,
                          "length": 230, "sha256": "0" * 64, "chunks": ["b" * 64]},
                         {"name": "v", "dtype": "U8", "shape": [40], "offset": 480,
                          "length": 40, "sha256": "1" * 64, "chunks": ["c" * 64]}]}
    for name, document in {"whole": whole, "alone": alone}.items():
        with open(os.path.join(index_dir, name), "w") as out:
            json.dump(document, out)


if __name__ == "__main__":
    main()
