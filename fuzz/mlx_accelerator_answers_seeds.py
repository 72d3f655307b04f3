#!/usr/bin/env python3
"""Writes seeds for mlx_accelerator_answers_fuzz: mlx_accelerator_answers_seeds.py DIR.

Each seed is the control byte (backend, piece sizes), the request count with the point where the
small pieces start, six bytes per request,
then what a sound helper would write: its ready frame and a success frame for every request, split
into batches as the client splits them (hybrid clients cut a request into up to 64 batches),
with correct offsets, engines and digests. A few seeds end in an error frame, an input the client
refuses before sending, or a short stream."""
import hashlib
import os
import struct
import sys

READY, SUCCESS, ERROR = 3, 4, 5
BACKENDS = {"cpu": 0, "gpu": 1, "hybrid": 2}


def header(kind, request_id, count, descriptor_bytes, payload_bytes):
    return b"VXMC" + struct.pack("<HHQIIQ", 1, kind, request_id, count, descriptor_bytes,
                                 payload_bytes)


def ready(backend):
    engine = "cpu" if backend == "cpu" else "metal"
    doc = ('{"adapter":"native %s","backend":"%s","cpu_workers":2,"execution_mode":"%s",'
           '"format":"vellox-mlx-compute-helper-ready","max_batches":64,'
           '"max_payload_bytes":67108864,'
           '"operations":{"f32-to-f16-predict":1,"mlx-affine-reconstruct":1},"version":1}'
           % (engine.upper(), engine, backend)).encode()
    return header(READY, 0, 0, 0, len(doc)) + doc


def affine(parent_bits, child_bits, group_size, groups, rows, bf16=False, bad=False):
    """The request bytes and the output length of each batch the client sends."""
    record = bytes([(2 if bf16 else 0) | (4 if bad else 0), parent_bits - 1, child_bits - 1,
                    group_size - 1, groups - 1, rows])
    row_bytes = groups * group_size * child_bits // 8
    return record, lambda split: [n * row_bytes for n in cut(rows, split)]


def prediction(values, bad=False):
    record = bytes([1 | (4 if bad else 0), values & 255, values >> 8, 0, 0, 0])

    def batches(split):
        return [2 * n for n in cut(values, split)] if values else [0]
    return record, batches


def cut(total, split):
    per = max(1, (total + 63) // 64) if split else max(total, 1)
    out = []
    while total > 0:
        out.append(min(per, total))
        total -= out[-1]
    return out


def success(request_id, lengths, backend, engine_of=None, total=None):
    """Batches of the given lengths with correct digests; `total` declares another payload size,
    `engine_of` other engines."""
    descriptors, payload, offset = b"", b"", 0
    for i, length in enumerate(lengths):
        output = bytes((request_id * 31 + offset + j) % 251 for j in range(length))
        engine = {"cpu": 1, "gpu": 2}.get(backend, 1 + i % 2) if engine_of is None else engine_of(i)
        descriptors += struct.pack("<QB7xQd", offset, engine, length, 0.001 * (i + 1))
        descriptors += hashlib.sha256(output).digest()
        payload += output
        offset += length
    if total is not None:
        payload = payload.ljust(total, b"\0")
    frame = header(SUCCESS, request_id, len(lengths), len(descriptors), len(payload))
    return frame + descriptors + payload


def error(request_id, text):
    return header(ERROR, request_id, 0, 0, len(text)) + text


def bare(backend, pieces, requests, answers):
    """The ready frame, then the given answer frames as they are."""
    out = bytes([BACKENDS[backend] | (pieces << 2), len(requests) - 1])
    return out + b"".join(record for record, _ in requests) + ready(backend) + answers


def seed(backend, pieces, requests, tail=b"", answered=None, start=0):
    """`requests` are (record, batches) pairs; each gets its answer unless it is refused."""
    split = backend == "hybrid"
    out = bytes([BACKENDS[backend] | (pieces << 2), (len(requests) - 1) | (start << 2)])
    out += b"".join(record for record, _ in requests)
    out += ready(backend)
    request_id = 0
    for index, (record, batches) in enumerate(requests):
        if answered is not None and index not in answered:
            continue
        request_id += 1
        out += success(request_id, batches(split), backend)
    return out + tail


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    seeds = {
        "cpu_affine": seed("cpu", 63, [affine(8, 4, 32, 2, 3)]),
        "gpu_affine_bf16": seed("gpu", 10, [affine(4, 2, 64, 1, 5, bf16=True)]),
        "hybrid_affine_split": seed("hybrid", 0, [affine(8, 4, 16, 4, 64)], start=8),
        "hybrid_affine_two": seed("hybrid", 50, [affine(4, 1, 32, 4, 64),
                                                     affine(3, 2, 32, 1, 7)]),
        "cpu_prediction": seed("cpu", 5, [prediction(300)], start=20),
        "hybrid_prediction": seed("hybrid", 55, [prediction(1000), prediction(0)]),
        "gpu_empty_prediction": seed("gpu", 2, [prediction(0)]),
        "four_mixed": seed("hybrid", 20, [affine(8, 8, 8, 8, 9), prediction(17),
                                          affine(2, 1, 64, 2, 2), prediction(4096)], start=40),
        "input_error_then_answer": seed("cpu", 30, [prediction(5, bad=True), affine(8, 4, 32, 1, 2)],
                                        answered={1}),
        "error_frame": seed("cpu", 1, [affine(8, 4, 32, 1, 1), prediction(3)], answered=set(),
                            tail=error(1, b"mlx accelerator correction reconstructs an invalid code")),
        "answer_then_error": seed("gpu", 40, [prediction(8), prediction(9)], answered={0},
                                  tail=error(2, b"bad \xc3")),
        "empty_batch_list": seed("cpu", 12, [affine(8, 4, 32, 1, 0), prediction(2)], answered=set()),
        "short_answer": seed("hybrid", 8, [affine(8, 4, 32, 2, 10)], start=60)[:-7],
        "ready_only": seed("cpu", 3, [prediction(1)], answered=set()),
        # Sound digests over answers that break a binding the digests do not cover.
        "short_of_total": bare("cpu", 9, [prediction(64)], success(1, [100], "cpu", total=128)),
        "shifted_batches": bare("hybrid", 44, [affine(8, 4, 32, 1, 2)],
                                success(1, [0, 32], "hybrid")),
        "gpu_batch_on_cpu": bare("cpu", 17, [prediction(8)],
                                 success(1, [16], "cpu", engine_of=lambda i: 2)),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
