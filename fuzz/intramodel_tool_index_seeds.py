#!/usr/bin/env python3
"""Writes payload files for intramodel_tool_index_fuzz: valid indexes of a few records each, whose
details use every member the tool's reader knows (codebooks, auxiliary details, nulls), so that
mutants start from files the reader accepts. The payload bytes are arbitrary: the reader never
decodes them."""
import hashlib
import json
import os
import struct
import sys

DIGEST = "0123456789abcdef" * 4


def record(codec, size, stored, details, tensor=None, dtype="BF16"):
    return {"codec": codec, "details": details, "dtype": dtype, "payload_size": stored,
            "sha256": hashlib.sha256(bytes([size % 256])).hexdigest(), "size": size,
            "tensor": tensor}


def payload_file(records, extra_index=None):
    raw = stored = 0
    for r in records:
        r["offset"], r["payload_offset"] = raw, stored
        raw += r["size"]
        stored += r["payload_size"]
    manifest = {"block_size": 65536, "format": "vellox-intramodel-experiment",
                "records": records,
                "source": {"bytes": raw, "container": "gguf", "name": "m.gguf", "sha256": DIGEST},
                "version": 1, "zstd_level": 9}
    manifest.update(extra_index or {})
    index = json.dumps(manifest, sort_keys=True, separators=(",", ":"),
                       ensure_ascii=False).encode()
    return b"VXINTRA1" + struct.pack("<Q", len(index)) + index + bytes(stored)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    float_details = {"alphabet": 256, "codebook": [[0, 3], [7, 1]], "elements": 4,
                     "exponent_bytes": 8, "residual_bits": 8, "residual_codec": "grouped-zstd",
                     "residual_raw_bytes": 4}
    aux = {"base_bytes": 4, "base_codec": "raw", "base_raw_bytes": 4, "base_width": 4,
           "blocks": 1, "dtype": "Q4_K", "position_alphabet": 8, "position_bytes": 4,
           "position_codebook": [[1, 2]], "positions": 2, "residual_alphabet": 64,
           "residual_codebook": [[0, 1], [63, 1]], "residual_symbols": 14}
    quant_details = {"alphabet": 16, "anchor_alphabet": 32, "anchor_bytes": 4,
                     "anchor_codebook": [[2, 9]], "anchor_sign_bytes": None,
                     "anchor_sign_codebook": [], "anchors_per_block": None,
                     "anchors_per_group": 1, "auxiliary_bytes": 12,
                     "auxiliary_codec": "k-scale-anchor-ans-v1", "auxiliary_details": aux,
                     "auxiliary_raw_bytes": 16, "auxiliary_width": 16, "block_bytes": 144,
                     "blocks": 1, "codebook": [[0, 1]], "symbols": 248}
    seeds = {
        "raw-reference": [record("raw", 3, 3, {}, dtype="BYTES"),
                          record("reference-v1", 3, 0, {"source_offset": 0}, dtype="BYTES")],
        "float-field": [record("float-field-ans-v1", 8, 12, float_details, tensor="blk.0.w"),
                        record("zstd", 5, 9, {}, tensor="\u00e9\u4e2d\U0001f600")],
        "quant": [record("ggml-k-group-anchor-ans-v1", 144, 40, quant_details, dtype="Q4_K"),
                  record("reference-v1", 100, 0, {"source_offset": 44, "symbols": None},
                         dtype="Q4_K"),
                  record("byte-shuffle-zstd", 64, 20, {"element_size": 4}, dtype="F32")],
        "empty-details": [record("nibble-ans-v1", 2, 8, {"alphabet": 16, "codebook": [[1, 4]],
                                                         "symbols": 4}, dtype="I8")],
    }
    for name, records in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(payload_file(records))


if __name__ == "__main__":
    main()
