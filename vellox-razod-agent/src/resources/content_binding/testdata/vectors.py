#!/usr/bin/env python3
"""Writes vectors.txt: content binding manifests, an inference authority and their digests, made
with Python's json, hashlib and the cryptography package's Ed25519 alone.

The key is the repository's test seed (the one the resolution tests sign with); a digest named "x"
is the SHA-256 of the text x. Run it from this folder; the output is committed. Line format: name,
a space, lower-case hex.
"""
import base64
import hashlib
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SEED = '68c4e0cd9498582eb41775047a90ccb1a4222485839178f140671321f7dd6eed'
KEY_ID = 'k2k-content-binding-prod-2026-08-v1'


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def program(platform):
    return {
        'format': 'vellox-mlx-cpu-program', 'version': 1, 'platform': platform,
        'backend': 'cpu', 'protocol': 'VXMC1', 'helper_argument': '--common-managed-cpu',
        'helper': {'path': 'vellox-mlx-compute-helper', 'sha256': digest('helper'),
                   'bytes': 4096},
        'libraries': [{'path': 'lib/libmlx.so', 'sha256': digest('libmlx'), 'bytes': 8192},
                      {'path': 'lib/libz.so', 'sha256': digest('libz'), 'bytes': 512}],
        'cargo_features': ['mlx-gpu', 'mlx-resource-plan'],
        'build_source_binding_sha256': digest('build source'),
        'managed_cpu_source_sha256': digest('managed cpu source'),
        'max_batches': 64, 'max_payload_bytes': 67108864,
    }


def envelope(program_sha256):
    machine = digest('machine')
    return {
        'format': 'vellox-mlx-cpu-envelope', 'version': 1, 'program_sha256': program_sha256,
        'machine_dna_sha256': machine, 'cpu_threads': 4, 'helper_ram_bytes': 1073741824,
        'external_ram_bytes': 268435456,
        'calibration': {'program_sha256': program_sha256, 'machine_dna_sha256': machine,
                        'cpu_threads': 4, 'peak_helper_ram_bytes': 805306368,
                        'peak_external_ram_bytes': 134217728,
                        'provenance_sha256': digest('calibration run'), 'accepted': True},
    }


def authority():
    linux = program('linux-x64')
    program_sha256 = hashlib.sha256(canonical(linux)).hexdigest()
    return program_sha256, {
        'format': 'vellox-inference-authority', 'version': 3,
        'catalog': {'models': []}, 'policy': {'network': 'allowed'}, 'task_atlas': [],
        'allowed_licenses': ['apache-2.0', 'mit'], 'model_bindings': [], 'engine_packs': [],
        'profile_bindings': [], 'codec_programs': [linux],
        'codec_profiles': [envelope(program_sha256)],
        'compute_result_profiles': [{'format': 'vellox-ai-verification-profile', 'version': 1,
                                     'label': 'é "quoted" \u007f'}],
    }


def manifest(key, payload):
    signed = canonical(payload)
    signature = base64.urlsafe_b64encode(key.sign(signed)).decode('ascii').rstrip('=')
    env = {'algorithm': 'ed25519', 'format': 'vellox-content-binding', 'key_id': KEY_ID,
           'payload': payload, 'signature': signature, 'version': payload['version']}
    return signed, canonical(env)


def payload(version, authority_sha256=None):
    value = {'adapter': 'catalog-publisher-v1', 'agent_capability': 'vellox-common-k2k-agent-v1',
             'catalog_root': 'ai-default-v1', 'format': 'vellox-content-binding-payload',
             'namespace': 'ai', 'publisher_sha256': digest('publisher'),
             'source_revision': digest('source revision'), 'version': version}
    if authority_sha256 is not None:
        value['inference_authority_sha256'] = authority_sha256
    return value


def main():
    key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(SEED))
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    out = [('public_key', public.hex())]

    numbers = {'whole': 1.0, 'tenth': 0.1, 'negative': -5, 'big': 9007199254740993,
               'text': '\u0001\t\n\u001f/\u007f\u00e9\u2028"\\', 'nested': {'b': [], 'a': None}}
    out.append(('canonical_numbers', canonical(numbers).hex()))

    program_sha256, document = authority()
    document_bytes = canonical(document)
    out.append(('authority_document', document_bytes.hex()))
    out.append(('authority_sha256', hashlib.sha256(document_bytes).hexdigest()))
    out.append(('program_sha256', program_sha256))
    out.append(('envelope_sha256',
                hashlib.sha256(canonical(document['codec_profiles'][0])).hexdigest()))

    signed, v1 = manifest(key, payload(1))
    out.append(('payload_v1', signed.hex()))
    out.append(('manifest_v1', v1.hex()))
    signed, v2 = manifest(key, payload(2, hashlib.sha256(document_bytes).hexdigest()))
    out.append(('payload_v2', signed.hex()))
    out.append(('manifest_v2', v2.hex()))
    out.append(('manifest_v2_sha256', hashlib.sha256(v2).hexdigest()))

    with open('vectors.txt', 'w', encoding='ascii') as handle:
        for name, value in out:
            handle.write(f'{name} {value}\n')


if __name__ == '__main__':
    main()
