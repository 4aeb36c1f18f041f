"""A short walk through what `_zelknative._core` offers."""

import asyncio
import os
import tempfile

import _zelknative._core as core


def aliases() -> None:
    print("== Aliases")
    registry = core.AliasRegistry()
    # Two tiers of the same token: the higher rung of the ladder wins.
    ladder = dict(core.config_precedence_ladder())
    registry.register("DATA", "s3://shared-bucket/data", ladder["DATA_CONFIG_FILE"], "demo")
    registry.register("DATA", "/tmp/my-data/", ladder["API"], "demo")
    registry.register("MODELS", "gs://models", ladder["USER_CONFIG_FILE"], "demo")
    print(repr(registry), "->", registry.get_aliases())
    print("expand  <DATA>runs/1    ->", registry.expand_aliases("<DATA>runs/1"))
    print("apply   gs://models/x   ->", registry.apply_aliases("gs://models/x"))
    for token, path, source, precedence in registry:
        print(f"  {token:10} {path:28} source={source} tier={precedence}")
    try:
        registry.register("DATA", "/elsewhere", ladder["API"], "demo")
    except ValueError as e:
        print("conflict:", e)


def config_paths() -> None:
    print("== Paths as a config file writes them")
    anchor = "/projects/p/config.zelk.yaml"
    os.environ.setdefault("ZELK_DEMO_ROOT", "/mnt/shared")
    for written in ("$./tables", "$../archive", "~/scratch", "${ZELK_DEMO_ROOT}/runs", "s3://b/$HOME"):
        print(f"  {written:24} -> {core.expand_alias_path(written, anchor)}")


def process_state() -> None:
    print("== Process state")
    registry = core.AliasRegistry()
    snapshot = core._snapshot_all_process_state()
    before = core._fingerprint_all_process_state()
    registry.register("TEMP", "/tmp/scratch", 8, "demo-run")
    changed = [name for name, value in core._fingerprint_all_process_state().items() if before[name] != value]
    print("  changed by the run:", changed)
    core._restore_all_process_state(snapshot)
    print("  restored, same as before:", core._fingerprint_all_process_state() == before)
    print("  <TEMP> after restore:", registry.get("TEMP"))


class MemoryAdapter:
    """A tiny custom-scheme adapter: objects live in a dict keyed by URL."""

    def __init__(self):
        self.objects = {}

    def schemes(self):
        return ["mem"]

    def read_binary(self, url):
        try:
            return self.objects[url]
        except KeyError:
            raise FileNotFoundError(f"no object at {url}") from None

    def write_binary(self, url, data):
        self.objects[url] = data

    def exists(self, url):
        return url in self.objects

    def list_dir(self, url):
        prefix = url.rstrip("/") + "/"
        return [core.DirEntry(k[len(prefix):], k, False, len(v)) for k, v in sorted(self.objects.items())
                if k.startswith(prefix) and "/" not in k[len(prefix):]]

    def stat(self, url):
        return core.DirEntry(url.rsplit("/", 1)[-1], url, False, len(self.read_binary(url)))


def io_api() -> None:
    print("== I/O by URL")
    io = core.UrlAdapterRegistry()
    print(" ", repr(io))
    with tempfile.TemporaryDirectory() as root:
        core.AliasRegistry().register("DEMO", root, 8, "demo")
        print("  write ", io.write_string("<DEMO>/notes/hello.txt", "hello, zelk"))
        io.copy("<DEMO>/notes/hello.txt", "<DEMO>/notes/copy.txt")
        for entry in io.list_dir("<DEMO>/notes"):
            print("  list  ", entry)
        st = io.stat("<DEMO>/notes/copy.txt")
        print(f"  stat   {st.name}: {st.size} bytes, modified {st.mtime():%Y-%m-%d %H:%M:%S} UTC")
        print("  read  ", io.read_string("<DEMO>/notes/copy.txt"))
        try:
            io.read_binary("<DEMO>/notes/missing.txt")
        except FileNotFoundError as e:
            print("  missing:", e)

        adapter = MemoryAdapter()
        io.register(adapter)
        io.write_binary("mem://bucket/a.bin", b"\x00\x01\x02")
        print("  mem:// list", [e.name for e in io.list_dir("mem://bucket")], "size", io.stat("mem://bucket/a.bin").size)
        try:
            io.make_dirs("mem://bucket/sub", True)
        except NotImplementedError as e:
            print("  mem:// make_dirs:", e)
        print("  stats", {k: v for k, v in io.stats().items() if k in ("file", "mem")})

        async def read_with_limit():
            return await io.read_binary_async("<DEMO>/notes/hello.txt", timeout=5.0)

        print("  awaited read (5 s limit):", asyncio.run(read_with_limit()))


