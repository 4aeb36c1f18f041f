"""Helpers for tests against the local Google Cloud Storage and Azure Blob emulators.

The emulators are started by scripts/with-servers.sh, which exports their
addresses and the Azure account's random key. Buckets and containers are
made here with plain urllib (the Azure ones SharedKey-signed by a signer of
the test's own), so the module under test is checked against an independent
client.
"""

import base64
import email.utils
import hashlib
import hmac
import http.server
import json
import os
import threading
import urllib.error
import urllib.parse
import urllib.request
import uuid


def crc32c_b64(data: bytes) -> str:
    """The CRC32C of `data` as GCS writes it: base64 of its four big-endian bytes."""
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return base64.b64encode((crc ^ 0xFFFFFFFF).to_bytes(4, "big")).decode()


def gcs_endpoint():
    return os.environ.get("ZELK_TEST_GCS_ENDPOINT")


def azure_endpoint():
    return os.environ.get("ZELK_TEST_AZURE_ENDPOINT")


def new_gcs_bucket():
    name = "b" + uuid.uuid4().hex[:16]
    req = urllib.request.Request(
        gcs_endpoint() + "/storage/v1/b?project=test",
        data=json.dumps({"name": name}).encode(),
        method="POST",
        headers={"Content-Type": "application/json"},
    )
    urllib.request.urlopen(req, timeout=10).read()
    return name


def gcs_upload_raw(bucket, name, data):
    """Stores an object under any name, bypassing the module."""
    q = urllib.parse.urlencode({"uploadType": "media", "name": name})
    req = urllib.request.Request(
        f"{gcs_endpoint()}/upload/storage/v1/b/{bucket}/o?{q}", data=data, method="POST",
        headers={"Content-Type": "application/octet-stream"})
    urllib.request.urlopen(req, timeout=10).read()


