#!/usr/bin/env python3
"""Vectors of the common compute execution documents, from an independent implementation.

Uses only hashlib, json and the `cryptography` package (X25519, HKDF-SHA256, AES-256-GCM, ECDSA
P-256 with raw r||s, strict Ed25519). Keys and nonces are counting bytes: N bytes from b are b,
b+1, ...; a digest named "x" is the SHA-256 of the text x; P-256 device keys are the scalars
given below. Run it from this folder without arguments to write vectors.txt (committed); run it
with "verify FILE" to check the documents the agent wrote, given as "kind:label hex"
lines in the file named after it; it prints "verified N" and exits 0 only when every one
holds.
Line format: name, a space, lower-case hex of the bytes.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x25519
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                              encode_dss_signature)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

P256_ORDER = 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551


def counting(first, size=32):
    return bytes((first + i) & 0xff for i in range(size))


def b64u(raw):
    return base64.urlsafe_b64encode(raw).decode('ascii').rstrip('=')


def unb64u(text):
    raw = base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))
    assert b64u(raw) == text and '=' not in text
    return raw


def sha(data):
    return hashlib.sha256(data).hexdigest()


def digest(label):
    return sha(label.encode('utf-8'))


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def tag(text):
    return text.encode('ascii') + b'\0'


INPUT_WRAP = tag('VELLOX-COMMON-COMPUTE-INPUT-KEY-WRAP-V1')
OUTPUT_WRAP = tag('VELLOX-COMMON-COMPUTE-OUTPUT-KEY-WRAP-V1')


def x25519_public(secret):
    return x25519.X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def shared_secret(secret, peer):
    shared = x25519.X25519PrivateKey.from_private_bytes(secret).exchange(
        x25519.X25519PublicKey.from_public_bytes(peer))
    assert shared != bytes(32)
    return shared


def wrap_key(shared, aad_digest, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=aad_digest, info=info).derive(shared)


def seal_key(recipient_public, ephemeral_secret, nonce, aad_digest, info, content_key):
    wrap = wrap_key(shared_secret(ephemeral_secret, recipient_public), aad_digest, info)
    return x25519_public(ephemeral_secret), AESGCM(wrap).encrypt(nonce, content_key, aad_digest)


def open_key(recipient_secret, ephemeral_public, nonce, aad_digest, info, sealed):
    wrap = wrap_key(shared_secret(recipient_secret, ephemeral_public), aad_digest, info)
    return AESGCM(wrap).decrypt(nonce, sealed, aad_digest)


# ---- Device keys ---------------------------------------------------------------------------

def device_key(scalar):
    return ec.derive_private_key(scalar, ec.SECP256R1())


def device_point(key):
    return key.public_key().public_bytes(serialization.Encoding.X962,
                                         serialization.PublicFormat.UncompressedPoint)


def device_sign(key, message):
    r, s = decode_dss_signature(key.sign(message, ec.ECDSA(hashes.SHA256())))
    return r.to_bytes(32, 'big') + s.to_bytes(32, 'big')


def device_verify(point, message, raw):
    r = int.from_bytes(raw[:32], 'big')
    s = int.from_bytes(raw[32:], 'big')
    assert len(raw) == 64 and 0 < r < P256_ORDER and 0 < s < P256_ORDER
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    public.verify(encode_dss_signature(r, s), message, ec.ECDSA(hashes.SHA256()))


REQUESTER_SCALAR = int(digest('requester device key'), 16) % P256_ORDER
PROVIDER_SCALAR = int(digest('provider device key'), 16) % P256_ORDER


def unsigned_envelope(key, payload):
    point = device_point(key)
    return {'algorithm': 'ecdsa-p256-sha256', 'device_key_fingerprint': sha(point),
            'format': 'vellox-common-compute-device-proof',
            'payload': b64u(canonical(payload)[:-1]), 'public_key': b64u(point),
            'schema_version': 1}


def sign_proof(key, domain, payload):
    envelope = unsigned_envelope(key, payload)
    envelope['signature'] = b64u(device_sign(key, tag(domain) + canonical(envelope)))
    return canonical(envelope)


def verify_proof(document, domain, payload_format):
    """The payload of a valid proof; raises otherwise."""
    envelope = json.loads(document)
    assert canonical(envelope) == document
    assert sorted(envelope) == ['algorithm', 'device_key_fingerprint', 'format', 'payload',
                                'public_key', 'schema_version', 'signature']
    assert envelope['algorithm'] == 'ecdsa-p256-sha256'
    assert envelope['format'] == 'vellox-common-compute-device-proof'
    assert envelope['schema_version'] == 1
    point = unb64u(envelope['public_key'])
    assert len(point) == 65 and point[0] == 4 and sha(point) == envelope['device_key_fingerprint']
    payload_text = unb64u(envelope['payload']) + b'\n'
    payload = json.loads(payload_text)
    assert canonical(payload) == payload_text and isinstance(payload, dict)
    assert payload['device_key_fingerprint'] == envelope['device_key_fingerprint']
    assert len(payload['account_ref']) == 64
    if payload_format is not None:
        assert payload['format'] == payload_format
    signature = unb64u(envelope.pop('signature'))
    device_verify(point, tag(domain) + canonical(envelope), signature)
    return payload


# ---- Vectors -------------------------------------------------------------------------------

def key_wrap_vectors(out):
    recipient_secret = counting(0x41)
    recipient_public = x25519_public(recipient_secret)
    content_key = counting(0x11)
    ephemeral_secret = counting(0x61)
    nonce = counting(0x71, 12)
    aad = hashlib.sha256(b'aad label').digest()
    out.append(('wrap_recipient_public', recipient_public.hex()))
    for name, info in (('input', INPUT_WRAP), ('output', OUTPUT_WRAP)):
        ephemeral_public, sealed = seal_key(recipient_public, ephemeral_secret, nonce, aad, info,
                                            content_key)
        assert open_key(recipient_secret, ephemeral_public, nonce, aad, info,
                        sealed) == content_key
        out.append(('wrap_%s_ephemeral_public' % name, ephemeral_public.hex()))
        out.append(('wrap_%s_sealed_key' % name, sealed.hex()))
    plaintext = b'vellox object plaintext'
    out.append(('object_ciphertext',
                AESGCM(content_key).encrypt(counting(0x21, 12), plaintext, None).hex()))


# The facts of the job the envelope vectors are made for (testing/execution.hpp makes the same).
JOB_ID = '3f1c2a4e-8b7d-4c6e-9a5f-1e2d3c4b5a69'
LEASE_ID = '7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d'
LEASE_GENERATION = 7
NOW = 1800000000
REQUESTER_ACCOUNT = digest('requester account')
PROVIDER_ACCOUNT = digest('provider account')


def statement(key, account, payload_format, **members):
    payload = {'account_ref': account, 'device_key_fingerprint': sha(device_point(key)),
               'format': payload_format}
    payload.update(members)
    return payload


def high_s(document, domain):
    """The same proof with s replaced by n - s: still valid, there is no low-s rule."""
    envelope = json.loads(document)
    raw = unb64u(envelope['signature'])
    s = int.from_bytes(raw[32:], 'big')
    envelope['signature'] = b64u(raw[:32] + (P256_ORDER - s).to_bytes(32, 'big'))
    text = canonical(envelope)
    verify_proof(text, domain, None)
    return text


def input_key_aad(payload):
    aad = {k: payload[k] for k in ('account_ref', 'device_key_fingerprint', 'ephemeral_public_key',
                                   'execution_spec_sha256', 'input_root_sha256', 'job_id',
                                   'lease_generation', 'lease_id',
                                   'provider_transport_key_fingerprint')}
    aad['algorithm'] = 'x25519-hkdf-sha256-aes-256-gcm'
    aad['role'] = 'requester'
    return hashlib.sha256(tag('VELLOX-COMMON-COMPUTE-INPUT-KEY-ENVELOPE-AAD-V1') +
                          canonical(aad)).hexdigest()


def input_key_payload(ephemeral_secret, nonce, content_key, issued, expires):
    requester = device_key(REQUESTER_SCALAR)
    recipient_public = x25519_public(counting(0x41))
    payload = statement(requester, REQUESTER_ACCOUNT, 'vellox-common-compute-input-key-envelope',
                        algorithm='x25519-hkdf-sha256-aes-256-gcm',
                        ephemeral_public_key=b64u(x25519_public(ephemeral_secret)),
                        execution_spec_sha256=digest('execution spec'), expires_unix=expires,
                        input_root_sha256=digest('input root'), issued_unix=issued,
                        job_id=JOB_ID, lease_generation=LEASE_GENERATION, lease_id=LEASE_ID,
                        nonce=b64u(nonce),
                        provider_transport_key_fingerprint=sha(recipient_public),
                        role='requester', schema_version=1)
    payload['aad_sha256'] = input_key_aad(payload)
    aad = bytes.fromhex(payload['aad_sha256'])
    _, sealed = seal_key(recipient_public, ephemeral_secret, nonce, aad, INPUT_WRAP, content_key)
    payload['sealed_key'] = b64u(sealed)
    return payload


def device_proof_vectors(out):
    requester = device_key(REQUESTER_SCALAR)
    out.append(('requester_device_point', device_point(requester).hex()))
    out.append(('provider_device_point', device_point(device_key(PROVIDER_SCALAR)).hex()))
    payload = statement(requester, REQUESTER_ACCOUNT, 'vellox-test-statement', note='\u00e9 text')
    upload = 'VELLOX-COMMON-COMPUTE-OBJECT-UPLOAD-V1'
    proof = sign_proof(requester, upload, payload)
    assert verify_proof(proof, upload, 'vellox-test-statement') == payload
    out.append(('proof_object_upload', proof.hex()))
    out.append(('proof_object_upload_high_s', high_s(proof, upload).hex()))
    out.append(('proof_other_domain',
                sign_proof(requester, 'VELLOX-COMMON-COMPUTE-INPUT-OBJECT-UPLOAD-V1', payload).hex()))
    envelope = input_key_payload(counting(0x61), counting(0x71, 12), counting(0x11), NOW, NOW + 300)
    out.append(('input_key_envelope', sign_proof(
        requester, 'VELLOX-COMMON-COMPUTE-INPUT-KEY-ENVELOPE-V1', envelope).hex()))
    out.append(('input_key_envelope_aad', envelope['aad_sha256'].encode().hex()))


# The outputs of the output vectors: (plaintext, media type, role) in the runner's order.
OUTPUTS = [(b'{"done":true}', 'application/json', 'result.metadata'),
           (b'tokens out', 'text/plain', 'inference.output'),
           (b'tokens out', 'text/plain', 'inference.output')]
OUTPUT_FACTS = {'execution_spec_sha256': digest('execution spec'),
                'input_root_sha256': digest('input root'), 'job_id': JOB_ID,
                'lease_generation': LEASE_GENERATION, 'lease_id': LEASE_ID,
                'output_contract_sha256': digest('output contract')}


def output_documents(key, first_nonce):
    documents = []
    for index, (plaintext, media_type, role) in enumerate(OUTPUTS):
        nonce = counting(first_nonce + index, 12)
        ciphertext = AESGCM(key).encrypt(nonce, plaintext, None)
        object_id = sha(canonical({'domain': 'vellox-common-compute-output-object-id-v1',
                                   'index': index, 'media_type': media_type,
                                   'plaintext_sha256': sha(plaintext), 'role': role}))
        documents.append({'cipher': 'aes-256-gcm', 'ciphertext_bytes': len(ciphertext),
                          'ciphertext_sha256': sha(ciphertext), 'media_type': media_type,
                          'nonce': b64u(nonce), 'object_id': object_id,
                          'plaintext_bytes': len(plaintext),
                          'recipient_set_sha256': digest('recipient set'), 'role': role})
    documents.sort(key=lambda d: d['object_id'])
    return documents


def output_root(documents):
    return sha(canonical({'domain': 'vellox-common-compute-output-root-v1',
                          'objects': documents}))


def output_key_aad(envelope, root):
    aad = dict(OUTPUT_FACTS)
    aad.update({k: envelope[k] for k in ('ephemeral_public_key', 'recipient_account_ref',
                                         'recipient_device_key_fingerprint',
                                         'recipient_transport_key_fingerprint', 'role')})
    aad['algorithm'] = 'x25519-hkdf-sha256-aes-256-gcm'
    aad['domain'] = 'vellox-common-compute-output-key-envelope-aad-v1'
    aad['output_root_sha256'] = root
    return hashlib.sha256(canonical(aad)).digest()


def output_key_envelope(root, ephemeral_secret, nonce, key):
    recipient_public = x25519_public(counting(0x41))
    envelope = {'algorithm': 'x25519-hkdf-sha256-aes-256-gcm',
                'ephemeral_public_key': b64u(x25519_public(ephemeral_secret)),
                'nonce': b64u(nonce), 'recipient_account_ref': REQUESTER_ACCOUNT,
                'recipient_device_key_fingerprint': sha(device_point(device_key(REQUESTER_SCALAR))),
                'recipient_transport_key_fingerprint': sha(recipient_public),
                'role': 'requester', 'schema_version': 1}
    aad = output_key_aad(envelope, root)
    envelope['aad_sha256'] = aad.hex()
    _, sealed = seal_key(recipient_public, ephemeral_secret, nonce, aad, OUTPUT_WRAP, key)
    envelope['sealed_key'] = b64u(sealed)
    return envelope


def output_vectors(out):
    documents = output_documents(counting(0x11), 0x21)
    out.append(('output_objects', canonical(documents).hex()))
    root = output_root(documents)
    out.append(('output_root', root.encode().hex()))
    envelope = output_key_envelope(root, counting(0x61), counting(0x71, 12), counting(0x11))
    out.append(('output_key_envelope', canonical(envelope).hex()))


def authority_vectors(out):
    """A work-child authority (Ed25519 seed: counting bytes from 0x31), its fingerprint, its
    installed file and a lease receipt it signed."""
    seed = counting(0x31)
    signer = ed25519.Ed25519PrivateKey.from_private_bytes(seed)
    public = signer.public_key().public_bytes(serialization.Encoding.Raw,
                                              serialization.PublicFormat.Raw)
    authority = {'deployment_id': digest('deployment'), 'epoch': 3,
                 'expires_unix': NOW + 1000, 'issued_unix': NOW - 100, 'key_id': 'control:test-1',
                 'public_key': b64u(public)}
    fingerprint = dict(authority)
    fingerprint['domain'] = 'vellox-common-compute-child-public-authority-v1'
    fingerprint['public_key'] = list(public)
    out.append(('authority_fingerprint', sha(canonical(fingerprint)).encode().hex()))
    out.append(('authorities_file', canonical({
        'authorities': [authority], 'format': 'vellox-common-compute-work-child-authorities',
        'schema_version': 1}).hex()))
    payload = {'lease_id': LEASE_ID, 'note': 'lease'}
    unsigned = {'format': 'vellox-common-compute-authority-receipt', 'key_id': 'control:test-1',
                'payload': b64u(canonical(payload)[:-1]), 'schema_version': 1}
    for name, domain in (('lease', 'VELLOX-QUARN-COMPUTE-CONTROL-LEASE-V1'),
                         ('completion', 'VELLOX-QUARN-COMPUTE-CONTROL-WORK-CHILD-COMPLETION-V1')):
        signature = signer.sign(tag(domain) + canonical(unsigned))
        envelope = dict(unsigned)
        envelope['signature'] = b64u(signature)
        out.append(('receipt_' + name, canonical(envelope).hex()))


def write_vectors():
    out = []
    authority_vectors(out)
    key_wrap_vectors(out)
    device_proof_vectors(out)
    output_vectors(out)
    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write('%s %s\n' % (name, value))


# ---- Checking what the agent wrote ---------------------------------------------------------

def check_input_key_envelope(document):
    """The envelope is a valid proof, its digest is the one recomputed here and its sealed key
    opens, with the recipient's own secret, to the job's content key."""
    payload = verify_proof(document, 'VELLOX-COMMON-COMPUTE-INPUT-KEY-ENVELOPE-V1',
                           'vellox-common-compute-input-key-envelope')
    assert len(payload) == 18
    assert payload['aad_sha256'] == input_key_aad(payload)
    assert 0 < payload['expires_unix'] - payload['issued_unix'] <= 300
    key = open_key(counting(0x41), unb64u(payload['ephemeral_public_key']),
                   unb64u(payload['nonce']), bytes.fromhex(payload['aad_sha256']), INPUT_WRAP,
                   unb64u(payload['sealed_key']))
    assert key == counting(0x11)


def check_upload(domain, payload_format, role):
    def check(document):
        payload = verify_proof(document, domain, payload_format)
        assert payload['role'] == role and payload['schema_version'] == 1
        assert len(document) <= 16384 and len(b64u(document)) <= 24576
        if 'grant_document' in payload:
            assert sha(payload['grant_document'].encode()) == payload['grant_sha256']
    return check


def check_output_key_envelope(document):
    """Given as the envelope's canonical text followed by the output root it was sealed to: the
    digest is the one recomputed here and the sealed key opens for the recipient."""
    text, root = document.rsplit(b'\n', 1)
    envelope = json.loads(text)
    assert canonical(envelope) == text + b'\n' and len(envelope) == 10
    aad = output_key_aad(envelope, root.decode())
    assert envelope['aad_sha256'] == aad.hex()
    key = open_key(counting(0x41), unb64u(envelope['ephemeral_public_key']),
                   unb64u(envelope['nonce']), aad, OUTPUT_WRAP, unb64u(envelope['sealed_key']))
    assert len(key) == 32 and key != bytes(32)


def check_proof(domain):
    return lambda document: verify_proof(document, domain, None)


CHECKS = {
    'input_key_envelope': check_input_key_envelope,
    'object_upload': check_upload('VELLOX-COMMON-COMPUTE-OBJECT-UPLOAD-V1',
                                  'vellox-common-compute-object-upload', 'provider'),
    'input_object_upload': check_upload('VELLOX-COMMON-COMPUTE-INPUT-OBJECT-UPLOAD-V1',
                                        'vellox-common-compute-input-object-upload', 'requester'),
    'proof_object_upload': check_proof('VELLOX-COMMON-COMPUTE-OBJECT-UPLOAD-V1'),
    'output_key_envelope': check_output_key_envelope,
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
        write_vectors()
