#!/usr/bin/env python3
"""Golden vectors of the planner documents, written from the protocol's rules alone.

Run it to print the expected bytes and digests that planning_test.cpp holds; it shares no code
with the client.
"""
import hashlib
import json


def canonical(value):
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    return text.replace("\x7f", "\\u007f")  # json.dumps leaves DEL as itself


def body(value):
    text = json.dumps(value, separators=(",", ":"), ensure_ascii=True)
    return text.replace("\x7f", "\\u007f")


def sha(text):
    return hashlib.sha256(text.encode("ascii")).hexdigest()


INSTALLATION_ID = "0f8fad5b-d9cb-469f-a165-70867728950e"
T1 = {"target_id": "target-golden-0001", "raw_bytes_bucket": 1048576, "dtype_bucket": "float32",
      "rank_bucket": "2", "element_count_bucket": 262144, "relations": []}
T2 = {"target_id": "target-golden-0002", "raw_bytes_bucket": 4096, "dtype_bucket": "opaque",
      "rank_bucket": "none", "element_count_bucket": 0,
      "relations": [{"relation_id": "relation-golden-01", "base_target_id": "target-golden-0001",
                     "base_depth": 0}]}
DISCOVERY = {"format": "vellox-discovery", "schema": 3, "session_id": "session-golden-0001",
             "profile": "balanced", "targets": [T1, T2]}


def recipe(rid, enc, meta, work, depth):
    return {"recipe_id": rid, "encoded_bytes": enc, "metadata_bytes": meta, "restore_work": work,
            "dependency_depth": depth}


MEASUREMENT = {"format": "vellox-measurement", "schema": 3, "session_id": "session-golden-0001",
               "challenge_sha256": "ab" * 32,
               "targets": [{"target_id": "target-golden-0001",
                            "recipes": [recipe("recipe-store-00000", 1048576, 0, 1, 0),
                                        recipe("recipe-deflate-006", 500000, 16, 3, 0)]},
                           {"target_id": "target-golden-0002",
                            "recipes": [recipe("recipe-xor-relation-0", 3000, 8, 5, 1)]}]}
TRANSCRIPT = {"format": "vellox-transcript", "schema": 3, "discovery": DISCOVERY,
              "challenge_sha256": "ab" * 32, "measurement": MEASUREMENT}

CAPABILITY_DOCUMENT = {"format": "vellox-family-capability", "schema": 4, "key_id": "k",
                       "payload": "cGF5bG9hZA", "signature": "c2ln"}
TEMPLATES = [("store", None, None, None), ("deflate", 6, None, None),
             ("subtract-deflate", 6, 4, 0), ("xor-deflate", 1, None, 0)]


def family_recipes(target, page, position):
    word = {"float16": 2, "float32": 4, "float64": 8}.get(target["dtype_bucket"])
    token = "".join(c for c in target["target_id"] if c.isascii() and (c.isalnum() or c in "_-"))[-12:]
    out = []
    for index, (opcode, level, word_bytes, slot) in enumerate(TEMPLATES):
        relation = None
        if slot is not None:
            if slot >= len(target["relations"]):
                continue
            relation = target["relations"][slot]
        if opcode == "subtract-deflate" and word_bytes != word:
            continue
        out.append(("r4_%s_%x_%x_%x" % (token, page, position, index),
                    0 if relation is None else relation["base_depth"] + 1))
    return out


def page_target(target, position, sizes):
    entry = dict(target)
    entry["recipes"] = [recipe(rid, size, 4, 2, depth)
                        for (rid, depth), size in zip(family_recipes(target, 0, position), sizes)]
    return entry


PAGE = {"format": "vellox-family-measurement-page", "schema": 4,
        "session_id": "session-golden-0001", "family_id": "family-golden-00001",
        "capability_sha256": sha(canonical(CAPABILITY_DOCUMENT)), "page_index": 0,
        "previous_commit_sha256": None,
        "targets": [page_target(T1, 0, [1000, 900, 800]), page_target(T2, 1, [700, 600, 500])]}
OPEN = {"format": "vellox-family-open", "schema": 4, "session_id": "session-golden-0001",
        "family_id": "family-golden-00001", "profile": "max"}
CLOSE = {"format": "vellox-family-close", "schema": 4, "session_id": "session-golden-0001",
         "family_id": "family-golden-00001", "capability_sha256": PAGE["capability_sha256"],
         "page_count": 1, "last_commit_sha256": "cd" * 32, "target_count": 2,
         "recipe_measurement_count": 5}
PLAN = {"format": "vellox-plan-request", "schema": 2, "request_id": "request-golden-001",
        "profile": "fast",
        "targets": [{"target_id": "target-golden-0001", "raw_bytes": 1000,
                     "candidates": [{"candidate_id": "candidate-golden-1", "encoded_bytes": 900,
                                     "metadata_bytes": 0, "restore_work": 1,
                                     "dependency_depth": 0}]}]}

vectors = {
    "discovery_canonical": canonical(DISCOVERY),
    "discovery_sha256": sha(canonical(DISCOVERY)),
    "measurement_sha256": sha(canonical(MEASUREMENT)),
    "transcript_canonical": canonical(TRANSCRIPT),
    "transcript_sha256": sha(canonical(TRANSCRIPT)),
    "capability_sha256": PAGE["capability_sha256"],
    "family_recipe_ids": [family_recipes(T1, 0, 0), family_recipes(T2, 0, 1)],
    "page_sha256": sha(canonical(PAGE)),
    "discover_body": body({"installation_id": INSTALLATION_ID, "phase": "discovery",
                           "discovery": DISCOVERY}),
    "open_body": body({"installation_id": INSTALLATION_ID, "phase": "open", "open": OPEN}),
    "page_body_sha256": sha(body({"installation_id": INSTALLATION_ID, "phase": "page",
                                  "capability": CAPABILITY_DOCUMENT, "page": PAGE})),
    "close_body": body({"installation_id": INSTALLATION_ID, "phase": "close",
                        "capability": CAPABILITY_DOCUMENT, "close": CLOSE}),
    "plan_canonical": canonical(PLAN),
    "plan_sha256": sha(canonical(PLAN)),
    "escapes": canonical({"z": "\u00e9\x7f\x01\n\"\\/\U0001F600", "-": 1, "Z": [True, None, -5],
                          "_": {}}),
}
for name, value in vectors.items():
    print(name, "=", json.dumps(value))