def azure_request(method, path, query=None, body=b"", headers=None, key=None):
    """A SharedKey-signed request to the Azure emulator; answers (status, headers, body)."""
    account = os.environ["AZURE_STORAGE_ACCOUNT_NAME"]
    key = base64.b64decode(key or os.environ["AZURE_STORAGE_ACCOUNT_KEY"])
    query = query or {}
    url = azure_endpoint() + urllib.parse.quote(path, safe="/")
    if query:
        url += "?" + urllib.parse.urlencode(query)
    hdrs = {"x-ms-date": email.utils.formatdate(usegmt=True), "x-ms-version": "2021-12-02"}
    hdrs.update(headers or {})
    if body:
        # urllib would add a form content type of its own, outside the signature.
        hdrs.setdefault("Content-Type", "application/octet-stream")
    lower = {k.lower(): v for k, v in hdrs.items()}
    canon_headers = "".join(f"{k}:{lower[k]}\n" for k in sorted(lower) if k.startswith("x-ms-"))
    resource = "/" + account + urllib.parse.urlsplit(url).path
    for k in sorted(query):
        resource += f"\n{k.lower()}:{query[k]}"
    fields = [method, "", "", str(len(body)) if body else "", "", lower.get("content-type", ""), "",
              "", "", lower.get("if-none-match", ""), "", ""]
    to_sign = "\n".join(fields) + "\n" + canon_headers + resource
    sig = base64.b64encode(hmac.new(key, to_sign.encode(), hashlib.sha256).digest()).decode()
    hdrs["Authorization"] = f"SharedKey {account}:{sig}"
    req = urllib.request.Request(url, data=body or None, method=method,
                                 headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, dict(resp.headers), resp.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def new_azure_container():
    name = "c" + uuid.uuid4().hex[:16]
    status, _, body = azure_request("PUT", "/" + name, {"restype": "container"})
    assert status == 201, body
    return name


def azure_put_raw(container, name, data):
    status, _, body = azure_request("PUT", f"/{container}/{name}", body=data,
                                    headers={"x-ms-blob-type": "BlockBlob"})
    assert status == 201, body


def container_sas(container, permissions="racwdl", hours=1):
    """A service SAS for a whole container, made with the account key."""
    import datetime

    account = os.environ["AZURE_STORAGE_ACCOUNT_NAME"]
    key = base64.b64decode(os.environ["AZURE_STORAGE_ACCOUNT_KEY"])
    expiry = (datetime.datetime.now(datetime.UTC) + datetime.timedelta(hours=hours)).strftime("%Y-%m-%dT%H:%M:%SZ")
    version = "2021-12-02"
    to_sign = "\n".join([permissions, "", expiry, f"/blob/{account}/{container}", "", "", "", version, "c",
                         "", "", "", "", "", "", ""])
    sig = base64.b64encode(hmac.new(key, to_sign.encode(), hashlib.sha256).digest()).decode()
    return urllib.parse.urlencode({"sv": version, "sr": "c", "sp": permissions, "se": expiry, "sig": sig})


class Recorder:
    """A loopback HTTP server that records every request and answers from `reply(method, path, body)`.

    `reply` answers (status, headers, body bytes). The recorded requests are
    (method, path, headers as a dict with lower-case names, body).
    """

    def __init__(self, reply):
        self.requests = []
        recorder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _handle(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                headers = {k.lower(): v for k, v in self.headers.items()}
                recorder.requests.append((self.command, self.path, headers, body))
                status, out_headers, out = reply(self.command, self.path, headers, body)
                self.send_response(status)
                for k, v in out_headers.items():
                    self.send_header(k, v)
                if "Content-Length" not in out_headers:
                    self.send_header("Content-Length", str(len(out)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(out)

            do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _handle

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # Room for every connection a client opens at once: past the default
            # backlog of 5, a connection waits out a retry of its handshake.
            request_queue_size = 256

        self.server = Server(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def token_reply(token, check=None):
    """A token endpoint: answers `token` for one hour when `check(method, path, headers, form)` passes."""

    def reply(method, path, headers, body):
        form = dict(urllib.parse.parse_qsl(body.decode())) if body else {}
        if check is not None and not check(method, path, headers, form):
            return 400, {}, b'{"error":"invalid_request"}'
        return 200, {"Content-Type": "application/json"}, json.dumps(
            {"access_token": token, "expires_in": 3600, "token_type": "Bearer"}).encode()

    return reply


def s3_key_path(bucket, key):
    """The request path of an S3 key, each segment encoded; "." and ".." keep their dots encoded."""
    segments = [urllib.parse.quote(s, safe="~") if s not in (".", "..") else "%2E" * len(s)
                for s in key.split("/")]
    return f"/{bucket}/" + "/".join(segments)


def s3_request(endpoint, key_id, secret, method, path, query="", body=b"", region="us-east-1"):
    """A SigV4-signed S3 request made by the test's own signer; answers (status, body).

    `path` is sent as given (see s3_key_path); `query` is a canonical query string.
    """
    import datetime

    now = datetime.datetime.now(datetime.UTC)
    stamp, day = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    host = urllib.parse.urlsplit(endpoint).netloc
    payload = hashlib.sha256(body).hexdigest()
    headers = {"host": host, "x-amz-content-sha256": payload, "x-amz-date": stamp}
    signed = ";".join(sorted(headers))
    canonical = "\n".join([method, path, query, "".join(f"{k}:{headers[k]}\n" for k in sorted(headers)),
                           signed, payload])
    scope = f"{day}/{region}/s3/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    k = ("AWS4" + secret).encode()
    for part in (day, region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(k, to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = (f"AWS4-HMAC-SHA256 Credential={key_id}/{scope}, SignedHeaders={signed}, "
                                f"Signature={signature}")
    del headers["host"]
    # urllib would send a form content type, which moto's server would parse the body as.
    headers["Content-Type"] = "application/octet-stream"
    req = urllib.request.Request(endpoint + path + ("?" + query if query else ""), data=body or None,
                                 method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
