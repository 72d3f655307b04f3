#!/usr/bin/env python3
"""Vectors of the common compute execution documents, from an independent implementation.

Uses only hashlib, json and the `cryptography` package (X25519, HKDF-SHA256, AES-256-GCM, ECDSA
P-256 with raw r||s, strict Ed25519). Keys and nonces are counting bytes: N bytes from b are b,
b+1, ...; a digest named "x" is the SHA-256 of the text x; P-256 device keys are the scalars
given below. Run it from this folder without arguments to write vectors.txt (committed); run it
with "verify" to check the documents the agent wrote, given on standard input as "name hex"
lines; it prints "verified N" and exits 0 only when every one holds.
Line format: name, a space, lower-case hex of the bytes.
"""
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, x25519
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


def write_vectors():
    out = []
    key_wrap_vectors(out)
    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write('%s %s\n' % (name, value))


# ---- Checking what the agent wrote ---------------------------------------------------------

def verify(lines):
    checked = 0
    for line in lines:
        name, value = line.split()
        raw = bytes.fromhex(value)
        CHECKS[name.split(':')[0]](raw)
        checked += 1
    print('verified %d' % checked)


CHECKS = {}


if __name__ == '__main__':
    if len(sys.argv) > 1 and sys.argv[1] == 'verify':
        verify(sys.stdin.read().splitlines())
    else:
        write_vectors()