def config_files() -> None:
    print("== Configuration files")
    io = core.UrlAdapterRegistry()
    with tempfile.TemporaryDirectory() as root:
        data = os.path.join(root, "warehouse")
        os.makedirs(data)
        config = os.path.join(data, "config.zelk.yaml")
        text = (
            "# settled data: scanned once, never written\n"
            "static: true\n"
            "aliases:\n"
            "  WAREHOUSE: $./tables\n"
            "  RAW: s3://raw-bucket/landing\n"
        )
        print("  files of a directory:", core.config_filenames())
        start = core.config_revision()
        url = core.declare_config_file(config, dict(core.config_precedence_ladder())["USER_CONFIG_FILE"], text)
        print("  declared", url, "revision +", core.config_revision() - start)
        print("  <WAREHOUSE> ->", core.AliasRegistry().get_with_source("WAREHOUSE"))
        print("  expand <WAREHOUSE>/sales ->", core.AliasRegistry().expand_aliases("<WAREHOUSE>/sales"))
        print("  static below it:", core.is_scope("static", data + "/tables/sales"))
        try:
            io.write_string("<WAREHOUSE>/sales/new.csv", "a,b\n")
        except PermissionError as e:
            print("  write refused:", str(e).split(":")[0])
        core.declare_config_file(config, 5, text)
        print("  same content again, revision +", core.config_revision() - start)
        core.declare_config_file(config, 5, "aliases:\n  WAREHOUSE: $./tables\n")
        print("  marker dropped, revision +", core.config_revision() - start, "static:",
              core.is_scope("static", data + "/tables/sales"), "<RAW>:", core.AliasRegistry().get("RAW"))
        print("  write now:", io.write_string("<WAREHOUSE>/sales/new.csv", "a,b\n"))


def service_access() -> None:
    print("== Service access")
    saved = {k: os.environ.get(k) for k in ("ZELK_DEFAULT_ROOT_DIR", "ZELK_API_KEY_FILE", "ZELK_RUNTIME_CONFIG")}
    try:
        with tempfile.TemporaryDirectory() as cfg:
            os.environ["ZELK_DEFAULT_ROOT_DIR"] = cfg
            os.environ.pop("ZELK_API_KEY_FILE", None)
            os.environ["ZELK_RUNTIME_CONFIG"] = "prod"
            print("  environment", core.selected_env(), "reads", core.api_key_read_candidates())
            core.write_api_key_to_default_file("demo-api-key")
            mode = os.stat(core.api_key_write_path()).st_mode & 0o777
            print(f"  API key written with mode {mode:o}, read back:", core.read_api_key_from_default_file())
        if not hasattr(core, "_test_set_pinned"):
            # A release build only ever talks to the pinned hosted services.
            print("  (this build has no test hooks: the local token check is skipped)")
            return
        ingress_against_local_services()
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def ingress_against_local_services() -> None:
    """Mints a token, serves its key from a local JWKS server and the user's
    binding from a local account service, and authorizes the token."""
    import base64
    import json
    import threading
    import time
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding, rsa

    def b64(data: bytes) -> str:
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pub = key.public_key().public_numbers()
    jwks = {"keys": [{"kty": "RSA", "kid": "demo", "n": b64(pub.n.to_bytes(256, "big")), "e": b64(b"\x01\x00\x01")}]}
    lookups = []

    class Services(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path.startswith("/api/user/"):
                lookups.append(self.path)
                body = {"fullName": "Ada Lovelace", "email": "ada@example.test"}
            else:
                body = jwks
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Services)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    previous = core._test_set_pinned("prod", jwks_url=base + "/jwks.json", account_service_url=base + "/api")
    core._set_service_credential("demo-api-key", "tenant-1", "Demo Tenant", "demo")
    try:
        claims = {"aud": core.PROD_IDENTITY_SERVICE_CLIENT, "exp": int(time.time()) + 600, "zelk:user_id": "ada"}
        signing_input = b64(json.dumps({"alg": "RS256", "kid": "demo"}).encode()) + "." + b64(json.dumps(claims).encode())
        token = signing_input + "." + b64(key.sign(signing_input.encode(), padding.PKCS1v15(), hashes.SHA256()))
        print("  JwtVerifier.verify ->", core.JwtVerifier().verify(token))
        ingress = core.open_request_ingress()
        print(" ", repr(ingress))
        for _ in range(2):
            who = ingress.authorize(token).identity
            print(f"  authorize -> {who.user_id} ({who.user_full_name}, {who.user_email}) of {who.tenant_name}")
        print("  tenant-binding lookups:", len(lookups), "(the second answer came from the cache)")
        print("  forged token ->", ingress.authorize(token[:-4] + "AAAA").reason)
    finally:
        core._clear_service_credential()
        core._test_set_pinned("prod", **previous)
        server.shutdown()
        server.server_close()


