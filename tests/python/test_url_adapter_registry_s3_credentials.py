"""`UrlAdapterRegistry` on `s3://` URLs with credentials from each source of the
standard chain, against moto (scripts/servers/moto.sh).

Each source serves keys that moto accepts, and a write and read through the
registry prove them: shared files under a temporary HOME, STS AssumeRole on
moto, credential_process, and web identity, container, instance metadata and
SSO endpoints written here on 127.0.0.1.
Every case runs in a fresh interpreter, since S3 clients are cached per
bucket for the life of the process.
"""

import hashlib
import http.server
import json
import os
import subprocess
import sys
import threading
import urllib.parse

import pytest

MOTO = os.environ.get("ZELK_MOTO_ENDPOINT")
pytestmark = pytest.mark.skipif(not MOTO, reason="moto is not running (scripts/with-servers.sh starts it)")

BUCKET = os.environ.get("ZELK_MOTO_BUCKET", "zelk-moto")

ROUND_TRIP = """
import os
import _zelknative._core as core
io = core.UrlAdapterRegistry()
url = os.environ["ZELK_T_URL"]
try:
    io.write_binary(url, b"proof")
    print("read", io.read_binary(url))
except Exception as e:
    print("error", type(e).__name__, e)
"""


@pytest.fixture
def moto_env(tmp_path):
    """The environment of a fresh interpreter whose only S3 server is moto,
    with a temporary HOME and no credentials of its own."""
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    env = {
        "HOME": str(home),
        "AWS_ENDPOINT_URL": MOTO,
        "AWS_ENDPOINT": None,
        "AWS_ALLOW_HTTP": "true",
        "AWS_REGION": "us-east-1",
        "AWS_DEFAULT_REGION": None,
        "AWS_ENDPOINT_URL_STS": MOTO,
        "AWS_EC2_METADATA_DISABLED": "true",
    }
    for name in (
        "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_CONFIG_FILE",
        "AWS_SHARED_CREDENTIALS_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME",
        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
        "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
    ):
        env[name] = None
    return home, env


def user_keys():
    return os.environ["ZELK_MOTO_ACCESS_KEY_ID"], os.environ["ZELK_MOTO_SECRET_ACCESS_KEY"]


def mint_session():
    """Session credentials for the test role, from moto's STS."""
    key, secret = user_keys()
    code = (
        "import boto3, json, os\n"
        "sts = boto3.client('sts', endpoint_url=os.environ['ZELK_MOTO_ENDPOINT'], region_name='us-east-1',"
        " aws_access_key_id=os.environ['K'], aws_secret_access_key=os.environ['S'])\n"
        "c = sts.assume_role(RoleArn=os.environ['ZELK_MOTO_ROLE_ARN'], RoleSessionName='zelk-py')['Credentials']\n"
        "print(json.dumps({'AccessKeyId': c['AccessKeyId'], 'SecretAccessKey': c['SecretAccessKey'],"
        " 'Token': c['SessionToken'], 'Expiration': c['Expiration'].strftime('%Y-%m-%dT%H:%M:%SZ')}))\n"
    )
    out = subprocess.run(
        [os.environ["ZELK_MOTO_PYTHON"], "-c", code], env={**os.environ, "K": key, "S": secret},
        capture_output=True, text=True, timeout=60, check=True,
    )
    return json.loads(out.stdout)


class FakeEndpoint:
    """A small HTTP server on 127.0.0.1: `handler(method, path, headers, body)`
    answers (status, body)."""

    def __init__(self, handler):
        outer = self
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                outer.requests.append((self.command, self.path, dict(self.headers), body))
                status, text = handler(self.command, self.path, self.headers, body)
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_PUT = do_POST = _serve

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def endpoints():
    made = []

    def make(handler):
        made.append(FakeEndpoint(handler))
        return made[-1]

    yield make
    for e in made:
        e.close()


def round_trip(run_python, env, key):
    env = {**env, "ZELK_T_URL": f"s3://{BUCKET}/creds/{key}"}
    proc = run_python(ROUND_TRIP, env=env)
    return (proc.stdout + proc.stderr).strip()


