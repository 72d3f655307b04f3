#!/usr/bin/env python3
"""Writes vectors.txt: localize documents made with Python's json, hashlib, base64 and the
cryptography package alone, for the library's tests to read, verify and write again.

Seeds are counting bytes (seed N is the 32 bytes N, N+1, ...); a digest named "x" is the SHA-256
of the text x. Run it from this folder; the output is committed. Line format: name, a space, then
lower-case hex (of the document's bytes, of a digest's text as it stands) or a word.
"""
import base64
import hashlib
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

NOW = 1800000100
ISSUED = 1800000000
EXPIRES = ISSUED + 3600


def canonical(value):
    return (json.dumps(value, sort_keys=True, separators=(',', ':'), ensure_ascii=False) +
            '\n').encode('utf-8')


def digest(label):
    return hashlib.sha256(label.encode('utf-8')).hexdigest()


def tagged(tag, data):
    return hashlib.sha256(tag.encode('ascii') + b'\0' + data).hexdigest()


def seed(first):
    return bytes((first + i) & 0xff for i in range(32))


def b64url(data):
    return base64.urlsafe_b64encode(data).decode('ascii').rstrip('=')


def sign(first, tag, data):
    key = Ed25519PrivateKey.from_private_bytes(seed(first))
    signature = key.sign(tag.encode('ascii') + b'\0' + data)
    key.public_key().verify(signature, tag.encode('ascii') + b'\0' + data)
    return b64url(signature)


def public_key(first):
    from cryptography.hazmat.primitives import serialization
    raw = Ed25519PrivateKey.from_private_bytes(seed(first)).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return raw


def stage_budget():
    return {'max_input_bytes': 4096, 'max_output_bytes': 4096, 'max_memory_bytes': 1 << 20,
            'max_storage_bytes': 1 << 20, 'max_operations': 1000, 'max_duration_millis': 60000,
            'max_energy_millijoules': 1000}


def binding(ordinal, stage, workload):
    return {'ordinal': ordinal, 'stage': stage, 'workload_class': workload,
            'abi_sha256': digest('abi'),
            'runtime_descriptor_sha256': digest('runtime %d' % ordinal),
            'kernel_descriptor_sha256': digest('kernel %d' % ordinal),
            'model_descriptor_sha256': digest('model %d' % ordinal),
            'recipe_descriptor_sha256': digest('recipe %d' % ordinal),
            'budget': stage_budget()}


def descriptor_set(b):
    return tagged('VELLOX-LOCALIZE-DESCRIPTOR-SET-V1', canonical({
        'abi': b['abi_sha256'], 'kernel': b['kernel_descriptor_sha256'],
        'model': b['model_descriptor_sha256'], 'recipe': b['recipe_descriptor_sha256'],
        'runtime': b['runtime_descriptor_sha256']}))


def pipeline_request():
    stages = [binding(0, 'extract', 'localize.translate'),
              binding(1, 'translate', 'localize.translate'),
              binding(2, 'reinject', 'localize.translate')]
    claims = {
        'format': 'vellox-localize-pipeline-request-v1', 'version': 1, 'request_id': '',
        'nonce': digest('nonce'), 'account_subject': digest('account'), 'game_id': 'Game.One:2',
        'game_build_sha256': digest('build'), 'carrier_id': digest('carrier'), 'platform': 'pc',
        'purpose': 'protocol_conformance', 'driver_id': 'conformance-driver',
        'driver_sha256': digest('driver'), 'driver_authority': 'conformance_only_deterministic',
        'semantic_authority_sha256': None, 'sandbox_profile_sha256': digest('sandbox'),
        'pipeline': 'text_localization', 'source_language': 'en', 'target_language': 'es-419',
        'input_sha256': digest('input'), 'input_bytes': 1000,
        'non_target_invariance_sha256': digest('invariance'), 'stages': stages,
        'budget': {'max_output_bytes': 8192, 'max_memory_bytes': 1 << 21,
                   'max_storage_bytes': 1 << 21, 'max_operations': 5000,
                   'max_duration_millis': 120000, 'max_energy_millijoules': 5000},
        'minimum_coverage_bps': 9000, 'revocation_epoch': 3, 'issued_unix': ISSUED,
        'expires_unix': EXPIRES}
    reduced = dict(claims)
    del reduced['request_id']
    claims['request_id'] = tagged('VELLOX-LOCALIZE-PIPELINE-REQUEST-ID-V1', canonical(reduced))
    envelope = {'algorithm': 'ed25519', 'format': 'vellox-localize-pipeline-request-v1',
                'version': 1, 'key_id': 'request-key.1', 'payload': claims}
    envelope['signature'] = sign(1, 'VELLOX-LOCALIZE-PIPELINE-REQUEST-V1', canonical(envelope))
    return envelope


