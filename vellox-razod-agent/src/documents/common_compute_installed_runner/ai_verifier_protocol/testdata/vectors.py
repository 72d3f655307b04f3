#!/usr/bin/env python3
"""Writes vectors.txt: the verifier documents' canonical texts, digests and frames, computed with
Python's json and hashlib alone.

The documents are those of the tests' fixture (ai_verifier_protocol_test.cpp): a digest named "x"
is the SHA-256 of the text x. Run it from this folder; the output is committed. Line format: name,
a space, lower-case hex. With a folder argument it also writes the fuzz target's seed frames there.
"""
import hashlib
import json
import os
import sys


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def frame(body):
    return len(body).to_bytes(4, 'big') + body


def main():
    answer = 'Hola, món! \u00e9/\u2028'.encode('utf-8')
    metadata = b'{"tokens":3}\n'
    expected = [
        {'role': 'inference.output', 'media_type': 'text/plain',
         'plaintext_bytes': len(answer), 'plaintext_sha256': hashlib.sha256(answer).hexdigest()},
        {'role': 'result.metadata', 'media_type': 'application/json',
         'plaintext_bytes': len(metadata),
         'plaintext_sha256': hashlib.sha256(metadata).hexdigest()},
    ]
    profile = {
        'format': 'vellox-ai-compute-exact-result-profile', 'version': 1,
        'product_namespace': 'ai', 'workload_kind': 'inference.text',
        'algorithm': 'sha256-ordered-object-set-v1',
        'producer_platform': 'macos-aarch64', 'requester_platform': 'linux-x86_64',
        'producer_runner_revision_sha256': digest('runner'),
        'model_profile_sha256': digest('model profile'),
        'target_pack_manifest_sha256': digest('target pack'),
        'consumer_revision_sha256': digest('consumer'),
        'input_root_sha256': digest('input root'),
        'expected_outputs': expected,
        'consumer_resources': {'format': 'vellox-common-compute-runner-resources', 'version': 1,
                               'backend': 'cpu', 'cpu_threads': 1,
                               'runner_ram_bytes': 268435456},
    }
    prompt = b'Say hello in Catalan.'
    inputs = [{'object_id': digest('input object'), 'role': 'inference.input',
               'media_type': 'text/plain', 'plaintext_bytes': len(prompt),
               'plaintext_sha256': hashlib.sha256(prompt).hexdigest()}]
    outputs = [dict(e, object_id=digest('output object %d' % i)) for i, e in enumerate(expected)]
    profile_sha256 = hashlib.sha256(canonical(profile)).hexdigest()
    request = {
        'format': 'vellox-ai-compute-exact-consumer-request', 'version': 1,
        'job_id': '3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a69',
        'execution_spec_sha256': digest('execution spec'),
        'output_contract_sha256': profile_sha256,
        'verification_profile': profile, 'inputs': inputs, 'outputs': outputs,
    }
    inventory = hashlib.sha256(canonical(expected)).hexdigest()
    proof = {
        'format': 'vellox-ai-compute-exact-consumer-proof', 'version': 1,
        'job_id': request['job_id'], 'execution_spec_sha256': request['execution_spec_sha256'],
        'output_contract_sha256': profile_sha256,
        'input_root_sha256': profile['input_root_sha256'],
        'observed_output_inventory_sha256': inventory,
    }
    tricky = {'é': [], 'a': '\u001f\n/é\u2028\u007f"\\\b\t\f\r', 'B': [0, 9007199254740991, None,
                                                                 True, False], '': {}}
    out = [
        ('canonical_tricky', canonical(tricky).hex()),
        ('profile_text', canonical(profile).hex()),
        ('profile_sha256', profile_sha256),
        ('output_inventory_sha256', inventory),
        ('request_frame', frame(canonical(request)).hex()),
        ('proof_frame', frame(canonical(proof)).hex()),
        ('exchange_input', (frame(canonical(request)) + prompt + answer + metadata).hex()),
    ]
    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write('%s %s\n' % (name, value))
    if len(sys.argv) > 1:
        folder = sys.argv[1]
        os.makedirs(folder, exist_ok=True)
        seeds = {
            'request': frame(canonical(request)) + prompt + answer + metadata,
            'proof': frame(canonical(proof)),
            'profile': frame(canonical(profile)),
            'nested_positional': frame(canonical(dict(
                request, verification_profile=dict(
                    profile, consumer_resources=list(profile['consumer_resources'].values()))))),
        }
        for name, data in seeds.items():
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
