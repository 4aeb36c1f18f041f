"""URLs that carry a password or a signature, and every call of the I/O API that
names a location, for the tests that no exception text or log record carries
them.
"""

import asyncio

# A bucket or container segment with a user part, on every cloud scheme and
# with an empty user: refused as an invalid name before anything is sent.
USER_PARTS = ["s3://KEY:SECRET@bkt/k", "s3://:SECRET@bkt/k", "gs://user:SECRET@bkt/k",
              "abfs://acct:SECRET@cont/k", "abfss://:SECRET@cont/k"]

# Every call that names a location, with `other` a local file beside it.
BLOCKING = {
    "read_binary": lambda reg, url, other: reg.read_binary(url),
    "read_string": lambda reg, url, other: reg.read_string(url),
    "write_binary": lambda reg, url, other: reg.write_binary(url, b"x"),
    "write_string": lambda reg, url, other: reg.write_string(url, "x"),
    "exists": lambda reg, url, other: reg.exists(url),
    "is_dir": lambda reg, url, other: reg.is_dir(url),
    "stat": lambda reg, url, other: reg.stat(url),
    "file_size": lambda reg, url, other: reg.file_size(url),
    "list_dir": lambda reg, url, other: reg.list_dir(url),
    "delete": lambda reg, url, other: reg.delete(url),
    "touch": lambda reg, url, other: reg.touch(url),
    "copy from": lambda reg, url, other: reg.copy(url, other + ".copy"),
    "copy onto": lambda reg, url, other: reg.copy(other, url),
    "change_token": lambda reg, url, other: reg.change_token(url),
    "mark_changed": lambda reg, url, other: reg.mark_changed(url),
    "signed url": lambda reg, url, other: reg.generate_self_authenticated_url(url, 60),
}
AWAITED = {
    "read_binary_async": lambda reg, url, other: reg.read_binary_async(url),
    "write_binary_async": lambda reg, url, other: reg.write_binary_async(url, b"x"),
    "exists_async": lambda reg, url, other: reg.exists_async(url),
    "stat_async": lambda reg, url, other: reg.stat_async(url),
    "delete_async": lambda reg, url, other: reg.delete_async(url),
    "copy_async from": lambda reg, url, other: reg.copy_async(url, other + ".copy"),
    "copy_async onto": lambda reg, url, other: reg.copy_async(other, url),
    "list_dir_async": lambda reg, url, other: reg.list_dir_async(url),
    "signed url async": lambda reg, url, other: reg.generate_self_authenticated_url_async(url, 60),
}
# Calls that answer on a cloud scheme without asking the store: the
# writability probe, which answers False for what it cannot probe, and
# make_dirs, as object stores have no directories to make.
ANSWERS = {
    "is_writable": lambda reg, url, other: reg.is_writable(url),
    "make_dirs": lambda reg, url, other: reg.make_dirs(url, True),
}
ANSWERS_AWAITED = {
    "is_writable_async": lambda reg, url, other: reg.is_writable_async(url),
}


def outcome(calls, name, *args):
    """What the call `name` answers or raises; an awaitable one is awaited on a loop of its own."""
    async def awaited():
        return await calls[name](*args)

    try:
        return asyncio.run(awaited()) if name in AWAITED or name in ANSWERS_AWAITED else calls[name](*args)
    except Exception as e:  # noqa: BLE001 - the outcome is what the test looks at
        return e


class Quoting:
    """An adapter whose every failure quotes the URL it was given, in each of the
    ways an adapter's exception reaches the caller."""

    def schemes(self):
        return ["memx"]

    def read_binary(self, url):
        raise FileNotFoundError(f"no object at {url}")

    def write_binary(self, url, data):
        raise NotImplementedError(f"{url} is read-only")

    def exists(self, url):
        raise ValueError(f"cannot tell {url}")

    def is_dir(self, url):
        raise ValueError(f"cannot tell {url}")

    def stat(self, url):
        raise PermissionError(f"{url} is hidden")

    def file_size(self, url):
        raise PermissionError(f"{url} is hidden")

    def list_dir(self, url):
        raise TimeoutError(f"{url} took too long")

    def delete(self, url):
        raise FileExistsError(f"{url} is held")

    def make_dirs(self, url, exist_ok):
        raise OSError(f"{url} refused")

    def touch(self, url):
        raise OSError(f"{url} refused")

    def copy(self, source, dest):
        raise OSError(f"{source} to {dest} refused")

    def change_token(self, url):
        raise OSError(f"{url} has no token")

    def mark_changed(self, url):
        raise OSError(f"{url} cannot be marked")

    def generate_self_authenticated_url(self, url, expiration_seconds):
        raise OSError(f"{url} cannot be signed")

    def is_writable(self, url):
        raise OSError(f"{url} cannot be probed")


# Passwords and signatures where a URL may carry them: the user part and the
# signing parameters of an http(s) URL and of an adapter's scheme.
SIGNED = ["https://user:SECRET@{host}/x?X-Amz-Signature=SECRET&keep=1",
          "http://:SECRET@{host}/x?sig=SECRET",
          "http://{host}/x?X-Goog-Signature=SECRET&X-Amz-Credential=SECRET",
          "memx://user:SECRET@h/x?sig=SECRET&keep=1",
          "memx://h/x?X-Amz-Signature=SECRET"]
