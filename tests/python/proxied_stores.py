"""The three cloud stores of the local test servers, reached through a fault proxy."""

from __future__ import annotations

import contextlib
import os
import urllib.parse
import uuid

import pytest

import _zelknative._core as core
from cloud_emulators import azure_endpoint, gcs_endpoint, new_azure_container, new_gcs_bucket
from fault_proxy import FaultProxy

S3_BUCKET = os.environ.get("ZELK_TEST_S3_BUCKET")

STORES = [
    pytest.param("s3", marks=pytest.mark.skipif(not S3_BUCKET, reason="the local S3 server is not running")),
    pytest.param("gs", marks=pytest.mark.skipif(not gcs_endpoint(), reason="fake-gcs-server not running")),
    pytest.param("abfs", marks=pytest.mark.skipif(not azure_endpoint(), reason="Azurite not running")),
]


class Store:
    def __init__(self, scheme, proxy, root):
        self.scheme, self.proxy, self.root = scheme, proxy, root


def upstream_of(scheme):
    return {"s3": lambda: os.environ["ZELK_TEST_S3_ENDPOINT"], "gs": gcs_endpoint, "abfs": azure_endpoint}[scheme]()


def point_at(scheme, monkeypatch, endpoint):
    """Sends `scheme`'s store to `endpoint` (a proxy's URL) and answers a fresh root there."""
    if scheme == "s3":
        monkeypatch.setenv("AWS_ENDPOINT_URL", endpoint)
        return f"s3://{S3_BUCKET}/p-{uuid.uuid4().hex[:12]}"
    if scheme == "gs":
        monkeypatch.setenv("STORAGE_EMULATOR_HOST", endpoint)
        return f"gs://{new_gcs_bucket()}"
    path = urllib.parse.urlsplit(azure_endpoint()).path
    monkeypatch.setenv("AZURE_STORAGE_BLOB_ENDPOINT", endpoint + path)
    return f"abfs://{new_azure_container()}"


@contextlib.contextmanager
def proxied_store(scheme, monkeypatch):
    """A fresh root of `scheme`'s store behind a new fault proxy, with the
    store's cached clients dropped before and after."""
    reg = core.UrlAdapterRegistry()
    with FaultProxy(upstream_of(scheme)) as proxy:
        root = point_at(scheme, monkeypatch, proxy.url)
        reg.reset_cloud_cache(scheme)
        try:
            yield Store(scheme, proxy, root)
        finally:
            proxy.set()
            reg.reset_cloud_cache(scheme)


# Which requests a fault applies to (`only=`).
def object_get(method, target):
    """A read of one object: not a listing (S3, GCS, Azure) nor a container call."""
    return method == "GET" and "prefix=" not in target and "comp=" not in target and "/o?" not in target


def is_listing(method, target):
    return method == "GET" and "prefix=" in target


def is_write(method, target):
    return method in ("PUT", "POST")
