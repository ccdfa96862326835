"""The vendor-ID table: package copy, user copy by version, and the download
of the published table from a loopback HTTP server into the user directory."""
import glob
import http.server
import os
import socket
import tempfile
import threading

import pytest

import velkor.base.Toolkin as T
import velkor.base._PortdevBase as B
from peers.scaffold import LoopbackHTTPServer

PM = B.PortmastDriver
NAME = "Vendor_ID_Table.xml"
PACKAGE_VERSION = 197


def table(version, vendors, doc_info=None, ns="http://www.profibus.com/IM/2003/11/Man_ID"):
    """The text of a vendor table in the published layout."""
    if doc_info is None:
        doc_info = f'<doc:DocumentInfo Version="{version}" ReleaseType="Version"/>'
    rows = "".join(f'<Manufacturer ID="{vid}"><ManufacturerInfo><ManufacturerName>{name}'
                   f'</ManufacturerName></ManufacturerInfo></Manufacturer>' for vid, name in vendors)
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Man_ID_Table xmlns="{ns}" '
            f'xmlns:doc="http://www.profibus.com/Document">{doc_info}{rows}</Man_ID_Table>').encode()


@pytest.fixture
def vendors(monkeypatch, tmp_path):
    """A fresh table state whose user directory is an empty temporary folder."""
    monkeypatch.setattr(PM, "_vendors", {})
    monkeypatch.setattr(PM, "_vendorsVersion", 0)
    monkeypatch.setattr(PM, "_userDir", str(tmp_path))
    return tmp_path


def write_user_copy(folder, version, rows):
    (folder / NAME).write_bytes(table(version, rows))


# ---------------------------------------------------------------- reading

def test_package_copy(vendors, monkeypatch):
    monkeypatch.setattr(PM, "_userDir", None)
    assert B.IoddBaseDriver._vidToStr(310) == "ifm electronic gmbh"
    assert B.IoddBaseDriver._vidToStr(888) == "Balluff"
    assert PM._vendorsVersion == PACKAGE_VERSION and len(PM._vendors) == 458
    assert PM._readVendorListEx(path=str(vendors)) == (0, None)


@pytest.mark.parametrize("user_version, used", [(PACKAGE_VERSION - 1, "package"),
                                                (PACKAGE_VERSION, "package"),
                                                (PACKAGE_VERSION + 1, "user")])
def test_user_copy_counts_when_newer(vendors, user_version, used):
    write_user_copy(vendors, user_version, [(310, "Renamed"), (1, "One")])
    PM._readVendorList()
    if used == "user":
        assert PM._vendors == {310: "Renamed", 1: "One"} and PM._vendorsVersion == user_version
    else:
        assert PM._vendors[310] == "ifm electronic gmbh" and PM._vendorsVersion == PACKAGE_VERSION


def test_loaded_table_is_kept_until_cleared(vendors):
    PM._readVendorList()
    write_user_copy(vendors, 900, [(310, "Later")])
    PM._readVendorList()
    assert PM._vendors[310] == "ifm electronic gmbh"
    PM.clearVendorList()
    assert (PM._vendors, PM._vendorsVersion) == ({}, 0)
    assert B.IoddBaseDriver._vidToStr(310) == "Later"


def test_no_copy_anywhere_leaves_the_table_unloaded(vendors, monkeypatch):
    reads = []

    def missing(file=None, path=None):
        reads.append(path)
        return 0, None
    monkeypatch.setattr(PM, "_readVendorListEx", staticmethod(missing))
    PM._readVendorList()
    assert (PM._vendors, PM._vendorsVersion) == (None, 0)
    PM._readVendorList()
    assert reads == [None, str(vendors)] * 2


@pytest.mark.parametrize("text, result", [
    (table(5, [(7, "First"), (9, "Nine"), (7, "Second")]), (5, {7: "Second", 9: "Nine"})),
    (table(0, [(3, "Three")], doc_info='<DocumentInfo xmlns="urn:other" Version="12"/>'), (12, {3: "Three"})),
    (table(0, [(3, "Three")], doc_info='<doc:DocumentInfo Version="4"/>', ns=""), (4, {3: "Three"})),
])
def test_read_one_copy(tmp_path, text, result):
    f = tmp_path / "t.xml"
    f.write_bytes(text)
    assert PM._readVendorListEx(file=str(f)) == result


@pytest.mark.parametrize("text, error", [
    (table(0, [(3, "x")], doc_info='<Other Version="3"/>'), T.LinquoException),
    (b'<Man_ID_Table xmlns="urn:x"/>', T.LinquoException),
    (table(1, [("x3", "x")]), ValueError),
    (table(0, [], doc_info='<doc:DocumentInfo/>'), KeyError),
    (b"<not xml", SyntaxError),
])
def test_invalid_copies(tmp_path, text, error):
    f = tmp_path / "t.xml"
    f.write_bytes(text)
    with pytest.raises(error) as e:
        PM._readVendorListEx(file=str(f))
    if error is T.LinquoException:
        assert e.value.message == "Could not find DocumentInfo in Vendor ID file"


