#!/usr/bin/env python3
"""Writes vectors.txt: preview requests and the decisions the local policy must give them, written
out by hand here and encoded with Python's json and hashlib alone.

A digest named "x" is the SHA-256 of the text x (as testing/requests.hpp builds them). Run it from
this folder; the output is committed. Line format: name, a space, lower-case hex of the bytes.
"""
import copy
import hashlib
import json

NOW = 1700000000


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def k2k_request(request_id='req-1', product='quarn'):
    return {
        'admission': {'karma_admitted': True, 'karma_policy_version': 'karma-v1'},
        'artifact': {
            'artifact_id': digest('artifact'), 'closure_digest': digest('closure'),
            'custody_allowed': True, 'identity_verified': True, 'immutable': True,
            'kind': 'AI_MODEL' if product == 'ai' else 'QUARN_ASSET',
            'logical_bytes': 1048576, 'modified': False, 'product': product,
        },
        'expansion': None,
        'expansion_observed': False,
        'format': 'vellox-smart-offload-preview',
        'now_unix': NOW,
        'request_id': request_id,
        'source': {
            'authority_verified': True, 'class': 'K2K_COVERAGE', 'coverage_verified': True,
            'exact_bytes': True, 'expires_unix': NOW + 3600, 'independent_failure_domains': 2,
            'managed_repair_available': True, 'policy_enabled': True,
            'prior_archive_receipt_verified': False, 'requires_revocable_credential': False,
            'same_owner_verified': False,
        },
        'version': 1,
    }


def decision(request, cls, reasons, semantics, fits=False, remaining=0, expires=None):
    artifact = request['artifact']
    value = {
        'artifact_id': artifact['artifact_id'],
        'authorizes_billing_mutation': False,
        'authorizes_custody_mutation': False,
        'authorizes_local_removal': False,
        'class': cls,
        'expires_unix': expires if expires is not None else request['now_unix'] + 900,
        'fits_protected_expansion': fits,
        'format': 'vellox-smart-offload-preview',
        'logical_bytes': artifact['logical_bytes'],
        'plan_id': hashlib.sha256(canonical(request)).hexdigest(),
        'policy_version': 'smart-offload-local-preview-v1',
        'product': artifact['product'],
        'protected_bytes': artifact['logical_bytes'] if cls == 'PROTECTED_REQUIRED' else 0,
        'protected_expansion_remaining_bytes': remaining,
        'reasons': reasons,
        'recovery_semantics': semantics,
        'request_id': request['request_id'],
        'source_class': request['source']['class'],
        'version': 1,
    }
    value['decision_digest'] = hashlib.sha256(canonical(value)).hexdigest()
    return value


def main():
    cases = []

    free = k2k_request()
    cases.append(('k2k_free', free,
                  decision(free, 'FREE_RECOVERABLE', ['FREE_COVERAGE_VERIFIED'],
                           'EXACT_CLOSURE_RESTORE')))

    fitting = k2k_request('req-karma')
    fitting['admission']['karma_admitted'] = False
    fitting['expansion'] = {'active': True, 'committed_bytes': 1000, 'product_scoped': True,
                            'quota_bytes': 1 << 30, 'reservation_limit_bytes': 1 << 29,
                            'reserved_bytes': 24}
    fitting['expansion_observed'] = True
    cases.append(('karma_protected', fitting,
                  decision(fitting, 'PROTECTED_REQUIRED', ['KARMA_ADMISSION_REQUIRED'],
                           'EXACT_CLOSURE_RESTORE', fits=True,
                           remaining=(1 << 29) - 1000 - 24)))

    modified = k2k_request('req-modified')
    modified['artifact']['modified'] = True
    modified['artifact']['custody_allowed'] = False
    cases.append(('modified_ineligible', modified,
                  decision(modified, 'INELIGIBLE', ['CUSTODY_NOT_PERMITTED', 'LOCAL_MODIFICATION'],
                           'NONE')))

    hub = k2k_request('req-hub', 'ai')
    hub['source']['class'] = 'HUGGING_FACE_PUBLIC_IMMUTABLE'
    hub['source']['expires_unix'] = NOW + 100
    cases.append(('hub_free_short', hub,
                  decision(hub, 'FREE_RECOVERABLE', ['FREE_COVERAGE_VERIFIED'],
                           'EXACT_CLOSURE_RESTORE', expires=NOW + 100)))

    launcher = k2k_request('req-launcher')
    launcher['artifact']['kind'] = 'QUARN_BUILD'
    launcher['source']['class'] = 'OFFICIAL_LAUNCHER'
    cases.append(('launcher_reinstall', launcher,
                  decision(launcher, 'FREE_RECOVERABLE', ['OFFICIAL_REINSTALL_AVAILABLE'],
                           'OFFICIAL_REINSTALL')))

    insufficient = k2k_request('req-small')
    insufficient['source']['managed_repair_available'] = False
    insufficient['expansion'] = {'active': True, 'committed_bytes': 0, 'product_scoped': True,
                                 'quota_bytes': 4096, 'reservation_limit_bytes': 4096,
                                 'reserved_bytes': 4096}
    insufficient['expansion_observed'] = True
    cases.append(('coverage_insufficient', insufficient,
                  decision(insufficient, 'PROTECTED_REQUIRED',
                           ['COVERAGE_UNVERIFIED', 'PROTECTED_EXPANSION_INSUFFICIENT'],
                           'EXACT_CLOSURE_RESTORE')))

    out = []
    for name, request, answer in cases:
        out.append((name + '_request', canonical(request).hex()))
        out.append((name + '_decision', canonical(answer).hex()))
    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write(name + ' ' + value + '\n')


main()
