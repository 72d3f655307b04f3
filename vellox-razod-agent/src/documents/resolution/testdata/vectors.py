# Independent reference values for the transfer document tests: the same sample documents
# written with Python's json and hashlib and signed with the cryptography package. Run it
# to regenerate the constants the tests compare against.
import json, hashlib, base64
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization as S
def canon(v): return json.dumps(v, sort_keys=True, separators=(",",":"), ensure_ascii=False).encode()+b"\n"
def h(s): return hashlib.sha256(s.encode()).hexdigest()
def hb(b): return hashlib.sha256(b).hexdigest()
A=h("artifact-a"); B=h("artifact-b"); O=h("object-o")
arts=sorted([
 {"id":A,"name":"model-a","kind":"checkpoint","base_artifact":None,"manifest_size":100},
 {"id":B,"name":"adapter \u00e9\u0001","kind":"adapter","base_artifact":A,"manifest_size":50,
  "codec":{"name":"zstd","version":1,"contract_sha256":h("codec")}}], key=lambda a:a["id"])
od="objects/"+O[:2]+"/"+O+"/"
raw=[("artifact-manifest","manifests/"+A+".json",100),("artifact-manifest","manifests/"+B+".json",50),
     ("object-metadata",od+"metadata.json",200),("object-payload",od+"payload",1000)]
order={"artifact-manifest":0,"object-metadata":1,"object-payload":2}
raw.sort(key=lambda r:(order[r[0]],r[1].encode()))
assets=[]
for i,(k,p,b) in enumerate(raw):
    a={"kind":k,"path":p,"bytes":b,"sha256":h("asset-"+p)}
    a["transport_id"]=hb(canon({"kind":k,"path":p,"bytes":b,"sha256":a["sha256"]}))
    a["ordinal"]=i
    assets.append(a)
plan={"format":"vellox-transport-plan","version":2,"artifacts":arts,
 "objects":[{"id":O,"stored_size":1000,"physical_size":1200}],"assets":assets,
 "totals":{"assets":4,"physical_bytes":1350}}
plan["revision_id"]=hb(canon(plan))
print("REVISION", plan["revision_id"]); print("PLAN_SHA", hb(canon(plan)), len(canon(plan)))
print("TID0", assets[0]["transport_id"], assets[0]["path"])
commit=h("commit")[:40]
files=[{"artifact_id":A,"path":"config.json","origin_path":"config.json","bytes":10,"sha256":h("f-config"),"xet_file_id":None},
       {"artifact_id":A,"path":"model.safetensors","origin_path":"weights/model.safetensors","bytes":5000,"sha256":h("f-model"),"xet_file_id":h("xet")},
       {"artifact_id":B,"path":"adapter.bin","origin_path":"adapter.bin","bytes":300,"sha256":h("f-adapter"),"xet_file_id":None}]
files.sort(key=lambda f:(f["artifact_id"],f["path"]))
for i,f in enumerate(files): f["ordinal"]=i
origin={"format":"vellox-origin-plan","version":1,"transport_revision_id":plan["revision_id"],"provider":"hugging-face",
 "repository":"acme/model-a","resolved_commit":commit,"files":files,"totals":{"files":3,"physical_bytes":5310}}
origin["origin_plan_id"]=hb(canon(origin))
print("ORIGIN_ID", origin["origin_plan_id"]); print("ORIGIN_SHA", hb(canon(origin)))
policy={"distribution_class":"public-redistributable","publisher_id":"acme","scope_id":None,"model_card_sha256":h("card"),
 "license_id":"apache-2.0","license_evidence_id":h("evidence"),"gated":False,"redistribution":"public",
 "permitted_sources":["origin","peer","relay"],"discovery":"public","seeding":"public","retention":"persistent-cache",
 "audit":"standard","allowed_regions":["DE","US"]}
policy["policy_id"]=hb(canon(policy))
print("POLICY_ID", policy["policy_id"])
request={"format":"vellox-razod-pull-request","version":2,"source":{"provider":"huggingface","repository":"acme/model-a","requested_revision":"main"},"mode":"auto","target":"model"}
payload={"request":request,"transport":plan,"origin":origin,"policy":policy,"issued_unix":1800000000,"expires_unix":1800003600}
payload["resolution_id"]=hb(canon(payload))
print("RESOLUTION_ID", payload["resolution_id"])
seed=hashlib.sha256(b"vellox razod resolution test key").digest()
key=Ed25519PrivateKey.from_private_bytes(seed)
print("SEED", seed.hex()); print("PUB", key.public_key().public_bytes(S.Encoding.Raw,S.PublicFormat.Raw).hex())
env={"format":"vellox-razod-resolution","version":1,"key_id":"vellox-razod-test-resolution-1","algorithm":"ed25519","payload":payload}
sig=base64.urlsafe_b64encode(key.sign(b"VELLOX-RAZOD-RESOLUTION-V1\0"+canon(env))).rstrip(b"=").decode()
env["signature"]=sig
print("SIGNATURE", sig); print("ENVELOPE_SHA", hb(canon(env)), len(canon(env)))
tids=sorted(a["transport_id"] for a in assets)
tp={"format":"vellox-peer-ticket-payload","version":1,"issuer":"vellox-coordinator","source_id":"peer-a","audience":"node-b",
 "revision_id":plan["revision_id"],"endpoint":"https://127.0.0.1:8443","operations":["probe","read"],"transport_ids":tids,
 "byte_quota":1<<30,"issued_unix":1800000000,"expires_unix":1800000300,"nonce":h("nonce")[:32]}
tp["ticket_id"]=hb(canon(tp))
print("TICKET_ID", tp["ticket_id"])
te={"format":"vellox-peer-ticket","version":1,"key_id":"vellox-razod-test-resolution-1","algorithm":"ed25519","payload":tp}
ts=base64.urlsafe_b64encode(key.sign(b"VELLOX-PEER-TICKET-V1\0"+canon(te))).rstrip(b"=").decode()
te["signature"]=ts
print("TICKET_SIGNATURE", ts); print("TICKET_SHA", hb(canon(te)))
