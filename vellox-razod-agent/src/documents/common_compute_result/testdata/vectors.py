#!/usr/bin/env python3
"""Writes vectors.txt: one requester job's result documents, built with Python's json and hashlib
and the `cryptography` package alone (X25519, HKDF-SHA256, AES-256-GCM, ECDSA P-256).

Every secret is the SHA-256 of a label, so the documents are the same on every run; the tests read
the documents from here and check them with the agent's own readers, and compare what the agent
writes from the same secrets with the bytes written here. Run it from this folder; the output is
committed. Line format: name, a space, lower-case hex of the bytes (texts as their UTF-8).
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                             encode_dss_signature)
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

NOW = 1800000000
CREATED = NOW - 10
EXPIRES = CREATED + 86400
STARTED = NOW - 5
COMPLETED = NOW - 2
JOB_ID = '3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a69'
LEASE_ID = '7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d'
SPEC_ID = '0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70'
LEASE_GENERATION = 7


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def secret(label, size=32):
    return hashlib.sha256(label.encode('utf-8')).digest()[:size]


def b64u(raw):
    return base64.urlsafe_b64encode(raw).decode('ascii').rstrip('=')


def x25519_public(private):
    key = X25519PrivateKey.from_private_bytes(private)
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def x25519_shared(private, peer):
    return X25519PrivateKey.from_private_bytes(private).exchange(
        X25519PublicKey.from_public_bytes(peer))


def hkdf(salt, ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(ikm)


def counting(first, size):
    return bytes((first + i) & 0xff for i in range(size))


P256_ORDER = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551


def device_key(label):
    """The P-256 key whose scalar is SHA-256 of the label modulo the group order."""
    return ec.derive_private_key(int(digest(label), 16) % P256_ORDER, ec.SECP256R1())


def device_point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


def unb64u(text):
    return base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))


def sign_proof(key, domain, payload):
    point = device_point(key)
    envelope = {'algorithm': 'ecdsa-p256-sha256', 'device_key_fingerprint': sha(point),
                'format': 'vellox-common-compute-device-proof',
                'payload': b64u(canonical(payload)[:-1]), 'public_key': b64u(point),
                'schema_version': 1}
    r, s = decode_dss_signature(key.sign(domain.encode('ascii') + b'\x00' + canonical(envelope),
                                         ec.ECDSA(hashes.SHA256())))
    envelope['signature'] = b64u(r.to_bytes(32, 'big') + s.to_bytes(32, 'big'))
    return canonical(envelope)


def verify_proof(document, domain, payload_format):
    """The payload of a valid device proof; raises otherwise."""
    envelope = json.loads(document)
    assert canonical(envelope) == document and isinstance(envelope, dict)
    assert sorted(envelope) == ['algorithm', 'device_key_fingerprint', 'format', 'payload',
                                'public_key', 'schema_version', 'signature']
    assert envelope['algorithm'] == 'ecdsa-p256-sha256'
    assert envelope['format'] == 'vellox-common-compute-device-proof'
    assert envelope['schema_version'] == 1
    point = unb64u(envelope['public_key'])
    assert len(point) == 65 and sha(point) == envelope['device_key_fingerprint']
    payload_text = unb64u(envelope['payload']) + b'\n'
    payload = json.loads(payload_text)
    assert canonical(payload) == payload_text and isinstance(payload, dict)
    assert payload['device_key_fingerprint'] == envelope['device_key_fingerprint']
    assert payload['format'] == payload_format
    raw = unb64u(envelope.pop('signature'))
    assert len(raw) == 64
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    public.verify(encode_dss_signature(int.from_bytes(raw[:32], 'big'),
                                       int.from_bytes(raw[32:], 'big')),
                  domain.encode('ascii') + b'\x00' + canonical(envelope),
                  ec.ECDSA(hashes.SHA256()))
    return payload


def acceptance_payload(role, device, issued):
    """A result acceptance of the tests' job by the named recipient."""
    return {'accepted_work_cu': 25, 'account_ref': digest(role + ' account'),
            'device_key_fingerprint': sha(device_point(device)),
            'format': 'vellox-common-compute-result-attestation', 'issued_unix': issued,
            'job_id': JOB_ID, 'lease_generation': LEASE_GENERATION, 'lease_id': LEASE_ID,
            'payouts_authorized': True, 'result_manifest_document': None,
            'result_sha256': None, 'role': role, 'schema_version': 1}


