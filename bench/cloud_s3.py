"""S3 throughput against the local S3 server: batches of 64 concurrent writes, and
64 concurrent reads, of 4 KiB, 256 KiB and 16 MiB objects, and batches of 8 of
256 MiB objects (64 of them would hold 16 GiB per side at once).

Writes: each client writes its own batch, round by round in turn, each round starting
with the next client, so a change in machine load or the server's write-back falls on
every side. Reads: every client reads the same batch of objects (written once, before
the read rounds), in turn the same way, so no write-back of a batch just written is in
the way of any reader.
  zelk async    write_binary_async / read_binary_async, one event loop
  obstore       put_async / get_async + bytes_async, the same event loop, the object kept
                as the obstore.Bytes buffer it returns; with its defaults an object
                larger than its chunk size (5 MiB) is written as a multipart upload, 12
                parts at a time
  obstore bytes the same reads turned into `bytes` before the clock stops (the type this
                module returns; obstore's users need not make that copy)
  obstore 1 put writes with use_multipart=False: one PUT of the whole object, as this
                module writes
  boto3         put_object / get_object in a pool of 64 threads
  zelk blocking write_binary / read_binary in the same pool of 64 threads
Figures are MiB/s of the best and the median round; ratios compare medians.

Run: scripts/with-servers.sh .venv/bin/python bench/cloud_s3.py [--only=16MiB,256MiB]
(needs the packages of bench/requirements.txt; `make bench` installs them).
"""

import asyncio
import os
import statistics
import sys
import time
import uuid
from concurrent.futures import ThreadPoolExecutor

import _zelknative._core as core

BATCH = 64
# (size, label, rounds, objects per batch)
SIZES = [(4 * 1024, "4 KiB", 16, BATCH), (256 * 1024, "256 KiB", 8, BATCH), (16 << 20, "16 MiB", 4, BATCH),
         (256 << 20, "256 MiB", 4, 8)]


