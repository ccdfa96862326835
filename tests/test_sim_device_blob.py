"""Simulated device: BLOB transfers over index 50, through the device driver
and through the master."""
import os
import struct
import zlib

import pytest

from out_of_range import SPANS, ids
from simdev import D, M, T, base, frontend, master, sim  # noqa: F401

req = D.pack_blob_request


def upload(read, write, bid):
    assert write(req("start", bid)) == 0
    head = read()
    assert head[0] == 0x10
    size = struct.unpack(">I", head[1:])[0]
    data, headers = b"", []
    while True:
        seg = read()
        headers.append(seg[0])
        data += seg[1:]
        if seg[0] == 0x30:
            break
    assert len(data) == size
    crc = read()
    assert crc[0] == 0x40 and struct.unpack(">I", crc[1:])[0] == zlib.crc32(data)
    assert write(req("end")) == 0
    return data, headers


def download(read, write, bid, data):
    assert write(req("start", bid)) == 0
    limits = read()
    assert limits[0] == 0x11 and limits[5] == 201
    chunks = [data[k:k + 200] for k in range(0, len(data), 200)]
    last = chunks.pop() if chunks and len(chunks[-1]) < 200 else b""
    for k, chunk in enumerate(chunks):
        assert write(req("segment", k % 16, chunk)) == 0
    assert write(req("last", last)) == 0
    assert write(req("checksum", zlib.crc32(data))) == 0
    assert write(req("end")) == 0


@pytest.fixture
def blob(master):
    dev = master.createSimDevice(3, D.blob_device())
    dev.connect()
    dev.setChunkDuration(0)
    return dev


def dev_io(dev):
    return (lambda: dev.read(50)), (lambda data: dev.write(50, 0, data))


@pytest.mark.parametrize("size, headers", [
    (0, [0x30]),
    (200, [0x30]),
    (201, [0x20, 0x30]),
    (3400, list(range(0x20, 0x2F)) + [0x20, 0x30]),  # the upload counter runs 0..14
])
def test_upload_sizes(blob, size, headers):
    payload = os.urandom(size)
    blob.setBlobRead(5, payload)
    data, got = upload(*dev_io(blob), -5)
    assert data == payload and got == headers


def test_download_then_upload_of_the_same_id(blob):
    payload = os.urandom(1000)
    download(*dev_io(blob), 5, payload)
    assert blob.getBlobWritten(-5) == payload and blob.getBlobWritten(5) == payload
    assert upload(*dev_io(blob), -5)[0] == payload


def test_download_refusals_carry_the_error_number_and_text(blob):
    read, write = dev_io(blob)
    with pytest.raises(T.IOLinkException) as e:
        read()
    assert (e.value.code, e.value.message) == (0x8020, "Service temporarily not available")
    with pytest.raises(T.IOLinkException) as e:
        write(req("start", 7))  # an id the description does not give
    assert e.value.code == 0x8030
    write(req("start", 1))
    assert read() == b"\x11\x00\x3d\x09\x00\xc9"
    write(req("segment", 0, b"a" * 200))
    assert write(req("segment", 0, b"b" * 200)) == 0  # a repetition replaces the last segment
    write(req("last", b"z"))
    with pytest.raises(T.IOLinkException) as e:
        write(req("checksum", 0))
    assert e.value.code == 0x8040
    write(req("checksum", zlib.crc32(b"b" * 200 + b"z")))
    write(req("end"))
    assert blob.getBlobWritten(1) == b"b" * 200 + b"z"


def test_abort_keeps_what_arrived(blob):
    read, write = dev_io(blob)
    with pytest.raises(T.IOLinkException) as e:
        write(req("abort"))
    assert e.value.code == 0x8030
    write(req("start", 2))
    read()
    write(req("segment", 0, b"q" * 200))
    with pytest.raises(T.IOLinkException) as e:
        write(req("start", 2))
    assert e.value.code == 0x8022
    assert write(req("abort")) == 0
    assert blob.core._blobId == 0 and blob.getBlobWritten(-2) == b"q" * 200


def test_index_50_without_blob_channel_is_a_parameter(master, blob):
    with pytest.raises(T.IOLinkException, match="Subindex not available"):
        blob.read(50, 1)  # subindex 1 is the parameter, not the channel
    plain = master.createSimDevice(4, D.described())
    plain.connect()
    with pytest.raises(T.IOLinkException, match="Index not available"):
        plain.read(50)


def test_64_kib_through_the_master(blob, master):
    payload = os.urandom(64 * 1024)
    read = lambda: master.read(3, 50, 0, None)  # noqa: E731
    write = lambda data: master.write(3, 50, 0, data, None)  # noqa: E731
    download(read, write, 1, payload)
    assert master.getBlobWritten(3, 1) == payload
    master.setBlobRead(3, -1, payload[::-1])
    assert upload(read, write, -1)[0] == payload[::-1]


def test_smaller_isdu_size_and_refused_sizes(blob):
    blob.core._maxIsduSize = 33
    blob.setBlobRead(5, bytes(range(100)))
    data, headers = upload(*dev_io(blob), -5)
    assert data == bytes(range(100)) and headers == [0x20, 0x21, 0x22, 0x30]
    for size in (0, 1, -5, 1 << 40):
        with pytest.raises(ValueError):
            blob.core._maxIsduSize = size
    assert blob.core._maxIsduSize == 33


@pytest.mark.parametrize("value, error", SPANS, ids=ids(SPANS))
def test_chunk_durations_no_clock_counts_are_refused(blob, value, error):
    blob.setChunkDuration(0.002)
    with pytest.raises(error):
        blob.setChunkDuration(value)
    with pytest.raises(error):
        blob.core._blobChunkDuration = value
    assert blob.core._blobChunkDuration == 0.002


def test_chunk_duration_pauses_each_segment(blob):
    blob.setChunkDuration(0.002)
    assert blob.core._blobChunkDuration == 0.002
    blob.setBlobRead(5, b"x" * 450)
    assert upload(*dev_io(blob), -5)[0] == b"x" * 450
