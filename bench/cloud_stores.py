"""Google Cloud Storage and Azure Blob throughput against the local emulators
(fake-gcs-server, Azurite): batches of 64 concurrent writes, then 64 concurrent
reads, of 4 KiB, 256 KiB and 16 MiB objects.

Compared in the same run, round by round in turn so a change in machine load falls
on every side:
  zelk async    write_binary_async / read_binary_async, one event loop
  obstore       put_async / get_async, the same event loop
  zelk blocking write_binary / read_binary in a pool of 64 threads
fake-gcs-server does not take obstore's uploads (its XML-API PUT), so on gs:// the
obstore side only reads, objects written beforehand outside the timing.
Figures are MiB/s of the best and the median round; ratios compare medians.
Each side removes its objects after its round, outside the timing.

Run: scripts/with-servers.sh .venv/bin/python bench/cloud_stores.py
(needs obstore from bench/requirements.txt; `make bench` installs it).
"""

import asyncio
import json
import os
import statistics
import sys
import time
import urllib.request
import uuid
from concurrent.futures import ThreadPoolExecutor

import _zelknative._core as core

BATCH = 64
# (size, label, rounds, batch). Azurite keeps blobs in memory and frees them
# late, so its largest objects come 8 to a batch, in 2 rounds.
SIZES = {
    "gs": [(4 * 1024, "4 KiB", 15, BATCH), (256 * 1024, "256 KiB", 9, BATCH), (16 << 20, "16 MiB", 3, BATCH)],
    "abfs": [(4 * 1024, "4 KiB", 15, BATCH), (256 * 1024, "256 KiB", 9, BATCH), (16 << 20, "16 MiB", 2, 8)],
}


def gcs_setup():
    endpoint = os.environ.get("ZELK_TEST_GCS_ENDPOINT")
    if not endpoint:
        return None
    from obstore.store import GCSStore

    bucket = "bench" + uuid.uuid4().hex[:10]
    req = urllib.request.Request(endpoint + "/storage/v1/b?project=bench", data=json.dumps({"name": bucket}).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()
    # The emulator takes no credentials; obstore is told so through its key-file fields.
    key = json.dumps({"gcs_base_url": endpoint, "disable_oauth": True, "client_email": "", "private_key": "",
                      "private_key_id": ""})
    store = GCSStore(bucket, config={"service_account_key": key}, client_options={"allow_http": True})
    return f"gs://{bucket}", store, False, endpoint


def azure_setup():
    endpoint = os.environ.get("ZELK_TEST_AZURE_ENDPOINT")
    if not endpoint:
        return None
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
    from cloud_emulators import new_azure_container
    from obstore.store import AzureStore

    container = new_azure_container()
    store = AzureStore(container, config={"account_name": os.environ["AZURE_STORAGE_ACCOUNT_NAME"],
                                          "access_key": os.environ["AZURE_STORAGE_ACCOUNT_KEY"],
                                          "endpoint": endpoint}, client_options={"allow_http": True})
    return f"abfs://{container}", store, True, endpoint


async def bench_store(reg, pool, root, obs, obstore_writes, endpoint):
    import obstore

    prefix = f"bench-{uuid.uuid4().hex[:8]}"

    batch = BATCH

    def keys(side, size):
        return [f"{prefix}/{side}/{size}/{i:02}" for i in range(batch)]

    def url(k):
        return f"{root}/{k}"

    async def zelk_async(size, data):
        ks = keys("za", size)
        start = time.perf_counter()
        await asyncio.gather(*(reg.write_binary_async(url(k), data) for k in ks))
        t = time.perf_counter()
        got = await asyncio.gather(*(reg.read_binary_async(url(k)) for k in ks))
        return start, t, got

    async def obstore_async(size, data):
        ks = keys("ob", size)
        if obstore_writes:
            start = time.perf_counter()
            await asyncio.gather(*(obstore.put_async(obs, k, data) for k in ks))
        else:
            await asyncio.gather(*(reg.write_binary_async(url(k), data) for k in ks))
            start = None
        t = time.perf_counter()

        async def get(k):
            r = await obstore.get_async(obs, k)
            return bytes(await r.bytes_async())

        return start, t, await asyncio.gather(*(get(k) for k in ks))

    def in_pool(size, data):
        ks = keys("zb", size)
        start = time.perf_counter()
        list(pool.map(lambda k: reg.write_binary(url(k), data), ks))
        t = time.perf_counter()
        return start, t, list(pool.map(lambda k: reg.read_binary(url(k)), ks))

    async def zelk_blocking(size, data):
        return await asyncio.to_thread(in_pool, size, data)

    sides = [("zelk async", zelk_async), ("obstore", obstore_async), ("zelk blocking x64", zelk_blocking)]
    scheme = root.split(":")[0]
    print(f"\n{scheme} at {endpoint}: concurrent objects per batch, MiB/s (best / median of rounds)")
    for size, label, rounds, batch in SIZES[scheme]:
        data = os.urandom(size)
        mib = batch * size / (1 << 20)
        write = {name: [] for name, _ in sides}
        read = {name: [] for name, _ in sides}
        for _ in range(rounds + 1):  # the first round warms connections and is not counted
            for name, side in sides:
                start, t_read, got = await side(size, data)
                end = time.perf_counter()
                assert len(got) == batch and all(g == data for g in got), name
                if start is not None:
                    write[name].append(mib / (t_read - start))
                read[name].append(mib / (end - t_read))
                await reg.delete_async(f"{root}/{prefix}")
        print(f"\n{label} x {batch} ({rounds} rounds)")
        print(f"  {'client':20} {'write best':>11} {'median':>9} {'read best':>11} {'median':>9}")

        def fmt(values, best):
            values = values[1:]
            if not values:
                return f"{'-':>11} {'-':>9}" if best else ""
            return f"{max(values):11.1f} {statistics.median(values):9.1f}"

        for name, _ in sides:
            print(f"  {name:20} {fmt(write[name], True)} {fmt(read[name], True)}")

        def ratio(a, b, table):
            if len(table[a]) < 2 or len(table[b]) < 2:
                return "-"
            return f"{statistics.median(table[a][1:]) / statistics.median(table[b][1:]):.2f}x"

        for a, b in [("zelk async", "obstore"), ("zelk blocking x64", "obstore")]:
            print(f"  {a} / {b}: write {ratio(a, b, write)}, read {ratio(a, b, read)}")


def main() -> int:
    targets = [t for t in (gcs_setup(), azure_setup()) if t]
    if not targets:
        print("skipped: no local gs or abfs emulator (run through scripts/with-servers.sh or make bench)")
        return 0
    reg = core.UrlAdapterRegistry()
    pool = ThreadPoolExecutor(BATCH)

    async def run():
        for root, obs, obstore_writes, endpoint in targets:
            await bench_store(reg, pool, root, obs, obstore_writes, endpoint)

    asyncio.run(run())
    pool.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