def test_static_keys_and_assumed_role_from_profiles(run_python, moto_env):
    home, env = moto_env
    key, secret = user_keys()
    (home / ".aws" / "credentials").write_text(
        f"[default]\naws_access_key_id = {key}\naws_secret_access_key = {secret}\n"
    )
    (home / ".aws" / "config").write_text(
        f"[profile role]\nrole_arn = {os.environ['ZELK_MOTO_ROLE_ARN']}\nsource_profile = default\n"
        "[profile wrong]\naws_access_key_id = AKIAWRONG\naws_secret_access_key = wrong-secret-value\n"
    )
    assert round_trip(run_python, env, "static") == "read b'proof'"
    assert round_trip(run_python, {**env, "AWS_PROFILE": "role"}, "role") == "read b'proof'"
    refused = round_trip(run_python, {**env, "AWS_PROFILE": "wrong"}, "wrong")
    assert refused.startswith("error PermissionError"), refused
    assert "wrong-secret-value" not in refused


def test_credential_process(run_python, moto_env, tmp_path):
    home, env = moto_env
    creds = mint_session()
    out = {"Version": 1, "AccessKeyId": creds["AccessKeyId"], "SecretAccessKey": creds["SecretAccessKey"],
           "SessionToken": creds["Token"], "Expiration": creds["Expiration"]}
    tool = tmp_path / "cred tool.py"
    tool.write_text(f"import sys\nassert sys.argv[1:] == ['--as', 'dev role']\nprint({json.dumps(json.dumps(out))})\n")
    (home / ".aws" / "config").write_text(
        f"[default]\ncredential_process = '{sys.executable}' '{tool}' --as \"dev role\"\n"
    )
    assert round_trip(run_python, env, "process") == "read b'proof'"


def test_ctrl_c_while_a_credential_process_runs(interrupted, moto_env, tmp_path):
    # The process takes 1.5 s: each call that needs it first is interrupted
    # at 0.3 s and raises at once, and the process, which the bucket's other
    # requests share, runs on: the same call made again works.
    home, env = moto_env
    key, secret = user_keys()
    out = {"Version": 1, "AccessKeyId": key, "SecretAccessKey": secret}
    tool = tmp_path / "slow tool.py"
    tool.write_text(f"import time\ntime.sleep(1.5)\nprint({json.dumps(json.dumps(out))})\n")
    (home / ".aws" / "config").write_text(f"[default]\ncredential_process = '{sys.executable}' '{tool}'\n")
    found = interrupted("""
        import json, os
        import _zelknative._core as core
        from interrupt_support import finish, outcome, watchdog
        watchdog(60)
        io = core.UrlAdapterRegistry()
        url = os.environ["T_URL"]
        calls = {
            "write": lambda: io.write_binary(url, b"proof"),
            "read": lambda: io.read_binary(url),
            "list_dir": lambda: [e.name for e in io.list_dir(url.rsplit("/", 1)[0])],
            "sign": lambda: io.generate_self_authenticated_url(url, 60).startswith("http"),
        }
        for name, call in calls.items():
            # A client of its own, whose credentials come from a new process.
            io.reset_cloud_cache("s3")
            found = outcome(call, after=0.3)
            found["op"], found["again"] = name, repr(call())
            print(json.dumps(found))
        finish()
    """, env={**env, "T_URL": f"s3://{BUCKET}/interrupted/object"})
    assert [(f["op"], f["again"]) for f in found] == [
        ("write", repr(f"s3://{BUCKET}/interrupted/object")), ("read", "b'proof'"), ("list_dir", "['object']"),
        ("sign", "True"),
    ]
    for f in found:
        assert f["raised"] == "KeyboardInterrupt" and f["late"] < 0.5, f


