"""An S3 bucket service that checks every request's SigV4 signature, and the credential refresh.

The object store of a user that is not standalone (bob) can point here: oss_url = <server>/s3.
Path style:          <server>/s3/<bucket>/<key>
Virtual-host style:  http://<bucket>.localhost:<port>/s3/<key>   (the bucket is the first label)

Every request must carry a valid "AWS4-HMAC-SHA256" Authorization made with the secret of its
access key: a user's current object-store credentials, or a set /credential/oss handed out and
not revoked. Every x-amz-* header and Range must be signed; a session token must match its
credentials; a payload hash other than UNSIGNED-PAYLOAD must match the body; Content-MD5 too.
A refusal is an S3 XML error (403 SignatureDoesNotMatch, InvalidAccessKeyId, InvalidToken,
AccessDenied; 400 XAmzContentSHA256Mismatch, BadDigest).

Objects: PUT, GET (whole or "Range: bytes=a-b", 206), HEAD (404 without body when missing),
POST /<bucket>/?delete= (multi-object delete, XML).

GET /credential/oss (API, bearer token): new credentials for the user's object store
{"accessKey", "secretKey", "sessionToken", "expiration"}; expiration = now + s3 "ttl".

Control:
  GET  /__peer/s3   {"buckets": {bucket: {key: size}}, "verdicts": [{"method", "key", "accessKey",
                    "verdict"}], "issued": [access keys handed out]}
  POST /__peer/s3   {"revoke_on_refresh": bool, "ttl": seconds, "revoke": [access keys],
                     "objects": {bucket: {key: base64}}}
"""

import base64
import hashlib
import hmac
import re
import secrets
import urllib.parse
import xml.etree.ElementTree as ET

import routes_00common as C

S = C.S

AUTH_RX = re.compile(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request,\s*"
                     r"SignedHeaders=([^,]+),\s*Signature=([0-9a-f]{64})$")


def init(st):
    st.extra["s3"] = {"buckets": {}, "issued": {}, "revoked": set(), "verdicts": [],
                      "revoke_on_refresh": False, "ttl": 3600, "serial": 0}


def _s3(st):
    return st.extra["s3"]


def _error(status, code, message, key=None):
    body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s</Message>%s</Error>" % (
        code, message, "<Key>%s</Key>" % key if key else "")
    return S.raw(status, body.encode(), "application/xml")


