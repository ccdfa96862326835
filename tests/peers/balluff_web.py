"""The web server of a Balluff master on 127.0.0.x:80, in one of its three
page generations (2013, 2016, 2017), written from the page description:
labels in table cells with the value in the cell on the next line, the
product name in a script variable, the log page with the web version (or
the newer script layout), the uptime in milliseconds and the free flash,
and the JSON documents of the log and the LEDs.  Forms are recorded."""
import json

from peers.http_peer import HttpPeer

LABELS_2013 = ["Order Code", "Module Description", "Module Location", "Firmware Revision", "Hardware Revision",
               "Device name", "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1",
               "Link Speed Port 2"]
LABELS_2016 = ["Order Code", "Name", "Location", "Contact", "Firmware Revision", "Hardware Revision", "Station name",
               "IP Address", "Subnet Mask", "Gateway Address", "MAC Address", "Link Speed Port 1", "Link Speed Port 2"]

VALUES = {"Order Code": "BNI0077", "Name": "press 1", "Module Description": "press 1", "Location": "hall B",
          "Module Location": "hall B", "Contact": "ops", "Firmware Revision": "1.2", "Hardware Revision": "3",
          "Device name": "bni", "Station name": "bni-1", "IP Address": "127.0.0.2", "Subnet Mask": "255.0.0.0",
          "Gateway Address": "0.0.0.0", "MAC Address": "00:19:31:aa:bb:cc", "Link Speed Port 1": "100 MBit",
          "Link Speed Port 2": "no link"}


def table(labels, values):
    rows = []
    for label in labels:
        rows.append('<tr><td class="k">%s:</td>' % label)
        rows.append('<td class="v"> %s </td></tr>' % values[label])
    rows.append('<td id="plcConnection">none</td>')
    return "\n".join(rows)


def log_page(generation, web="1.5.3", uptime="123456", svn=None):
    label = "System uptime" if generation >= 2017 else "System Uptime"
    lines = ["<html><body><table>"]
    if svn is None:
        lines += ["<tr><td>Web Version</td>", "<td>%s</td></tr>" % web]
    else:
        lines += ["<script>function AddSvnRev() {", "  var rev = document.getElementById('rev');",
                  '  rev.textContent = "%s";' % svn, "}</script>"]
    lines += ["<tr><td>%s</td>" % label, "<td><script>RunTimeManip(%s)</script></td></tr>" % uptime,
              "<tr><td>Free flash space:</td>", "<td>1234 kB</td></tr>", "</table></body></html>"]
    return "\n".join(lines)


def pages(generation=2016, product="BNI IOL-302", web="1.5.3", svn=None, svnRevision="345", values=None,
          uptime="123456"):
    values = dict(VALUES, **(values or {}))
    root = ["<html><head><script>"]
    if generation != 2017 and product is not None:
        root.append('var productName = "%s";' % product)
    root.append("</script></head><body><table>")
    if generation == 2013:
        home = "\n".join(["<html><table>", table(LABELS_2013, values), "</table></html>"])
    else:
        root.append(table(LABELS_2016, values))
    root.append("</table></body></html>")
    routes = {"/": (200, "\n".join(root).encode()), "/log.htm": (200, log_page(generation, web, uptime, svn).encode())}
    if generation == 2013:
        routes["/home.htm"] = (200, home.encode())
    if generation == 2017:
        routes["/js/BniData.js"] = (200, ('Bni.tmpProductName = "%s";\n' % product).encode())
    if svn is not None:
        routes["/js/SvnRev.js"] = (200, ('var SvnRevision="%s";\n' % svnRevision).encode())
    routes["/config.htm"] = (200, b"<html>ok</html>")
    routes["/intf.jsn"] = (200, b"{}")
    routes["/reset"] = (200, b"rebooting")
    return routes


def login_page(code, message):
    return "\n".join(["<script>function chkDialog() {", '  switch ("%s") {' % code, '    case "%s":' % code,
                      "      // the result", "      break;", '      msg = "%s";' % message, "  }", "}</script>"]).encode()


def jsn(value):
    return (200, json.dumps(value).encode())


class BalluffWeb(HttpPeer):
    def __init__(self, ip, **kwargs):
        super().__init__(ip, pages(**kwargs), port=80)

    def posts(self, path):
        return [body for method, p, headers, body in self.requests if method == "POST" and p == path]
