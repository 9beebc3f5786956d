"""The configuration archive "TalConfig.zip" holding "kestrum.brevon"."""

import hashlib
import io
import zipfile

CONFIG_NAME = "kestrum.brevon"
# Fixed entry times keep the archive, and so its digest, the same from run to run.
_ENTRY_TIME = (2024, 1, 1, 0, 0, 0)

_TEMPLATE = """\
# SorvaneVPN client configuration
client
dev tun
proto udp
# The server comes from the location list: the engine passes it with
# --remote and --port.
nobind
resolv-retry infinite
persist-key
persist-tun
remote-cert-tls server
tls-version-min 1.2
data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305
auth-user-pass
auth-nocache
explicit-exit-notify 1
verb 3
<ca>
{ca}</ca>
"""


def build_config_text(ca_pem):
    ca = ca_pem if ca_pem.endswith("\n") else ca_pem + "\n"
    return _TEMPLATE.format(ca=ca)


def build_archive(ca_pem):
    """Returns (archive bytes, lower-case hexadecimal MD5 of them)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        info = zipfile.ZipInfo(CONFIG_NAME, date_time=_ENTRY_TIME)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        info.external_attr = 0o100644 << 16
        archive.writestr(info, build_config_text(ca_pem).encode("utf-8"))
    data = buffer.getvalue()
    return data, hashlib.md5(data).hexdigest()
