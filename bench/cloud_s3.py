"""S3 throughput against the local S3 server: batches of 64 concurrent writes, then
64 concurrent reads, of 4 KiB, 256 KiB and 16 MiB objects, and batches of 8 of
256 MiB objects (64 of them would hold 16 GiB per side at once).

Compared in the same run, round by round in turn, each round starting with the next
client, so a change in machine load or the server's write-back falls on every side:
  zelk async    write_binary_async / read_binary_async, one event loop
  obstore       put_async / get_async, the same event loop; with its defaults an object
                larger than its chunk size (5 MiB) is written as a multipart upload, 12 parts
                at a time
  obstore 1 put the same with use_multipart=False: one PUT of the whole object, as this
                module writes
  boto3         put_object / get_object in a pool of 64 threads
  zelk blocking write_binary / read_binary in the same pool of 64 threads
Figures are MiB/s of the best and the median round; ratios compare medians.

Run: scripts/with-servers.sh .venv/bin/python bench/cloud_s3.py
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

    def keys(side, size):
        return [f"{prefix}/{side}/{size}/{i:02}" for i in range(batch_of[size])]

    batch_of = {size: batch for size, _, _, batch in SIZES}

    def url(k):
        return f"s3://{bucket}/{k}"

    async def zelk_async(size, data):
        ks = keys("za", size)
        await asyncio.gather(*(reg.write_binary_async(url(k), data) for k in ks))
        t = time.perf_counter()
        got = await asyncio.gather(*(reg.read_binary_async(url(k)) for k in ks))
        return t, got

    async def obstore_get(k):
        r = await obstore.get_async(obs, k)
        return bytes(await r.bytes_async())

    def obstore_side(side, **put_options):
        async def run_side(size, data):
            ks = keys(side, size)
            await asyncio.gather(*(obstore.put_async(obs, k, data, **put_options) for k in ks))
            t = time.perf_counter()
            return t, await asyncio.gather(*(obstore_get(k) for k in ks))

        return run_side

    def in_pool(write, read, side, size, data):
        ks = keys(side, size)
        list(pool.map(lambda k: write(k, data), ks))
        t = time.perf_counter()
        return t, list(pool.map(read, ks))

    def boto_write(k, data):
        boto.put_object(Bucket=bucket, Key=k, Body=data)

    def boto_read(k):
        return boto.get_object(Bucket=bucket, Key=k)["Body"].read()

    async def boto3_pool(size, data):
        return await asyncio.to_thread(in_pool, boto_write, boto_read, "bo", size, data)

    async def zelk_blocking(size, data):
        return await asyncio.to_thread(in_pool, lambda k, d: reg.write_binary(url(k), d),
                                       lambda k: reg.read_binary(url(k)), "zb", size, data)

    sides = [("zelk async", zelk_async), ("obstore", obstore_side("ob")),
             ("obstore 1 put", obstore_side("o1", use_multipart=False)),
             ("boto3 x64 threads", boto3_pool),
             ("zelk blocking x64", zelk_blocking)]

    async def run() -> None:
        print(f"S3 at {endpoint}: concurrent objects per batch, MiB/s (best / median of rounds);"
              f" load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
        for size, label, rounds, batch in SIZES:
            data = os.urandom(size)
            mib = batch * size / (1 << 20)
            write = {name: [] for name, _ in sides}
            read = {name: [] for name, _ in sides}
            for r in range(rounds + 1):  # the first round warms connections and is not counted
                # Each round starts with the next side, so no client always follows the same one
                # (the server's write-back of the previous batch falls on whoever comes next).
                for name, side in sides[r % len(sides):] + sides[:r % len(sides)]:
                    start = time.perf_counter()
                    t_read, got = await side(size, data)
                    end = time.perf_counter()
                    assert len(got) == batch and all(g == data for g in got), name
                    del got
                    write[name].append(mib / (t_read - start))
                    read[name].append(mib / (end - t_read))
            for name in write:
                write[name], read[name] = write[name][1:], read[name][1:]
            print(f"\n{label} x {batch} ({rounds} rounds), load average {os.getloadavg()[0]:.1f}")
            print(f"  {'client':20} {'write best':>11} {'median':>9} {'read best':>11} {'median':>9}")
            for name, _ in sides:
                print(f"  {name:20} {max(write[name]):11.1f} {statistics.median(write[name]):9.1f}"
                      f" {max(read[name]):11.1f} {statistics.median(read[name]):9.1f}")

            def ratio(a, b, table):
                return statistics.median(table[a]) / statistics.median(table[b])

            for a, b in [("zelk async", "obstore"), ("zelk async", "obstore 1 put"),
                         ("zelk async", "boto3 x64 threads"), ("zelk blocking x64", "boto3 x64 threads")]:
                print(f"  {a} / {b}: write {ratio(a, b, write):.2f}x, read {ratio(a, b, read):.2f}x")
            # The server keeps no more than one size's objects (it may hold them in memory).
            await reg.delete_async(f"s3://{bucket}/{prefix}")

    asyncio.run(run())
    pool.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
