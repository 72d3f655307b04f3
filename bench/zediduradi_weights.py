#!/usr/bin/env python3
"""Turns the trained networks of a TensorFlow.js weights package into model files for the
intramodel codec benchmark.

usage: zediduradi_weights.py MODEL_DIR OUT_DIR

MODEL_DIR holds *-weights_manifest.json files and their .bin shards (for example the model/
folder of the npm package @vladmandic/face-api: `npm pack @vladmandic/face-api`). Every float32
weight (dequantized when the manifest stores it as uint8 or uint16) of every network goes into one
file per form: SafeTensors F32, F16 and BF16 (BF16 rounded to nearest even from the F32 values),
and GGUF F16 and Q8_0 (tensors whose element count is not a multiple of 32 stay F32 in the Q8_0
file).
"""
import json
import math
import os
import struct
import sys
from array import array


def read_weights(model_dir):
    tensors = []
    for manifest_name in sorted(os.listdir(model_dir)):
        if not manifest_name.endswith("-weights_manifest.json"):
            continue
        network = manifest_name[: -len("-weights_manifest.json")]
        with open(os.path.join(model_dir, manifest_name)) as f:
            groups = json.load(f)
        for group in groups:
            data = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
            at = 0
            for weight in group["weights"]:
                count = math.prod(weight["shape"]) if weight["shape"] else 1
                quant = weight.get("quantization")
                if quant:
                    width = {"uint8": 1, "uint16": 2, "float16": 2}[quant["dtype"]]
                    raw = data[at : at + count * width]
                    at += count * width
                    if quant["dtype"] == "float16":
                        values = list(struct.unpack("<%de" % count, raw))
                    else:
                        codes = raw if width == 1 else struct.unpack("<%dH" % count, raw)
                        scale, low = quant["scale"], quant["min"]
                        values = [c * scale + low for c in codes]
                    values = array("f", values)
                else:
                    width = 4
                    raw = data[at : at + count * 4]
                    at += count * 4
                    if weight["dtype"] != "float32":
                        continue
                    values = array("f")
                    values.frombytes(raw)
                tensors.append((network + "/" + weight["name"], values))
    return tensors


def f32_bytes(values):
    return values.tobytes()


def f16_bytes(values):
    return struct.pack("<%de" % len(values), *values)


def bf16_bytes(values):
    out = bytearray()
    for bits in array("I", values.tobytes()):
        if (bits & 0x7F800000) == 0x7F800000:  # NaN and infinities keep their top half
            top = bits >> 16
        else:
            top = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
        out += struct.pack("<H", top & 0xFFFF)
    return bytes(out)


def q8_0_bytes(values):
    out = bytearray()
    for start in range(0, len(values), 32):
        block = values[start : start + 32]
        amax = max(abs(v) for v in block)
        d = amax / 127.0
        inverse = 1.0 / d if d else 0.0
        out += struct.pack("<e", d)
        out += struct.pack("<32b", *(max(-127, min(127, round(v * inverse))) for v in block))
    return bytes(out)


def write_safetensors(path, tensors, dtype, encode):
    header, blobs, at = {}, [], 0
    for name, values in tensors:
        blob = encode(values)
        header[name] = {"dtype": dtype, "shape": [len(values)], "data_offsets": [at, at + len(blob)]}
        blobs.append(blob)
        at += len(blob)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text)
        for blob in blobs:
            f.write(blob)


GGML = {"F32": (0, 1, 4), "F16": (1, 1, 2), "Q8_0": (8, 32, 34)}


def write_gguf(path, tensors, quant):
    def text(s):
        b = s.encode()
        return struct.pack("<Q", len(b)) + b

    infos, blobs, offset = b"", [], 0
    for name, values in tensors:
        kind = quant if quant != "Q8_0" or len(values) % 32 == 0 else "F32"
        type_id = GGML[kind][0]
        blob = {"F32": f32_bytes, "F16": f16_bytes, "Q8_0": q8_0_bytes}[kind](values)
        infos += text(name) + struct.pack("<IQIQ", 1, len(values), type_id, offset)
        blobs.append(blob)
        offset += len(blob) + (-len(blob) % 32)
    head = b"GGUF" + struct.pack("<IQQ", 3, len(tensors), 0) + infos
    head += b"\0" * (-len(head) % 32)
    with open(path, "wb") as f:
        f.write(head)
        for blob in blobs:
            f.write(blob + b"\0" * (-len(blob) % 32))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    model_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    tensors = read_weights(model_dir)
    print("%d tensors, %d weights" % (len(tensors), sum(len(v) for _, v in tensors)))
    for dtype, encode in (("F32", f32_bytes), ("F16", f16_bytes), ("BF16", bf16_bytes)):
        write_safetensors(os.path.join(out_dir, "weights.%s.safetensors" % dtype.lower()), tensors,
                          dtype, encode)
    for quant in ("F16", "Q8_0"):
        write_gguf(os.path.join(out_dir, "weights.%s.gguf" % quant.lower()), tensors, quant)


if __name__ == "__main__":
    main()
