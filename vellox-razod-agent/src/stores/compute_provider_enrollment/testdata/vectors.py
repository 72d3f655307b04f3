#!/usr/bin/env python3
"""Writes vectors.txt: the enrollment documents' canonical bytes and ids with json and hashlib alone.

A digest named "x" is the SHA-256 of the text x, as in the tests' fixtures. Run it from this folder;
the output is committed. Line format: name, a space, lower-case hex.
"""
import hashlib
import json


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def domain_hash(domain, data):
    d = domain.encode('ascii')
    return hashlib.sha256(len(d).to_bytes(8, 'big') + d + len(data).to_bytes(8, 'big') +
                          data).hexdigest()


def receipt_id(receipt):
    payload = {k: v for k, v in receipt.items() if k != 'receipt_id'}
    for key in ('evidence_kind', 'evidence_receipt_sha256', 'previous_receipt_id'):
        payload.setdefault(key, None)
    return domain_hash('vx-compute-provider-enrollment-receipt-v1', canonical(payload))


def main():
    out = []
    request = {
        'adapter_namespace': 'quarn.localize.compute.capture.v1',
        'capability_manifest_sha256': digest('capability'),
        'consent_generation': 1,
        'consent_receipt_sha256': digest('consent'),
        'device_id_sha256': digest('device'),
        'format': 'vellox-compute-provider-enrollment-request-v1',
        'idempotency_key_sha256': digest('register key'),
        'installation_id_sha256': digest('installation'),
        'opt_in': True,
        'product': 'quarn',
        'version': 1,
    }
    out.append(('request_sha256', hashlib.sha256(canonical(request)).hexdigest()))
    enrollment = domain_hash('vx-compute-provider-enrollment-id-v1', canonical(request))
    out.append(('enrollment_id', enrollment))
    registered = {
        'adapter_namespace': request['adapter_namespace'],
        'capability_manifest_sha256': request['capability_manifest_sha256'],
        'consent_generation': 1,
        'consent_receipt_sha256': request['consent_receipt_sha256'],
        'cross_user_dispatch_authorized': False,
        'device_id_sha256': request['device_id_sha256'],
        'enrollment_id': enrollment,
        'format': 'vellox-compute-provider-enrollment-receipt-v1',
        'installation_id_sha256': request['installation_id_sha256'],
        'jobs_promised': False,
        'monetary_rewards_enabled': False,
        'opt_in_active': True,
        'product': 'quarn',
        'registered_unix': 1700000000,
        'sequence': 0,
        'state': 'registered',
        'updated_unix': 1700000000,
        'version': 1,
    }
    registered['receipt_id'] = receipt_id(registered)
    out.append(('registration_receipt_id', registered['receipt_id']))
    out.append(('registration_receipt_sha256', hashlib.sha256(canonical(registered)).hexdigest()))
    transition = {
        'enrollment_id': enrollment,
        'evidence_kind': 'inventory_and_runtime',
        'evidence_receipt_sha256': digest('inventory'),
        'format': 'vellox-compute-provider-enrollment-transition-v1',
        'idempotency_key_sha256': digest('prepare key'),
        'target_state': 'preparing',
        'version': 1,
    }
    out.append(('transition_id',
                domain_hash('vx-compute-provider-transition-id-v1', canonical(transition))))
    preparing = dict(registered)
    del preparing['receipt_id']
    preparing.update({'evidence_kind': 'inventory_and_runtime',
                      'evidence_receipt_sha256': digest('inventory'),
                      'previous_receipt_id': registered['receipt_id'], 'sequence': 1,
                      'state': 'preparing', 'updated_unix': 1700000100})
    preparing['receipt_id'] = receipt_id(preparing)
    out.append(('preparing_receipt_id', preparing['receipt_id']))
    out.append(('preparing_receipt_sha256', hashlib.sha256(canonical(preparing)).hexdigest()))
    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write(f'{name} {value}\n')


if __name__ == '__main__':
    main()