def input_object(object_id, plaintext, role, nonce_byte):
    return {'cipher': 'aes-256-gcm', 'ciphertext_bytes': plaintext + 16,
            'ciphertext_sha256': digest('ciphertext ' + object_id),
            'media_type': 'application/octet-stream', 'nonce': b64u(counting(nonce_byte, 12)),
            'object_id': object_id, 'plaintext_bytes': plaintext, 'role': role}


def party(role, identity):
    return {'account_ref': identity[0], 'device_key_fingerprint': identity[1], 'role': role,
            'transport_key_fingerprint': identity[2]}


def main():
    out = []

    def put(name, data):
        out.append((name, data.hex() if isinstance(data, bytes) else data.encode('utf-8').hex()))

    requester_secret = secret('requester transport secret')
    verifier_secret = secret('verifier transport secret')
    requester_public = x25519_public(requester_secret)
    verifier_public = x25519_public(verifier_secret)
    put('requester_transport_secret', requester_secret)
    put('verifier_transport_secret', verifier_secret)

    # The job: the text inference spec of the tests' fixtures, its requester transport key a real
    # X25519 key.
    inputs = sorted([input_object(digest('object a'), 100, 'inference.input', 1),
                     input_object(digest('object b'), 200, 'context.metadata', 2)],
                    key=lambda o: o['object_id'])
    input_root = sha(canonical({'domain': 'vellox-common-compute-input-root-v1',
                                'objects': inputs}))
    spec = {
        'artifact_ref_sha256': digest('artifact'), 'created_unix': CREATED,
        'execution_spec_id': SPEC_ID, 'expires_unix': EXPIRES,
        'format': 'vellox-common-compute-execution-spec',
        'input_manifest': {'objects': inputs, 'root_sha256': input_root}, 'job_id': JOB_ID,
        'limits': {'maximum_output_bytes': 1 << 20, 'maximum_runtime_seconds': 3600,
                   'maximum_workspace_bytes': 1 << 24},
        'model_profile_sha256': digest('model profile'), 'network_policy': 'object-grants-only',
        'output_contract': {'contract_sha256': digest('output contract'),
                            'required_roles': ['inference.output', 'result.metadata']},
        'pipeline_revision_sha256': digest('pipeline'), 'product_namespace': 'ai',
        'requester_device_key_fingerprint': sha(device_point(device_key('requester device key'))),
        'requester_transport': {'key_fingerprint': sha(requester_public),
                                'public_key': b64u(requester_public)},
        'runner': {'id': 'inference.text.v1', 'revision_sha256': digest('runner')},
        'schema_version': 1, 'workload_binding': None, 'workload_binding_sha256': None,
        'workload_kind': 'inference.text'}
    spec_text = canonical(spec)
    spec_sha256 = sha(spec_text)
    put('spec_document', spec_text)

    provider = (digest('provider account'), digest('provider device'), digest('provider transport'))
    requester_device = device_key('requester device key')
    verifier_device = device_key('verifier device key')
    requester = (digest('requester account'), sha(device_point(requester_device)),
                 sha(requester_public))
    verifier = (digest('verifier account'), sha(device_point(verifier_device)),
                sha(verifier_public))
    recipient_set = sha(canonical({
        'domain': 'vellox-common-compute-recipient-set-v1', 'job_id': JOB_ID,
        'lease_generation': LEASE_GENERATION, 'lease_id': LEASE_ID,
        'recipients': [party('provider', provider), party('requester', requester),
                       party('verifier', verifier)]}))
    recipients = [
        {'account_ref': requester[0], 'device_key_fingerprint': requester[1], 'role': 'requester',
         'transport_key_fingerprint': requester[2], 'transport_public_key': b64u(requester_public)},
        {'account_ref': verifier[0], 'device_key_fingerprint': verifier[1], 'role': 'verifier',
         'transport_key_fingerprint': verifier[2], 'transport_public_key': b64u(verifier_public)}]
    context = {
        'execution_spec_sha256': spec_sha256,
        'format': 'vellox-common-compute-output-key-envelope-context',
        'input_root_sha256': input_root, 'job_id': JOB_ID, 'lease_generation': LEASE_GENERATION,
        'lease_id': LEASE_ID, 'output_contract_sha256': digest('output contract'),
        'provider': {'account_ref': provider[0], 'device_key_fingerprint': provider[1],
                     'transport_key_fingerprint': provider[2]},
        'recipient_set_sha256': recipient_set, 'recipients': recipients, 'schema_version': 1}

    # The outputs, encrypted under one output key with their own nonces.
    output_key = secret('output key')
    outputs = [(b'The answer is forty-two.', 'text/plain', 'inference.output', 'output object'),
               (b'{"tokens":6}', 'application/json', 'result.metadata', 'metadata object')]
    objects = []
    for index, (plaintext, media_type, role, label) in enumerate(outputs):
        nonce = secret('object nonce ' + label, 12)
        ciphertext = AESGCM(output_key).encrypt(nonce, plaintext, None)
        object_id = sha(canonical({'domain': 'vellox-common-compute-output-object-id-v1',
                                   'index': index, 'media_type': media_type,
                                   'plaintext_sha256': sha(plaintext), 'role': role}))
        objects.append(({'cipher': 'aes-256-gcm', 'ciphertext_bytes': len(ciphertext),
                         'ciphertext_sha256': sha(ciphertext), 'media_type': media_type,
                         'nonce': b64u(nonce), 'object_id': object_id,
                         'plaintext_bytes': len(plaintext), 'recipient_set_sha256': recipient_set,
                         'role': role}, ciphertext, plaintext))
    objects.sort(key=lambda o: o[0]['object_id'])
    for i, (_, ciphertext, plaintext) in enumerate(objects):
        put(f'object_{i}_ciphertext', ciphertext)
        put(f'object_{i}_plaintext', plaintext)
    documents = [o[0] for o in objects]
    output_root = sha(canonical({'domain': 'vellox-common-compute-output-root-v1',
                                 'objects': documents}))
    put('output_root', output_root)

    # One envelope per recipient, in recipient order.
    envelopes = []
    for recipient, peer in ((recipients[0], requester_public), (recipients[1], verifier_public)):
        ephemeral = secret('output envelope ephemeral ' + recipient['role'])
        ephemeral_public = b64u(x25519_public(ephemeral))
        aad = {'algorithm': 'x25519-hkdf-sha256-aes-256-gcm',
               'domain': 'vellox-common-compute-output-key-envelope-aad-v1',
               'ephemeral_public_key': ephemeral_public, 'execution_spec_sha256': spec_sha256,
               'input_root_sha256': input_root, 'job_id': JOB_ID,
               'lease_generation': LEASE_GENERATION, 'lease_id': LEASE_ID,
               'output_contract_sha256': digest('output contract'),
               'output_root_sha256': output_root,
               'recipient_account_ref': recipient['account_ref'],
               'recipient_device_key_fingerprint': recipient['device_key_fingerprint'],
               'recipient_transport_key_fingerprint': recipient['transport_key_fingerprint'],
               'role': recipient['role']}
        aad_digest = hashlib.sha256(canonical(aad)).digest()
        put('envelope_aad_' + recipient['role'], aad_digest)
        wrap_key = hkdf(aad_digest, x25519_shared(ephemeral, peer),
                        b'VELLOX-COMMON-COMPUTE-OUTPUT-KEY-WRAP-V1\x00')
        wrap_nonce = secret('output envelope nonce ' + recipient['role'], 12)
        sealed = AESGCM(wrap_key).encrypt(wrap_nonce, output_key, aad_digest)
        envelopes.append({
            'aad_sha256': aad_digest.hex(), 'algorithm': 'x25519-hkdf-sha256-aes-256-gcm',
            'ephemeral_public_key': ephemeral_public, 'nonce': b64u(wrap_nonce),
            'recipient_account_ref': recipient['account_ref'],
            'recipient_device_key_fingerprint': recipient['device_key_fingerprint'],
            'recipient_transport_key_fingerprint': recipient['transport_key_fingerprint'],
            'role': recipient['role'], 'schema_version': 1, 'sealed_key': b64u(sealed)})

    measurement = {'input_units': 1, 'media_duration_ms': 2, 'output_units': 3, 'source_bytes': 4}
    manifest = {
        'accepted_measurement': measurement, 'completed_unix': COMPLETED,
        'execution_spec_sha256': spec_sha256, 'expires_unix': EXPIRES,
        'format': 'vellox-common-compute-result-manifest', 'input_root_sha256': input_root,
        'job_id': JOB_ID, 'lease_generation': LEASE_GENERATION, 'lease_id': LEASE_ID,
        'output_contract_sha256': digest('output contract'), 'output_key_envelopes': envelopes,
        'output_manifest': {'objects': documents, 'root_sha256': output_root},
        'pipeline_revision_sha256': digest('pipeline'),
        'provider_device_key_fingerprint': provider[1],
        'runner_revision_sha256': digest('runner'), 'schema_version': 1,
        'started_unix': STARTED}
    manifest_text = canonical(manifest)
    put('manifest_document', manifest_text)

    def grant(document):
        text = 'result read grant ' + document['object_id'] + '\n'
        return {'ciphertext_bytes': document['ciphertext_bytes'],
                'ciphertext_sha256': document['ciphertext_sha256'], 'grant_document': text,
                'grant_sha256': digest(text), 'object_id': document['object_id']}

    def assignment(role):
        verifier_side = role == 'verifier'
        input_grants = []
        if verifier_side:
            for item in inputs:
                text = 'input read grant ' + item['object_id'] + '\n'
                input_grants.append({'ciphertext_bytes': item['ciphertext_bytes'],
                                     'ciphertext_sha256': item['ciphertext_sha256'],
                                     'grant_document': text, 'grant_sha256': digest(text),
                                     'object_id': item['object_id']})
        return canonical({
            'accepted_measurement': measurement, 'accepted_work_cu': 25,
            'artifact_ref_sha256': digest('artifact'),
            'execution_spec_document': spec_text.decode('utf-8') if verifier_side else None,
            'execution_spec_sha256': spec_sha256, 'expires_unix': EXPIRES,
            'format': 'vellox-common-compute-work-assignment',
            'input_key_envelope_document': '{"input":"key envelope"}\n' if verifier_side else None,
            'input_key_envelope_request': None, 'input_object_read_grants': input_grants,
            'input_object_upload_grants': [], 'job_id': JOB_ID,
            'lease_generation': LEASE_GENERATION, 'lease_id': LEASE_ID,
            'object_read_grants': [grant(d) for d in documents],
            'output_key_envelope_context': context,
            'pipeline_revision_sha256': digest('pipeline'), 'product_namespace': 'ai',
            'result_manifest_document': manifest_text.decode('utf-8'),
            'result_sha256': sha(manifest_text), 'role': role, 'runner_ready': None,
            'schema_version': 1, 'state': 'result_ready', 'workload_kind': 'inference.text'})

    requester_assignment = assignment('requester')
    put('requester_assignment', requester_assignment)
    put('verifier_assignment', assignment('verifier'))

    # Each recipient's acceptance of the result, and the verifier's under another domain.
    for role, device in (('requester', requester_device), ('verifier', verifier_device)):
        payload = acceptance_payload(role, device, NOW)
        payload['result_sha256'] = sha(manifest_text)
        put(role + '_attestation',
            sign_proof(device, 'VELLOX-COMMON-COMPUTE-RESULT-ATTESTATION-V1', payload))
        if role == 'verifier':
            put('verifier_attestation_other_domain',
                sign_proof(device, 'VELLOX-COMMON-COMPUTE-WORK-CHILD-RESULT-ATTESTATION-V1',
                           payload))

    # The requester checkpoint of the job: its content key sealed to the requester transport key.
    content_key = secret('content key')
    put('content_key', content_key)
    ephemeral = secret('checkpoint ephemeral')
    ephemeral_public = b64u(x25519_public(ephemeral))
    checkpoint_nonce = secret('checkpoint nonce', 12)
    put('checkpoint_ephemeral_secret', ephemeral)
    put('checkpoint_nonce', checkpoint_nonce)
    account_ref = requester[0]
    aad = canonical({'account_ref': account_ref, 'ephemeral_public_key': ephemeral_public,
                     'execution_spec_sha256': spec_sha256,
                     'format': 'vellox-common-compute-requester-checkpoint',
                     'schema_version': 1})
    key = hkdf(hashlib.sha256(aad).digest(), x25519_shared(ephemeral, requester_public),
               b'VELLOX-COMMON-COMPUTE-REQUESTER-CHECKPOINT-V1\x00')
    sealed = AESGCM(key).encrypt(checkpoint_nonce, content_key, aad)
    checkpoint = canonical({'account_ref': account_ref, 'ephemeral_public_key': ephemeral_public,
                            'execution_spec_document': spec_text.decode('utf-8'),
                            'format': 'vellox-common-compute-requester-checkpoint',
                            'nonce': b64u(checkpoint_nonce), 'schema_version': 1,
                            'sealed_key': b64u(sealed)})
    put('checkpoint_aad', aad)
    put('checkpoint', checkpoint)

    # The result custody record of the verified requester assignment, sealed under the key
    # derived from the content key.
    custody_context = canonical({'account_ref': account_ref,
                                 'domain': 'vellox-common-compute-requester-result-custody-v1',
                                 'execution_spec_sha256': spec_sha256, 'job_id': JOB_ID,
                                 'schema_version': 1})
    custody_key = hkdf(hashlib.sha256(custody_context).digest(), content_key,
                       b'VELLOX-COMMON-COMPUTE-REQUESTER-RESULT-CUSTODY-V1\x00')
    custody_nonce = secret('custody nonce', 12)
    put('custody_nonce', custody_nonce)
    record = canonical({'assignment_document': requester_assignment.decode('utf-8'),
                        'verified_unix': NOW})
    put('custody_context', custody_context)
    put('custody_record', record)
    put('custody_sealed', custody_nonce + AESGCM(custody_key).encrypt(custody_nonce, record,
                                                                       custody_context))

    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write(f'{name} {value}\n')


