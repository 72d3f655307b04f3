#!/usr/bin/env python3
"""Writes vectors.txt: canonical bytes and digests computed with Python's json and hashlib alone.

The documents are built from the same labels as the tests' fixtures (testing/documents.hpp): a
digest named "x" is the SHA-256 of the text x, a counting key of N bytes from b is bytes b, b+1, ...
Run it from this folder; the output is committed. Line format: name, a space, lower-case hex.
"""
import base64
import hashlib
import json


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def counting_key(first, size=32):
    raw = bytes((first + i) & 0xff for i in range(size))
    return base64.urlsafe_b64encode(raw).decode('ascii').rstrip('='), raw


def party(role, account, device, transport):
    return {'account_ref': account, 'device_key_fingerprint': device, 'role': role,
            'transport_key_fingerprint': transport}


def main():
    out = []
    tricky = {'é': [], 'aa': {'z': 9007199254740991, 'y': 0}, 'a': '\u001f\n/é\u2028\u007f"\\\b',
              '_': [True, False, None], 'B': 1, '': 'empty key'}
    out.append(('canonical_tricky', canonical(tricky).hex()))

    _, requester_raw = counting_key(1)
    _, verifier_raw = counting_key(101)
    recipient_set = {
        'domain': 'vellox-common-compute-recipient-set-v1',
        'job_id': '3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a69',
        'lease_generation': 7,
        'lease_id': '7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d',
        'recipients': [
            party('provider', digest('provider account'), digest('provider device'),
                  digest('provider transport')),
            party('requester', digest('requester account'), digest('requester device'),
                  hashlib.sha256(requester_raw).hexdigest()),
            party('verifier', digest('verifier account'), digest('verifier device'),
                  hashlib.sha256(verifier_raw).hexdigest()),
        ],
    }
    out.append(('recipient_set', hashlib.sha256(canonical(recipient_set)).hexdigest()))

    def input_object(object_id, plaintext, role, nonce_byte):
        return {'cipher': 'aes-256-gcm', 'ciphertext_bytes': plaintext + 16,
                'ciphertext_sha256': digest('ciphertext ' + object_id),
                'media_type': 'application/octet-stream',
                'nonce': counting_key(nonce_byte, 12)[0], 'object_id': object_id,
                'plaintext_bytes': plaintext, 'role': role}

    objects = sorted([input_object(digest('object a'), 100, 'inference.input', 1),
                      input_object(digest('object b'), 200, 'context.metadata', 2)],
                     key=lambda o: o['object_id'])
    root = {'domain': 'vellox-common-compute-input-root-v1', 'objects': objects}
    out.append(('input_root', hashlib.sha256(canonical(root)).hexdigest()))

    unit = {'action_kind': 'dialogue-natural-performance-batch',
            'action_schema_revision': 'quarn-localization-natural-performance-action-v3',
            'attempt_id': 'attempt-0', 'attempt_number': 1,
            'batch_identity_sha256': digest('batch identity'), 'cardinality': 3,
            'execution_mode': 'fresh-recipe-candidates',
            'frozen_pass_set_sha256': digest('frozen pass set'),
            'input_state': 'VOICE_AUTHORITY_BOUND', 'job_set_sha256': digest('job set'),
            'ordinal': 0, 'parent_attempt_id': None, 'partition_sha256': digest('partition'),
            'plan_sha256': digest('plan 0'), 'policy_revision': 'dialogue-natural-performance-v3',
            'policy_sha256': digest('policy'), 'residual_set_sha256': digest('residual set'),
            'seed_domain': 'seed-0', 'segment_id': digest('segment 0'),
            'source_plaintext_sha256': digest('source 0'),
            'text_authority_sha256': digest('text authority 0')}
    out.append(('unit_binding', hashlib.sha256(canonical(unit)).hexdigest()))

    batch_object = {'media_type': 'application/vnd.vellox.quarn.original-compute-input-batch-v1+json',
                    'plaintext_sha256': digest('input batch'), 'role': 'context.metadata'}
    out.append(('original_batch_object', hashlib.sha256(canonical(batch_object)).hexdigest()))

    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write(f'{name} {value}\n')


main()