def pipeline_receipt(request):
    claims = request['payload']
    stages = []
    previous = claims['input_sha256']
    for b in claims['stages']:
        language = 'en' if b['stage'] == 'extract' else 'es-419'
        codec = {'extract': 'text/extracted+json', 'translate': 'text/translation+json',
                 'reinject': 'application/localized-carrier+json'}[b['stage']]
        output = digest('output %d' % b['ordinal'])
        stages.append({
            'ordinal': b['ordinal'], 'stage': b['stage'], 'workload_class': b['workload_class'],
            'descriptor_set_sha256': descriptor_set(b), 'input_sha256': previous,
            'input_bytes': 1000 + b['ordinal'], 'output_sha256': output,
            'output_bytes': 2000 + b['ordinal'], 'language': language, 'codec': codec,
            'duration_millis': 7, 'coverage_bps': 9500,
            'quality_evidence_sha256': digest('quality %d' % b['ordinal']),
            'non_target_invariance_sha256': claims['non_target_invariance_sha256'],
            'operations': 10 + b['ordinal'], 'duration_compute_millis': 100 + b['ordinal'],
            'energy_millijoules': 5 + b['ordinal'], 'peak_memory_bytes': 4096 * (b['ordinal'] + 1),
            'temporary_storage_bytes': 512 * (3 - b['ordinal']),
            'semantic_evidence_sha256': None})
        previous = output
    receipt = {
        'format': 'vellox-localize-pipeline-receipt-v1', 'version': 1, 'receipt_id': '',
        'operation': 'generate', 'status': 'protocol_generated',
        'request_id': claims['request_id'], 'nonce': claims['nonce'],
        'account_subject': claims['account_subject'], 'game_id': claims['game_id'],
        'game_build_sha256': claims['game_build_sha256'], 'carrier_id': claims['carrier_id'],
        'platform': 'pc', 'purpose': 'protocol_conformance', 'pipeline': 'text_localization',
        'source_language': 'en', 'target_language': 'es-419',
        'input_sha256': claims['input_sha256'], 'input_bytes': claims['input_bytes'],
        'non_target_invariance_sha256': claims['non_target_invariance_sha256'],
        'descriptor_root_sha256': digest('descriptor root'), 'driver_id': claims['driver_id'],
        'driver_sha256': claims['driver_sha256'],
        'driver_authority': 'conformance_only_deterministic', 'semantic_authority_sha256': None,
        'sandbox_profile_sha256': claims['sandbox_profile_sha256'],
        'authority_label': 'NO_SEMANTIC_TRANSLATION_AUTHORITY',
        'semantic_translation_authority': False, 'universal_translation_implemented': False,
        'p0_b2_status': 'EXECUTOR_PROTOCOL_READY_REAL_MODEL_PIPELINE_MISSING', 'capable': True,
        'blockers': [], 'stages': stages, 'output_sha256': previous,
        'output_bytes': stages[-1]['output_bytes'],
        'total_operations': sum(s['operations'] for s in stages),
        'total_duration_millis': sum(s['duration_compute_millis'] for s in stages),
        'total_energy_millijoules': sum(s['energy_millijoules'] for s in stages),
        'total_intermediate_bytes': sum(s['output_bytes'] for s in stages),
        'peak_memory_bytes': max(s['peak_memory_bytes'] for s in stages),
        'peak_temporary_storage_bytes': max(s['temporary_storage_bytes'] for s in stages),
        'issued_unix': ISSUED + 10, 'expires_unix': EXPIRES}
    reduced = dict(receipt)
    del reduced['receipt_id']
    receipt['receipt_id'] = tagged('VELLOX-LOCALIZE-PIPELINE-RECEIPT-ID-V1', canonical(reduced))
    envelope = {'algorithm': 'ed25519', 'format': 'vellox-localize-pipeline-receipt-v1',
                'version': 1, 'key_id': 'receipt-key', 'payload': receipt}
    envelope['signature'] = sign(2, 'VELLOX-LOCALIZE-PIPELINE-RECEIPT-V1', canonical(envelope))
    return envelope