# ---- Checking what the agent wrote ---------------------------------------------------------

def vector(name):
    with open('vectors.txt') as f:
        for line in f:
            key, value = line.split()
            if key == name:
                return bytes.fromhex(value)
    raise KeyError(name)


def check_checkpoint(document):
    """A requester checkpoint that opens, with the requester's transport secret, to the job's
    content key under the associated data recomputed here."""
    checkpoint = json.loads(document)
    assert canonical(checkpoint) == document
    assert checkpoint['format'] == 'vellox-common-compute-requester-checkpoint'
    aad = {'account_ref': checkpoint['account_ref'],
           'ephemeral_public_key': checkpoint['ephemeral_public_key'],
           'execution_spec_sha256': sha(checkpoint['execution_spec_document'].encode('utf-8')),
           'format': 'vellox-common-compute-requester-checkpoint',
           'schema_version': checkpoint['schema_version']}
    if 'work_partition_document' in checkpoint:
        aad['work_partition_sha256'] = sha(checkpoint['work_partition_document'].encode('utf-8'))
    aad = canonical(aad)
    shared = x25519_shared(vector('requester_transport_secret'),
                           unb64u(checkpoint['ephemeral_public_key']))
    key = hkdf(hashlib.sha256(aad).digest(), shared,
               b'VELLOX-COMMON-COMPUTE-REQUESTER-CHECKPOINT-V1\x00')
    content_key = AESGCM(key).decrypt(unb64u(checkpoint['nonce']), unb64u(checkpoint['sealed_key']),
                                      aad)
    assert content_key == vector('content_key')