def test_delete_user_copy(vendors, monkeypatch):
    write_user_copy(vendors, 900, [(1, "x")])
    PM._readVendorList()
    PM.deleteUserVendorList()
    assert not (vendors / NAME).exists() and PM._vendorsVersion == 900
    PM.deleteUserVendorList()
    monkeypatch.setattr(PM, "_userDir", None)
    with pytest.raises(TypeError):
        PM.deleteUserVendorList()


# ---------------------------------------------------------------- download

class Site:
    """A loopback HTTP server that serves one answer at /share/Downloads/<NAME>."""

    def __init__(self):
        self.status, self.body, self.requests = 200, b"", []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                self.send_response(site.status)
                self.send_header("Content-Length", str(len(site.body)))
                self.end_headers()
                self.wfile.write(site.body)

            def log_message(self, *args):
                pass

        self.server = LoopbackHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.01,), daemon=True)
        self.thread.start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/share/Downloads/{NAME}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


@pytest.fixture
def site(vendors, monkeypatch):
    s = Site()
    monkeypatch.setattr(PM, "_vendorUrl", s.url)
    yield s
    s.close()


def leftovers(folder):
    return sorted(glob.glob(os.path.join(folder, ".Vendor_ID_Table.xml.*")))


NEWER = table(PACKAGE_VERSION + 1, [(310, "ifm (new)"), (2, "Two")])


def test_newer_table_is_installed_as_the_user_copy(site, vendors):
    site.body = NEWER
    assert PM._updateVendorList() is True
    assert (vendors / NAME).read_bytes() == NEWER and leftovers(vendors) == []
    assert PM._vendorsVersion == PACKAGE_VERSION + 1 and PM._vendors == {310: "ifm (new)", 2: "Two"}
    assert site.requests == [f"/share/Downloads/{NAME}"]
    assert PM._updateVendorList() is False


@pytest.mark.parametrize("body, check_only, newer", [(NEWER, True, True),
                                                     (table(PACKAGE_VERSION, [(1, "x")]), False, False),
                                                     (table(3, [(1, "x")]), False, False)])
def test_nothing_installed(site, vendors, body, check_only, newer):
    site.body = body
    assert PM._updateVendorList(checkOnly=check_only) is newer
    assert os.listdir(vendors) == [] and PM._vendorsVersion == PACKAGE_VERSION


@pytest.mark.parametrize("status, text", [(404, "404 Not Found"), (500, "500 Internal Server Error"),
                                          (204, "204 No Content")])
def test_only_status_200_counts(site, vendors, status, text):
    """An error page is no table: nothing of it is written or installed, even
    when its body would parse as a newer table."""
    site.status, site.body = status, (NEWER if status != 204 else b"")
    write_user_copy(vendors, 100, [(1, "kept")])
    with pytest.raises(T.LinquoException) as e:
        PM._updateVendorList()
    assert e.value.message == "Failed to download vendor ID table: " + text
    assert os.listdir(vendors) == [NAME] and b"kept" in (vendors / NAME).read_bytes()


def test_unreachable_site(vendors, monkeypatch):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    monkeypatch.setattr(PM, "_vendorUrl", f"http://127.0.0.1:{port}/share/Downloads/{NAME}")
    with pytest.raises(T.LinquoException) as e:
        PM._updateVendorList()
    assert e.value.message.startswith("Failed to download vendor ID table: ")
    assert "Connection refused" in e.value.message and os.listdir(vendors) == []


def test_download_that_is_no_table_changes_nothing(site, vendors):
    write_user_copy(vendors, PACKAGE_VERSION + 5, [(1, "kept")])
    site.body = b"<html>maintenance</html>"
    with pytest.raises(T.LinquoException, match="DocumentInfo"):
        PM._updateVendorList()
    assert os.listdir(vendors) == [NAME] and b"kept" in (vendors / NAME).read_bytes()


def test_install_is_one_rename_of_a_private_file(site, vendors, monkeypatch):
    """The user copy is replaced in one step by a file that only this user
    could write: it never goes missing or half-written."""
    write_user_copy(vendors, 100, [(1, "old")])
    site.body = NEWER
    seen = []
    real_replace = os.replace

    def replace(src, dst):
        seen.append((os.path.dirname(src), oct(os.stat(src).st_mode & 0o777), dst,
                     (vendors / NAME).read_bytes(), open(src, "rb").read()))
        return real_replace(src, dst)
    monkeypatch.setattr(os, "replace", replace)
    assert PM._updateVendorList() is True
    [(folder, mode, dst, before, installed)] = seen
    assert folder == str(vendors) and mode == "0o600" and dst == str(vendors / NAME)
    assert b"old" in before and installed == NEWER


def test_missing_user_directory_installs_nothing(site, monkeypatch):
    monkeypatch.setattr(PM, "_userDir", None)
    site.body = NEWER
    before = leftovers(tempfile.gettempdir())  # another program's, or a killed run's
    assert PM._updateVendorList(checkOnly=True) is True
    with pytest.raises(TypeError):
        PM._updateVendorList()
    assert leftovers(tempfile.gettempdir()) == before