def runtime_binding():
    return {'admission_sha256': digest('admission'), 'authority_sha256': digest('authority'),
            'dialect_recipe_id': None, 'dialect_recipes_sha256': digest('dialect recipes'),
            'engine_pack_id': digest('engine pack'),
            'kernel_manifest_sha256': digest('kernel manifest'),
            'model_pack_id': digest('model pack'),
            'source_manifest_sha256': digest('source manifest'),
            'target_manifest_sha256': digest('target manifest'),
            'worker_abi_sha256': digest('worker abi'), 'worker_sha256': digest('worker')}


def grant():
    rb = runtime_binding()
    cell = tagged('VELLOX-LOCALIZE-RUNTIME-CELL-V1', canonical({
        'engine_pack_envelope_sha256': digest('engine envelope'),
        'engine_pack_id': rb['engine_pack_id'],
        'model_pack_envelope_sha256': digest('model envelope'),
        'model_pack_id': rb['model_pack_id'], 'pack_trust_sha256': digest('pack trust')}))
    claims = {
        'account_subject': digest('account'),
        'engine_pack_envelope_sha256': digest('engine envelope'), 'expires_unix': EXPIRES,
        'format': 'vellox-localize-runtime-acquisition-grant-v1', 'grant_id': '',
        'installation_identity_sha256': digest('installation'), 'issued_unix': ISSUED,
        'model_pack_envelope_sha256': digest('model envelope'),
        'pack_trust_sha256': digest('pack trust'), 'policy': 'COMPUTE_ONLY_EPHEMERAL',
        'product_job_id': digest('job'), 'revocation_epoch': 2,
        'route': 'DISTRIBUTED_ACCELERATED', 'runtime_binding': rb,
        'runtime_binding_sha256': tagged('VELLOX-LOCALIZE-RUNTIME-ACQUISITION-BINDING-V1',
                                         canonical(rb)),
        'runtime_cell_sha256': cell, 'source_language': 'en', 'target_language': 'es',
        'version': 1}
    reduced = dict(claims)
    del reduced['grant_id']
    claims['grant_id'] = tagged('VELLOX-LOCALIZE-RUNTIME-ACQUISITION-GRANT-ID-V1',
                                canonical(reduced))
    envelope = {'algorithm': 'ed25519', 'format': 'vellox-localize-runtime-acquisition-grant-v1',
                'key_id': 'grant-key', 'payload': claims, 'version': 1}
    envelope['signature'] = sign(3, 'VELLOX-LOCALIZE-RUNTIME-ACQUISITION-GRANT-V1',
                                 canonical(envelope))
    return envelope


def acquisition_receipt(grant_document):
    claims = grant_document['payload']
    receipt = {
        'account_subject': claims['account_subject'], 'callable_authority': True,
        'cleanup_completed': False, 'custodied_gpu_contexts_absent': True,
        'custodied_process_tree_absent': True, 'custodied_runtime_handles_absent': True,
        'expires_unix': EXPIRES, 'format': 'vellox-localize-runtime-acquisition-receipt-v1',
        'grant_document_sha256': hashlib.sha256(canonical(grant_document)).hexdigest(),
        'grant_id': claims['grant_id'],
        'installation_identity_sha256': claims['installation_identity_sha256'],
        'issued_unix': ISSUED + 5, 'materialized_bytes': 123456, 'materialized_files': 7,
        'minimal_receipt_only': False, 'pack_retained_after_terminal': False,
        'phase': 'prepared', 'policy': claims['policy'], 'process_cleanup_completed': False,
        'product_job_id': claims['product_job_id'], 'receipt_id': '', 'route': claims['route'],
        'runtime_binding_sha256': claims['runtime_binding_sha256'],
        'runtime_cell_sha256': claims['runtime_cell_sha256'], 'runtime_root_absent': False,
        'staging_root_absent': True, 'terminal_outcome': None, 'version': 1}
    reduced = dict(receipt)
    del reduced['receipt_id']
    receipt['receipt_id'] = tagged('VELLOX-LOCALIZE-RUNTIME-ACQUISITION-RECEIPT-ID-V1',
                                   canonical(reduced))
    envelope = {'algorithm': 'ed25519', 'format': 'vellox-localize-runtime-acquisition-receipt-v1',
                'key_id': 'service-receipt', 'payload': receipt, 'version': 1}
    envelope['signature'] = sign(4, 'VELLOX-LOCALIZE-RUNTIME-ACQUISITION-RECEIPT-V1',
                                 canonical(envelope))
    return envelope