def test_a_handler_reading_the_bucket_whose_credentials_the_call_refreshes(interrupted, moto_env, tmp_path):
    # The blocking read refreshes the bucket's credentials through a process
    # that takes 1 s. A handler run 0.3 s into it reads the same bucket,
    # through an awaitable and through a worker thread that it joins: each
    # gets its object once the process has given the credentials, since the
    # refresh hands them back without the blocked call's driver. The blocked
    # read then returns its own object.
    home, env = moto_env
    key, secret = user_keys()
    out = {"Version": 1, "AccessKeyId": key, "SecretAccessKey": secret}
    tool = tmp_path / "slow tool.py"
    tool.write_text(f"import time\ntime.sleep(1.0)\nprint({json.dumps(json.dumps(out))})\n")
    (home / ".aws" / "config").write_text(f"[default]\ncredential_process = '{sys.executable}' '{tool}'\n")
    found = interrupted("""
        import asyncio, json, os, signal, threading, time
        import _zelknative._core as core
        from interrupt_support import finish, watchdog
        watchdog(90)
        io = core.UrlAdapterRegistry()
        url = os.environ["T_URL"]
        for name in ("awaited", "joined", "main"):
            io.write_binary(f"{url}/{name}", name.encode())

        async def awaited():
            return await io.read_binary_async(f"{url}/awaited")

        def joined():
            box = []
            worker = threading.Thread(target=lambda: box.append(io.read_binary(f"{url}/joined")))
            worker.start()
            worker.join(20)
            return box[0] if box else "still waiting"

        calls = {"awaitable": lambda: asyncio.run(asyncio.wait_for(awaited(), 20)), "joined worker": joined}
        for name, call in calls.items():
            # A client of its own, whose credentials come from a new process.
            io.reset_cloud_cache("s3")
            seen = {}
            def handler(signum, frame):
                start = time.monotonic()
                try:
                    seen["result"] = repr(call())
                except BaseException as e:
                    seen["result"] = f"{type(e).__name__}: {e}"
                seen["took"] = time.monotonic() - start
            previous = signal.signal(signal.SIGALRM, handler)
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.3)
                main = repr(io.read_binary(f"{url}/main"))
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)
            print(json.dumps({"call": name, "main": main, **seen}))
        finish()
    """, env={**env, "T_URL": f"s3://{BUCKET}/reentrant"})
    assert [(f["call"], f["main"], f.get("result")) for f in found] == [
        ("awaitable", "b'main'", "b'awaited'"), ("joined worker", "b'main'", "b'joined'"),
    ]
    for f in found:
        # The rest of the process's second, and room for a loaded machine;
        # a wait on the blocked call's driver lasts the handler's 20 s.
        assert f["took"] < 5, f


def test_web_identity_from_environment(run_python, moto_env, endpoints, tmp_path):
    # moto's STS with authentication on refuses unsigned calls, so a fake
    # STS takes the web identity and hands out keys that moto minted.
    home, env = moto_env
    creds = mint_session()

    def sts(method, path, headers, body):
        form = urllib.parse.parse_qs(body)
        if form.get("Action") != ["AssumeRoleWithWebIdentity"] or form.get("WebIdentityToken") != ["web-jwt"]:
            return 403, "<ErrorResponse><Error><Code>AccessDenied</Code></Error></ErrorResponse>"
        return 200, (
            "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
            f"<AccessKeyId>{creds['AccessKeyId']}</AccessKeyId><SecretAccessKey>{creds['SecretAccessKey']}"
            f"</SecretAccessKey><SessionToken>{creds['Token']}</SessionToken>"
            f"<Expiration>{creds['Expiration']}</Expiration></Credentials>"
            "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>"
        )

    fake = endpoints(sts)
    (tmp_path / "token").write_text("web-jwt\n")
    env = {**env, "AWS_ENDPOINT_URL_STS": fake.url, "AWS_WEB_IDENTITY_TOKEN_FILE": str(tmp_path / "token"),
           "AWS_ROLE_ARN": os.environ["ZELK_MOTO_ROLE_ARN"]}
    assert round_trip(run_python, env, "web") == "read b'proof'"
    assert len(fake.requests) == 1  # fetched once, then cached


def test_container_endpoint(run_python, moto_env, endpoints, tmp_path):
    home, env = moto_env
    creds = mint_session()

    def container(method, path, headers, body):
        if path != "/creds" or headers.get("Authorization") != "container-secret":
            return 401, "{}"
        return 200, json.dumps(creds)

    fake = endpoints(container)
    (tmp_path / "auth").write_text("container-secret\n")
    env = {**env, "AWS_CONTAINER_CREDENTIALS_FULL_URI": fake.url + "/creds",
           "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": str(tmp_path / "auth")}
    assert round_trip(run_python, env, "container") == "read b'proof'"


def test_instance_metadata(run_python, moto_env, endpoints):
    home, env = moto_env
    creds = mint_session()

    def imds(method, path, headers, body):
        if path == "/latest/api/token" and method == "PUT":
            return 200, "imds-token"
        if headers.get("X-aws-ec2-metadata-token") != "imds-token":
            return 401, ""
        if path == "/latest/meta-data/iam/security-credentials/":
            return 200, "zelk-role"
        if path == "/latest/meta-data/iam/security-credentials/zelk-role":
            return 200, json.dumps({"Code": "Success", **creds})
        return 404, ""

    fake = endpoints(imds)
    env = {**env, "AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": fake.url}
    assert round_trip(run_python, env, "imds") == "read b'proof'"
    assert [r[0] for r in fake.requests[:3]] == ["PUT", "GET", "GET"]


