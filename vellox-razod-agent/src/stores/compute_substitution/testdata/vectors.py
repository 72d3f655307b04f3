#!/usr/bin/env python3
"""Writes vectors.txt: signed substitution documents and chain digests, independently of the agent.

Canonical JSON with Python's json (sorted keys, compact, non-ASCII as itself, one line feed),
SHA-256 with hashlib, Ed25519 with the `cryptography` package. A digest named "x" is the SHA-256
of the text x, as in the tests' fixtures; the authority key is the tests' seed. Run it from this
folder; the output is committed. Line format: name, a space, lower-case hex (signatures as hex of
their 64 bytes).
"""
import base64
import hashlib
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

SEED = bytes.fromhex('4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb')
KEY_ID = 'k2k-resolution-ed25519-2026-01'
PROFILE = 'ai.archive.compute.v1'


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def sign(key, format_, payload):
    document = {'format': format_, 'key_id': KEY_ID, 'payload': payload, 'version': 1}
    signature = key.sign(canonical(document))
    envelope = dict(document)
    envelope['signature_base64url'] = base64.urlsafe_b64encode(signature).decode().rstrip('=')
    return envelope, signature


def event(kind, payload, previous, sequence):
    payload_sha256 = hashlib.sha256(canonical(payload)).hexdigest()
    return hashlib.sha256(canonical({'event_kind': kind, 'payload_sha256': payload_sha256,
                                     'previous_event_sha256': previous,
                                     'sequence': sequence})).hexdigest()


def main():
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    out = []
    manifest = {
        'artifact_bytes': 4096, 'artifact_sha256': digest('artifact'),
        'manifest_id': digest('manifest'), 'measured_compute_millis': 1500,
        'normalization_revision': 'vx-normalized-compute-v1', 'normalized_units': 10,
        'product_family': 'ai', 'profile_namespace': PROFILE,
        'source_receipt_id': digest('source receipt'), 'verified_unix': 1700000000,
    }
    signed_manifest, manifest_signature = sign(key, 'vellox-compute-cost-manifest-v1', manifest)
    out.append(('cost_manifest_signature', manifest_signature.hex()))
    out.append(('cost_manifest_signed_sha256', hashlib.sha256(canonical(signed_manifest)).hexdigest()))
    demand = {
        'demand_id': digest('demand 1'), 'expires_unix': 1700003600,
        'input_root_sha256': digest('input root'), 'kernel_id': 'ai.archive.materialize',
        'kernel_revision': 'v1', 'normalized_units': 6,
        'output_contract_sha256': digest('output contract'), 'product_family': 'ai',
        'profile_namespace': PROFILE, 'requester_subject_sha256': digest('requester'),
    }
    signed_demand, demand_signature = sign(key, 'vellox-compute-demand-shard-v1', demand)
    out.append(('demand_signature', demand_signature.hex()))
    binding = {
        'artifact_bytes': 4096, 'artifact_sha256': digest('artifact'),
        'conservative_units_per_second': 2, 'product_family': 'ai', 'profile_namespace': PROFILE,
        'resolution_idempotency_sha256': digest('resolution key'),
        'source_receipt_id': digest('source receipt'), 'transfer_bytes_per_second': 1024,
        'verify_p95_seconds': 3,
    }
    request = {'binding': binding, 'cost_manifest': signed_manifest,
               'demand_shards': [signed_demand],
               'format': 'vellox-authorized-compute-session-request-v1', 'version': 1}
    out.append(('request_digest', hashlib.sha256(canonical(request)).hexdigest()))
    first = event('cost_manifest_accepted', manifest, None, 1)
    second = event('demand_accepted', demand, first, 2)
    status = {
        'completed_units': 0, 'deferred_units_if_released_now': 10,
        'format': 'vellox-compute-substitution-session-receipt-v1', 'gate_units': 6,
        'normalized_units': 'vx-normalized-compute-v1', 'release_allowed': False,
        'required_units': 10, 'reserved_units': 6, 'session_id': digest('session'),
        'state': 'returning_compute', 'unified_eta_seconds': 6, 'version': 1,
    }
    third = event('session_started', status, second, 3)
    out.append(('event_1', first))
    out.append(('event_2', second))
    out.append(('event_3', third))
    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write(f'{name} {value}\n')


if __name__ == '__main__':
    main()