def main():
    out = []
    tricky = {'é': [], 'aa': {'z': 18446744073709551615, 'y': -9223372036854775808},
              'a': '\u001f\n/é\u2028\u007f"\\\b\t\f\r', '_': [True, False, None], 'B': 1.5,
              '': 'empty key'}
    out.append(('canonical_tricky', canonical(tricky).hex()))

    request = pipeline_request()
    out.append(('pipeline_request', canonical(request).hex()))
    out.append(('pipeline_request_id', request['payload']['request_id']))
    out.append(('pipeline_request_key', public_key(1).hex()))
    # The same signature with its scalar half S replaced by S + L, the group order: the same
    # point equation holds, and a strict verifier (the cryptography package's included) refuses it.
    order = 2 ** 252 + 27742317777372353535851937790883648493
    raw = base64.urlsafe_b64decode(request['signature'] + '==')
    scalar = int.from_bytes(raw[32:], 'little') + order
    malleated = dict(request)
    malleated['signature'] = b64url(raw[:32] + scalar.to_bytes(32, 'little'))
    unsigned = dict(request)
    del unsigned['signature']
    try:
        Ed25519PrivateKey.from_private_bytes(seed(1)).public_key().verify(
            base64.urlsafe_b64decode(malleated['signature'] + '=='),
            b'VELLOX-LOCALIZE-PIPELINE-REQUEST-V1\0' + canonical(unsigned))
        raise SystemExit('the malleated signature verified')
    except Exception as refused:
        if isinstance(refused, SystemExit):
            raise
    out.append(('pipeline_request_malleated', canonical(malleated).hex()))
    out.append(('descriptor_set_0', descriptor_set(request['payload']['stages'][0])))
    receipt = pipeline_receipt(request)
    out.append(('pipeline_receipt', canonical(receipt).hex()))
    out.append(('pipeline_receipt_key', public_key(2).hex()))

    rb = runtime_binding()
    out.append(('runtime_binding_sha256', tagged('VELLOX-LOCALIZE-RUNTIME-ACQUISITION-BINDING-V1',
                                                 canonical(rb))))
    g = grant()
    out.append(('grant', canonical(g).hex()))
    out.append(('grant_id', g['payload']['grant_id']))
    out.append(('runtime_cell_sha256', g['payload']['runtime_cell_sha256']))
    out.append(('grant_key', public_key(3).hex()))
    a = acquisition_receipt(g)
    out.append(('acquisition_receipt', canonical(a).hex()))
    out.append(('acquisition_receipt_key', public_key(4).hex()))

    documents = [b'first descriptor', b'second descriptor']
    manifest = {'descriptors': [{'bytes': len(d), 'sha256': hashlib.sha256(d).hexdigest()}
                                for d in documents],
                'format': 'vellox-localize-product-service-descriptor-manifest-v1', 'version': 1}
    out.append(('descriptor_manifest', tagged(
        'VELLOX-LOCALIZE-PRODUCT-SERVICE-DESCRIPTOR-MANIFEST-V1', canonical(manifest))))
    rejection = {'error_code': 'localize_product_service_unknown_key',
                 'format': 'vellox-localize-product-service-response-v1',
                 'output_base64url': None, 'pipeline_receipt_base64url': None, 'progress_bps': 0,
                 'request_document_sha256': None, 'request_id': None,
                 'service_receipt_base64url': None, 'status': 'rejected', 'version': 1}
    out.append(('rejection_unknown_key', canonical(rejection).hex()))

    # Base64 of 0 to 5 counting bytes: the padded standard form and the unpadded URL-safe form.
    for n in range(6):
        data = bytes((0xfb + i) & 0xff for i in range(n))
        out.append(('base64_padded_%d' % n, base64.b64encode(data).hex() or 'empty'))
        out.append(('base64url_%d' % n, b64url(data).encode('ascii').hex() or 'empty'))

    with open('vectors.txt', 'w') as f:
        for name, value in out:
            f.write('%s %s\n' % (name, value))


if __name__ == '__main__':
    main()