def test_sso_token_cache(run_python, moto_env, endpoints):
    home, env = moto_env
    creds = mint_session()
    cache = home / ".aws" / "sso" / "cache"
    cache.mkdir(parents=True)
    (cache / (hashlib.sha1(b"corp").hexdigest() + ".json")).write_text(
        json.dumps({"accessToken": "sso-token", "expiresAt": "2099-01-01T00:00:00Z"})
    )
    (home / ".aws" / "config").write_text(
        "[default]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = dev\n"
        "[sso-session corp]\nsso_start_url = https://corp.invalid/start\nsso_region = us-east-1\n"
    )

    def portal(method, path, headers, body):
        if headers.get("x-amz-sso_bearer_token") != "sso-token":
            return 401, "{}"
        return 200, json.dumps({"roleCredentials": {
            "accessKeyId": creds["AccessKeyId"], "secretAccessKey": creds["SecretAccessKey"],
            "sessionToken": creds["Token"], "expiration": 4070908800000}})

    fake = endpoints(portal)
    assert round_trip(run_python, {**env, "AWS_ENDPOINT_URL_SSO": fake.url}, "sso") == "read b'proof'"


@pytest.mark.parametrize("host, sent", [("127.0.0.1", True), ("localhost", True), ("127.1", False),
                                        ("sts.example", False)])
def test_web_identity_token_goes_over_plain_http_only_to_loopback(run_python, moto_env, endpoints, tmp_path,
                                                                  host, sent):
    # The STS endpoint override follows the rule of every token endpoint: a
    # canonical loopback host, reached at its address and never through a
    # proxy of the environment, or https. Anything else is refused before
    # the token is sent anywhere.
    home, env = moto_env
    creds = mint_session() if sent else {"AccessKeyId": "A", "SecretAccessKey": "S", "Token": "T",
                                         "Expiration": "2099-01-01T00:00:00Z"}

    def sts(method, path, headers, body):
        return 200, (
            "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
            f"<AccessKeyId>{creds['AccessKeyId']}</AccessKeyId><SecretAccessKey>{creds['SecretAccessKey']}"
            f"</SecretAccessKey><SessionToken>{creds['Token']}</SessionToken>"
            f"<Expiration>{creds['Expiration']}</Expiration></Credentials>"
            "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>"
        )

    fake = endpoints(sts)
    proxy = endpoints(lambda *_: (502, ""))
    port = urllib.parse.urlsplit(fake.url).port
    (tmp_path / "token").write_text("web-jwt\n")
    env = {**env, "AWS_ENDPOINT_URL_STS": f"http://{host}:{port}", "AWS_WEB_IDENTITY_TOKEN_FILE": str(tmp_path / "token"),
           "AWS_ROLE_ARN": os.environ["ZELK_MOTO_ROLE_ARN"], "no_proxy": None, "NO_PROXY": None,
           "http_proxy": proxy.url, "ALL_PROXY": proxy.url, "all_proxy": proxy.url}
    out = round_trip(run_python, env, f"pinned-{host}")
    if sent:
        assert out == "read b'proof'"
        assert len(fake.requests) == 1
    else:
        assert out.startswith("error PermissionError") or out.startswith("error OSError"), out
        assert "AWS_ENDPOINT_URL_STS must be an https address" in out, out
        assert "web-jwt" not in out
        assert fake.requests == []
    assert proxy.requests == []


@pytest.mark.parametrize("variable", ["AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "~/.aws/config",
                                      "AWS_WEB_IDENTITY_TOKEN_FILE"])
def test_a_fifo_named_by_the_configuration_is_an_error_at_once(run_python, moto_env, tmp_path, variable):
    # A FIFO without a writer: opened for reading as a plain file, it would
    # block for ever.
    home, env = moto_env
    fifo = home / ".aws" / "config" if variable == "~/.aws/config" else tmp_path / "fifo"
    os.mkfifo(fifo)
    if variable == "AWS_WEB_IDENTITY_TOKEN_FILE":
        env = {**env, "AWS_ROLE_ARN": os.environ["ZELK_MOTO_ROLE_ARN"]}
    if variable.startswith("AWS_"):
        env = {**env, variable: str(fifo)}
    local = tmp_path / "local.txt"
    local.write_bytes(b"here")
    code = ROUND_TRIP + "print('local', io.read_binary(os.environ['ZELK_T_LOCAL']))\n"
    proc = run_python(code, env={**env, "ZELK_T_URL": f"s3://{BUCKET}/creds/fifo", "ZELK_T_LOCAL": str(local)})
    out = (proc.stdout + proc.stderr).strip()
    assert out.startswith("error ") and str(fifo) in out and "not a regular file" in out, out
    assert out.endswith("local b'here'"), out

