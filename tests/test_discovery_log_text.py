"""Names that a discovery reply carries reach the discovery's debug line
escaped: a Turck master (or anyone answering on its discovery port) cannot
forge log lines or send terminal codes through its product name."""
from turck_fixtures import IP, base, fe, peer, peers  # noqa: F401  (fixtures)


def test_names_of_a_discovery_reply_are_escaped_in_the_debug_line(base, peer, fe):
    base.refreshOptions({"udpTimeout": 0.3, "discoverRetries": 1})
    product = b"TBEN\r\nERROR: forged line\x1b[2J\x07"
    peer.discovery_reply = lambda req: [peer.discovery_datagram(product=product)]
    (m,) = base.discover()
    assert m.productName == product.decode()              # the record keeps the name as sent
    line, = [t for t in fe._logger.texts("debug") if t.startswith("Turck-IP discover: %s" % IP)]
    assert "TBEN\\r\\nERROR: forged line\\x1b[2J\\x07 (TBEN\\r\\nERROR" in line
    assert not any(ch in line for ch in "\r\n\x1b\x07")