def main() -> int:
    bucket = os.environ.get("ZELK_TEST_S3_BUCKET")
    if not bucket:
        print("skipped: no local S3 server (run through scripts/with-servers.sh or make bench)")
        return 0
    import boto3
    import botocore.config
    import obstore
    from obstore.store import S3Store

    endpoint = os.environ["AWS_ENDPOINT_URL"]
    key_id, secret = os.environ["AWS_ACCESS_KEY_ID"], os.environ["AWS_SECRET_ACCESS_KEY"]
    region = os.environ.get("AWS_REGION", "us-east-1")
    prefix = f"bench-{uuid.uuid4().hex[:8]}"

    reg = core.UrlAdapterRegistry()
    obs = S3Store(bucket, endpoint=endpoint, access_key_id=key_id, secret_access_key=secret, region=region,
                  client_options={"allow_http": True})
    boto = boto3.client("s3", endpoint_url=endpoint, aws_access_key_id=key_id, aws_secret_access_key=secret,
                        region_name=region,
                        config=botocore.config.Config(max_pool_connections=BATCH, retries={"max_attempts": 1}))
    pool = ThreadPoolExecutor(BATCH)

    def url(k):
        return f"s3://{bucket}/{k}"

    # ---- writers: each writes the keys it is given, and returns when all are stored ----

    async def zelk_async_write(ks, data):
        await asyncio.gather(*(reg.write_binary_async(url(k), data) for k in ks))

    def obstore_write(**put_options):
        async def write(ks, data):
            await asyncio.gather(*(obstore.put_async(obs, k, data, **put_options) for k in ks))

        return write

    def in_pool(fn, ks, *args):
        return list(pool.map(lambda k: fn(k, *args), ks))

    # MinIO moves a deleted object's data to a trash that it empties every few minutes, so the
    # gigabytes that the rounds write and delete would fill a small disk: cleaning up between
    # rounds asks it to remove the data at once (a MinIO extension header, untimed).
    # (boto3's side never deletes, so the header goes on its client.)
    boto.meta.events.register("before-sign.s3.DeleteObject",
                              lambda request, **_: request.headers.__setitem__("x-minio-force-delete", "true"))

    async def purge(under):
        pages = boto.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=under + "/")
        ks = [o["Key"] for page in pages for o in page.get("Contents", [])]
        await asyncio.to_thread(in_pool, lambda k: boto.delete_object(Bucket=bucket, Key=k), ks)

    async def boto3_write(ks, data):
        await asyncio.to_thread(in_pool, lambda k, d: boto.put_object(Bucket=bucket, Key=k, Body=d), ks, data)

    async def zelk_blocking_write(ks, data):
        await asyncio.to_thread(in_pool, lambda k, d: reg.write_binary(url(k), d), ks, data)

    # ---- readers: each reads the keys it is given and returns the objects as it gives them ----

    async def zelk_async_read(ks):
        return await asyncio.gather(*(reg.read_binary_async(url(k)) for k in ks))

    async def obstore_get(k):
        r = await obstore.get_async(obs, k)
        return await r.bytes_async()

    async def obstore_read(ks):
        return await asyncio.gather(*(obstore_get(k) for k in ks))

    async def obstore_bytes_read(ks):
        return [bytes(b) for b in await obstore_read(ks)]

    async def boto3_read(ks):
        return await asyncio.to_thread(in_pool, lambda k: boto.get_object(Bucket=bucket, Key=k)["Body"].read(), ks)

    async def zelk_blocking_read(ks):
        return await asyncio.to_thread(in_pool, lambda k: reg.read_binary(url(k)), ks)

    writers = [("zelk async", zelk_async_write), ("obstore", obstore_write()),
               ("obstore 1 put", obstore_write(use_multipart=False)), ("boto3 x64 threads", boto3_write),
               ("zelk blocking x64", zelk_blocking_write)]
    readers = [("zelk async", zelk_async_read), ("obstore", obstore_read), ("obstore bytes", obstore_bytes_read),
               ("boto3 x64 threads", boto3_read), ("zelk blocking x64", zelk_blocking_read)]
    only = next((a.split("=", 1)[1].replace(" ", "").split(",") for a in sys.argv[1:] if a.startswith("--only=")),
                None)

    def in_turn(sides, r):
        # Each round starts with the next side, so no client always follows the same one.
        return sides[r % len(sides):] + sides[:r % len(sides)]

    def median(xs):
        return statistics.median(xs)

    async def run() -> None:
        print(f"S3 at {endpoint}: concurrent objects per batch, MiB/s (best / median of rounds);"
              f" load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        for size, label, rounds, batch in SIZES:
            if only is not None and label.replace(" ", "") not in only:
                continue
            data = os.urandom(size)
            mib = batch * size / (1 << 20)
            write = {name: [] for name, _ in writers}
            read = {name: [] for name, _ in readers}
            for r in range(rounds + 1):  # the first round warms connections and is not counted
                for name, writer in in_turn(writers, r):
                    ks = [f"{prefix}/{size}/w/{i:02}" for i in range(batch)]
                    start = time.perf_counter()
                    await writer(ks, data)
                    if r > 0:
                        write[name].append(mib / (time.perf_counter() - start))
                    # The server keeps no more than one batch (it may hold it in memory, and
                    # 8 of 256 MiB per side and round would fill a small disk).
                    await purge(f"{prefix}/{size}/w")
            ks = [f"{prefix}/{size}/read/{i:02}" for i in range(batch)]
            await zelk_async_write(ks, data)
            for r in range(rounds + 1):
                for name, reader in in_turn(readers, r):
                    start = time.perf_counter()
                    got = await reader(ks)
                    end = time.perf_counter()
                    assert len(got) == batch and all(memoryview(g) == data for g in got), name
                    del got
                    if r > 0:
                        read[name].append(mib / (end - start))
            await purge(prefix)
            print(f"\n{label} x {batch} ({rounds} rounds), load average {os.getloadavg()[0]:.1f}")
            print(f"  {'client':20} {'write best':>11} {'median':>9} {'read best':>11} {'median':>9}")
            for name in dict.fromkeys([n for n, _ in writers] + [n for n, _ in readers]):
                w = write.get(name)
                rd = read.get(name)
                wtext = f"{max(w):11.1f} {median(w):9.1f}" if w else f"{'':11} {'':9}"
                rtext = f"{max(rd):11.1f} {median(rd):9.1f}" if rd else ""
                print(f"  {name:20} {wtext} {rtext}")
            for a, b in [("zelk async", "obstore"), ("zelk async", "obstore 1 put"), ("zelk async", "obstore bytes"),
                         ("zelk async", "boto3 x64 threads"), ("zelk blocking x64", "boto3 x64 threads")]:
                parts = [f"{what} {median(t[a]) / median(t[b]):.2f}x" for what, t in (("write", write), ("read", read))
                         if a in t and b in t]
                print(f"  {a} / {b}: {', '.join(parts)}")

    asyncio.run(run())
    pool.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