def check_custody(blob):
    """A custody blob that opens under the key derived from the content key to a canonical
    record of the verified assignment."""
    context = vector('custody_context')
    key = hkdf(hashlib.sha256(context).digest(), vector('content_key'),
               b'VELLOX-COMMON-COMPUTE-REQUESTER-RESULT-CUSTODY-V1\x00')
    record = AESGCM(key).decrypt(blob[:12], blob[12:], context)
    value = json.loads(record)
    assert canonical(value) == record and value['verified_unix'] >= 1
    assert set(value) <= {'assignment_document', 'verified_unix', 'authority_profile_sha256'}


def check_attestation(role):
    def check(document):
        payload = verify_proof(document, 'VELLOX-COMMON-COMPUTE-RESULT-ATTESTATION-V1',
                               'vellox-common-compute-result-attestation')
        expected = acceptance_payload(role, device_key(role + ' device key'),
                                      payload['issued_unix'])
        expected['result_sha256'] = sha(vector('manifest_document'))
        assert payload == expected
    return check


CHECKS = {
    'checkpoint': check_checkpoint,
    'custody': check_custody,
    'requester_attestation': check_attestation('requester'),
    'verifier_attestation': check_attestation('verifier'),
}


def verify(path):
    checked = 0
    with open(path) as f:
        for line in f.read().splitlines():
            name, value = line.split()
            CHECKS[name.split(':')[0]](bytes.fromhex(value))
            checked += 1
    print('verified %d' % checked)


if __name__ == '__main__':
    if len(sys.argv) > 2 and sys.argv[1] == 'verify':
        verify(sys.argv[2])
    else:
        main()