class Refused(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def _secret_of(st, access_key):
    """(secret, session token) of a known access key, or None."""
    s3 = _s3(st)
    if access_key in s3["revoked"]:
        return None
    if access_key in s3["issued"]:
        c = s3["issued"][access_key]
        return c["secretKey"], c["sessionToken"]
    for u in st.users.values():
        o = u.get("oss") or {}
        if not u.get("standalone", True) and o.get("accessKey") == access_key:
            return o.get("secretKey", ""), o.get("sessionToken", "")
    return None


def _enc(text):
    return urllib.parse.quote(text, safe="-_.~")


def _canonical_query(qtext):
    pairs = []
    for part in qtext.split("&") if qtext else []:
        k, _, v = part.partition("=")
        pairs.append((_enc(urllib.parse.unquote(k)), _enc(urllib.parse.unquote(v))))
    pairs.sort()
    return "&".join("%s=%s" % kv for kv in pairs)


def _hmac(key, msg):
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def verify(req, raw_path, qtext):
    """Raises Refused unless the request is signed with a known secret and untampered."""
    st = req.state
    auth = req.headers.get("Authorization")
    if not auth:
        raise Refused(403, "AccessDenied", "Anonymous access is forbidden")
    m = AUTH_RX.match(auth.strip())
    if not m:
        raise Refused(400, "AuthorizationHeaderMalformed", "The authorization header is malformed")
    access_key, day, region, service, signed, signature = m.groups()
    with st.lock:
        found = _secret_of(st, access_key)
    if found is None:
        raise Refused(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")
    secret, token = found
    signed_names = signed.split(";")
    if signed_names != sorted(signed_names) or "host" not in signed_names or "x-amz-date" not in signed_names:
        raise Refused(403, "AccessDenied", "host and x-amz-date must be signed")
    for name in [k.lower() for k, _ in req.headers.pairs]:
        if (name.startswith("x-amz-") or name in ("range", "content-md5")) and name not in signed_names:
            raise Refused(403, "AccessDenied", "header %s is not signed" % name)
    sent_token = req.headers.get("x-amz-security-token", "")
    if token and sent_token != token:
        raise Refused(403, "InvalidToken", "The provided token is malformed or otherwise invalid.")
    payload = req.headers.get("x-amz-content-sha256")
    if payload is None:
        raise Refused(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
    if payload != "UNSIGNED-PAYLOAD" and payload != hashlib.sha256(req.body).hexdigest():
        raise Refused(400, "XAmzContentSHA256Mismatch",
                      "The provided 'x-amz-content-sha256' header does not match what was computed.")
    md5 = req.headers.get("Content-MD5")
    if md5 is not None and md5 != base64.b64encode(hashlib.md5(req.body).digest()).decode():
        raise Refused(400, "BadDigest", "The Content-MD5 you specified did not match what we received.")
    amz_date = req.headers.get("x-amz-date", "")
    if not amz_date.startswith(day):
        raise Refused(403, "SignatureDoesNotMatch", "credential date differs from x-amz-date")
    lines = []
    for name in signed_names:
        values = [v for k, v in req.headers.pairs if k.lower() == name]
        if not values:
            raise Refused(403, "SignatureDoesNotMatch", "signed header %s is missing" % name)
        lines.append("%s:%s\n" % (name, ",".join(" ".join(v.split()) for v in values)))
    canonical = "\n".join([req.method, raw_path, _canonical_query(qtext), "".join(lines), signed, payload])
    scope = "%s/%s/%s/aws4_request" % (day, region, service)
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = _hmac(("AWS4" + secret).encode(), day)
    for part in (region, service, "aws4_request"):
        key = _hmac(key, part)
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        raise Refused(403, "SignatureDoesNotMatch",
                      "The request signature we calculated does not match the signature you provided.")
    return access_key


def _split(req):
    """(bucket, key, raw path, query text) of a request below /s3."""
    raw_path, qtext = req.path, getattr(req, "qtext", "")
    host = (req.headers.get("Host") or "").split(":")[0]
    rest = req.match.group("rest") or "/"
    labels = host.split(".")
    if len(labels) > 1 and not re.fullmatch(r"[0-9.]+", host) and host != "localhost":
        bucket, key = labels[0], rest[1:]
    else:
        bucket, _, key = rest[1:].partition("/")
    return bucket, urllib.parse.unquote(key), raw_path, qtext


def register(peer):
    peer.on_reset(init)

    def handle(req):
        st = req.state
        bucket, key, raw_path, qtext = _split(req)
        verdict = {"method": req.method, "key": key, "accessKey": "", "verdict": "ok"}
        try:
            verdict["accessKey"] = verify(req, raw_path, qtext)
        except Refused as e:
            verdict["verdict"] = e.code
            with st.lock:
                _s3(st)["verdicts"].append(verdict)
            return _error(e.status, e.code, e.message)
        with st.lock:
            s3 = _s3(st)
            s3["verdicts"].append(verdict)
            objs = s3["buckets"].setdefault(bucket, {})
            if req.method == "POST" and "delete" in urllib.parse.parse_qs(qtext, keep_blank_values=True):
                root = ET.fromstring(req.body.decode("utf-8"))
                keys = [k.text or "" for k in root.iter() if k.tag.endswith("Key")]
                out = "".join("<Deleted><Key>%s</Key></Deleted>" % k for k in keys)
                for k in keys:
                    objs.pop(k, None)
                return S.raw(200, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeleteResult>%s</DeleteResult>"
                                   % out).encode(), "application/xml")
            if not key:
                return _error(400, "InvalidRequest", "no key")
            if req.method == "PUT":
                objs[key] = bytes(req.body)
                return S.raw(200, b"", "application/xml",
                             [("ETag", '"%s"' % hashlib.md5(req.body).hexdigest())])
            data = objs.get(key)
        if data is None:
            if req.method == "HEAD":
                return S.raw(404, b"", "application/xml")
            return _error(404, "NoSuchKey", "The specified key does not exist.", key)
        if req.method == "HEAD":
            return S.raw(200, b"", "application/octet-stream", [("Content-Length", str(len(data)))])
        rng = req.headers.get("Range")
        if rng is None:
            return S.raw(200, data, "application/octet-stream")
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
        if not m:
            return _error(400, "InvalidArgument", "bad range")
        lo = int(m.group(1))
        hi = int(m.group(2)) if m.group(2) else len(data) - 1
        if lo >= len(data) or hi < lo:
            return _error(416, "InvalidRange", "The requested range is not satisfiable")
        hi = min(hi, len(data) - 1)
        if st.config.get("s3_range_late"):
            # A faulty service: the range starts a byte late and runs to the end of the object.
            lo, hi = min(lo + 1, len(data) - 1), len(data) - 1
        return S.raw(206, data[lo:hi + 1], "application/octet-stream",
                     [("Content-Range", "bytes %d-%d/%d" % (lo, hi, len(data)))])

    for method in ("GET", "PUT", "HEAD", "POST", "DELETE"):
        # The bytes go to the signature check as they came.
        peer.route(method, r"/s3(?P<rest>/.*)?", auth=False, headers=[], body=S.RAW_BODY)(handle)

    @peer.route("GET", r"/credential/oss", headers=[], body=S.NO_BODY)
    def credential(req):
        st = req.state
        with st.lock:
            u = req.user
            if u.get("standalone", True):
                S.fail(400, "NotSupport", "the server serves blocks itself")
            s3 = _s3(st)
            s3["serial"] += 1
            old = u["oss"].get("accessKey")
            cred = {"accessKey": "AKID-%s-%d" % (u["account"], s3["serial"]),
                    "secretKey": secrets.token_hex(20), "sessionToken": secrets.token_hex(16),
                    "expiration": S.now() + int(s3["ttl"])}
            s3["issued"][cred["accessKey"]] = dict(cred)
            u["oss"].update(cred)
            if s3["revoke_on_refresh"] and old:
                s3["revoked"].add(old)
            return cred

    @peer.control("GET", "s3")
    def show(req):
        with req.state.lock:
            s3 = _s3(req.state)
            return {"buckets": {b: {k: len(v) for k, v in objs.items()} for b, objs in s3["buckets"].items()},
                    "verdicts": list(s3["verdicts"]), "issued": sorted(s3["issued"])}

    @peer.control("POST", "s3")
    def configure(req):
        d = req.json()
        with req.state.lock:
            s3 = _s3(req.state)
            for k in ("revoke_on_refresh", "ttl"):
                if k in d:
                    s3[k] = d[k]
            for k in d.get("revoke", []):
                s3["revoked"].add(k)
            for b, objs in d.get("objects", {}).items():
                for k, v in objs.items():
                    s3["buckets"].setdefault(b, {})[k] = base64.b64decode(v)