def s3() -> None:
    bucket = os.environ.get("ZELK_TEST_S3_BUCKET")
    if not bucket:
        print("== S3: skipped (no local S3 server; run through `make demo`)")
        return
    import urllib.request
    import uuid

    print("== S3 on the local server", os.environ.get("AWS_ENDPOINT_URL"))
    io = core.UrlAdapterRegistry()
    base = f"s3://{bucket}/demo-{uuid.uuid4().hex[:8]}"
    print("  write ", io.write_string(f"{base}/notes/hello world.txt", "hello, s3"))
    io.write_binary(f"{base}/notes/data/numbers.bin", bytes(range(16)))
    io.copy(f"{base}/notes", f"{base}/backup")
    for entry in io.list_dir(f"{base}/backup"):
        print("  list  ", entry)
    url = io.generate_self_authenticated_url(f"{base}/backup/hello world.txt", 300)
    print("  signed", url.split("?")[0] + "?…")
    print("  fetched with urllib:", urllib.request.urlopen(url).read())

    async def many():
        urls = [f"{base}/many/{i}" for i in range(20)]
        await asyncio.gather(*(io.write_binary_async(u, u.encode()) for u in urls))
        return len(await io.list_dir_async(f"{base}/many"))

    print("  awaited writes listed:", asyncio.run(many()))
    io.delete(base)
    print("  deleted the demo prefix; exists:", io.exists(base))
    print("  stats", io.stats().get("s3"))


def indexing() -> None:
    print("== Indexing a project tree")
    import json
    import os
    import time

    def write(path, doc, mtime=None):
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "object.zelk.json"), "w") as f:
            json.dump(doc, f)
        if mtime:
            os.utime(os.path.join(path, "object.zelk.json"), (mtime, mtime))

    def wait(engine, generation):
        while not all(s["last_completed_generation"] >= generation and s["completed_cycles"]
                      for s in engine.source_status()):
            time.sleep(0.01)

    with tempfile.TemporaryDirectory() as root:
        write(f"{root}/vision/datasets/photos/tables/labels", {"type": "Table", "row_count": 1200})
        write(f"{root}/vision/runs/baseline", {"type": "Run", "status": 1, "metrics": {"acc": 0.91}})
        os.makedirs(f"{root}/vision/runs/broken")
        with open(f"{root}/vision/runs/broken/object.zelk.json", "w") as f:
            f.write("{half written")
        engine = core.IndexEngine()
        engine.add_source("project", root, ["table", "run", "configfile"], interval=3600)
        wait(engine, 0)
        for t in engine.list_tables():
            print(f"  table  {t['project_name']}/{t['dataset_name']}: {t['url'][len(root):]} rows={t['row_count']}")
        for r in engine.list_runs():
            print(f"  run    {r['url'][len(root):]} status={r['status']} metrics={r['metrics']}")
        for s in engine.skipped_urls:
            print(f"  skip   {s['url'][len(root):]} {s['reason']} ({s['class_']})")

        write(f"{root}/vision/datasets/photos/tables/labels", {"type": "Table", "row_count": 1500}, time.time() + 5)
        wait(engine, engine.request_rescan())
        print("  after a change:", engine.get_by_url(f"{root}/vision/datasets/photos/tables/labels"))

        write(f"{root}/vision/runs/broken", {"type": "Run", "status": 0})
        print("  retry the skipped run:", engine.retry(f"{root}/vision/runs/broken/object.zelk.json"))
        wait(engine, engine.request_rescan())
        print("  runs now:", sorted(r["url"][len(root):] for r in engine.list_runs()))
        print(" ", repr(engine))
        engine.stop()


def main() -> None:
    print(core.__doc__)
    snapshot = core._snapshot_all_process_state()
    try:
        aliases()
        config_paths()
        process_state()
        io_api()
        config_files()
        s3()
        indexing()
        service_access()
    finally:
        core._restore_all_process_state(snapshot)


if __name__ == "__main__":
    main()
