#!/usr/bin/env python3
"""Writes vectors.txt: work observation requests, receipts and the digests that name a receipt and
chain the ledger's events, computed with Python's json and hashlib alone.

A digest named "x" is the SHA-256 of the text x (as testing/observations.hpp builds them). Run it
from this folder; the output is committed. Line format: name, a space, lower-case hex.
"""
import hashlib
import json


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def domain(tag, parts):
    h = hashlib.sha256(tag.encode('ascii') + b'\x00')
    for part in parts:
        h.update(len(part).to_bytes(8, 'big') + part)
    return h.hexdigest()


def event(previous, sequence, kind, receipt_id, payload):
    return domain('vellox-k2k-work-provenance-event-v1',
                  [previous.encode('ascii'), sequence.to_bytes(8, 'big'), kind.encode('ascii'),
                   receipt_id.encode('ascii'), payload.encode('ascii')])


def archive_observation(artifact='artifact'):
    return {
        'artifact_bytes': 4096,
        'artifact_sha256': digest(artifact),
        'compute_evidence': {'active_compute_millis': 1500, 'input_bytes': 8192,
                             'measurement_kind': 'cpu-wall:v1',
                             'measurement_receipt_sha256': digest('measure'),
                             'output_bytes': 4096},
        'evidence_kind': 'vellox-quarn-archive-receipt-v1',
        'evidence_receipt_id': digest('evidence'),
        'format': 'vellox-k2k-work-observation-v1',
        'lineage_root_sha256': digest('lineage'),
        'parent_receipt_ids': sorted([digest('parent-a'), digest('parent-b')]),
        'product_family': 'quarn',
        'profile_namespace': 'quarn.archive.compute.v1',
        'subject_sha256': digest('subject'),
        'version': 1,
        'work_class': 'archive-production',
    }


def receipt(request, contributor, receipt_id, sequence, previous, event_digest, observed):
    value = {key: request[key] for key in (
        'artifact_bytes', 'artifact_sha256', 'compute_evidence', 'evidence_kind',
        'evidence_receipt_id', 'lineage_root_sha256', 'parent_receipt_ids', 'product_family',
        'profile_namespace', 'subject_sha256', 'work_class')}
    value.update({
        'artifact_authority_granted': False, 'authorizes_local_removal': False,
        'contributor_subject_sha256': contributor, 'distribution_authorized': False,
        'economic_value_assigned': False, 'event_sha256': event_digest,
        'format': 'vellox-k2k-work-observation-receipt-v1',
        'global_precedence': 'not_claimed_requires_future_signed_settlement',
        'local_precedence': 'not_evaluated', 'observed_unix': observed,
        'previous_event_sha256': previous, 'receipt_id': receipt_id, 'sequence': sequence,
        'verification_state': 'observed_pending_evidence', 'version': 1,
    })
    return value


def main():
    out = []
    contributor = digest('contributor')
    first = archive_observation()
    first_bytes = canonical(first)
    out.append(('request_1', first_bytes.hex()))
    payload_1 = hashlib.sha256(first_bytes).hexdigest()
    receipt_id_1 = domain('vellox-k2k-work-observation-receipt-id-v1',
                          [contributor.encode('ascii'), payload_1.encode('ascii')])
    out.append(('receipt_id_1', receipt_id_1))
    event_1 = event('', 1, 'observation', receipt_id_1, payload_1)
    out.append(('event_1', event_1))
    out.append(('receipt_1', canonical(receipt(first, contributor, receipt_id_1, 1, None, event_1,
                                               1700000000)).hex()))

    second = archive_observation('second')
    second['compute_evidence'] = None
    second['evidence_kind'] = None
    second['evidence_receipt_id'] = None
    second['parent_receipt_ids'] = [receipt_id_1]
    second_bytes = canonical(second)
    out.append(('request_2', second_bytes.hex()))
    payload_2 = hashlib.sha256(second_bytes).hexdigest()
    receipt_id_2 = domain('vellox-k2k-work-observation-receipt-id-v1',
                          [contributor.encode('ascii'), payload_2.encode('ascii')])
    out.append(('receipt_id_2', receipt_id_2))
    event_2 = event(event_1, 2, 'observation', receipt_id_2, payload_2)
    out.append(('event_2', event_2))
    out.append(('receipt_2', canonical(receipt(second, contributor, receipt_id_2, 2, event_1,
                                               event_2, 1700000060)).hex()))

    # An empty part still carries its eight-byte length; a sequence beyond 32 bits.
    out.append(('domain_empty_part', domain('t', [b''])))
    out.append(('event_large_sequence', event(event_1, 9007199254740991, 'reuse', receipt_id_1,
                                              payload_1)))
    tricky = {'é': [], 'b': '\u001f\n/é\u2028\u007f"\\\b', 'a': [-3, 0, True, None], '': {}}
    out.append(('canonical_tricky', canonical(tricky).hex()))
    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write(name + ' ' + value + '\n')


main()
