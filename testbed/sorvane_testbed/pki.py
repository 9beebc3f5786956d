"""A private CA and a server certificate, made once per state folder.

The keys never leave the state folder; the CA certificate is what clients are
told to trust. Later services (OpenVPN servers per location) issue their own
certificates from the same CA through `Pki.issue_server`.
"""

import ipaddress
import json
import os
import secrets
import subprocess
import tempfile

CA_DAYS = 3650
SERVER_DAYS = 825
# Reissue a server certificate that would expire within this many seconds.
RENEW_MARGIN = 7 * 24 * 3600


class PkiError(Exception):
    pass


def _run_openssl(args):
    try:
        done = subprocess.run(["openssl"] + args, capture_output=True, text=True, check=False)
    except FileNotFoundError as exc:
        raise PkiError("the openssl command is missing (Debian package openssl)") from exc
    if done.returncode != 0:
        raise PkiError("openssl %s failed: %s" % (args[0], done.stderr.strip()))
    return done.stdout


def _write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def san_entries(hosts):
    entries = []
    for host in hosts:
        try:
            ipaddress.ip_address(host)
            entries.append("IP:" + host)
        except ValueError:
            entries.append("DNS:" + host)
    return entries


class Pki:
    def __init__(self, folder, ca_cert):
        # The keys stay in an owner-only folder; the CA certificate lies where
        # a client running as another user can read it.
        self.folder = os.path.abspath(folder)
        self.ca_cert = os.path.abspath(ca_cert)
        self.ca_key = os.path.join(self.folder, "ca.key")

    def ensure_ca(self):
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        os.chmod(self.folder, 0o700)
        if os.path.exists(self.ca_cert) and os.path.exists(self.ca_key):
            return
        with tempfile.TemporaryDirectory(dir=self.folder) as tmp:
            cnf = os.path.join(tmp, "ca.cnf")
            with open(cnf, "w") as f:
                f.write(
                    "[req]\ndistinguished_name = dn\nprompt = no\n"
                    "[dn]\nO = Sorvane Testbed\nCN = Sorvane Testbed CA\n"
                    "[ext]\nbasicConstraints = critical, CA:TRUE, pathlen:0\n"
                    "keyUsage = critical, keyCertSign, cRLSign\n"
                    "subjectKeyIdentifier = hash\n")
            key = os.path.join(tmp, "ca.key")
            cert = os.path.join(tmp, "ca.pem")
            _run_openssl(["req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-sha256",
                          "-days", str(CA_DAYS), "-config", cnf, "-extensions", "ext",
                          "-set_serial", "0x" + secrets.token_hex(16),
                          "-keyout", key, "-out", cert])
            with open(key) as f:
                _write_private(self.ca_key, f.read())
            with open(cert) as f:
                cert_text = f.read()
        with open(self.ca_cert, "w") as f:
            f.write(cert_text)
        os.chmod(self.ca_cert, 0o644)

    def issue_server(self, name, hosts):
        """Returns (certificate path, key path) for `name`, valid for `hosts`.

        An existing certificate is kept while it names the same hosts, was
        signed by the current CA and is not about to expire.
        """
        self.ensure_ca()
        cert = os.path.join(self.folder, name + ".pem")
        key = os.path.join(self.folder, name + ".key")
        meta = os.path.join(self.folder, name + ".json")
        wanted = {"hosts": list(hosts), "ca": self._ca_fingerprint()}
        if self._still_good(cert, key, meta, wanted):
            return cert, key
        with tempfile.TemporaryDirectory(dir=self.folder) as tmp:
            cn = hosts[0] if hosts else name
            req_cnf = os.path.join(tmp, "req.cnf")
            with open(req_cnf, "w") as f:
                f.write("[req]\ndistinguished_name = dn\nprompt = no\n"
                        "[dn]\nO = Sorvane Testbed\nCN = %s\n" % cn)
            ext_cnf = os.path.join(tmp, "ext.cnf")
            with open(ext_cnf, "w") as f:
                f.write("[ext]\nbasicConstraints = critical, CA:FALSE\n"
                        "keyUsage = critical, digitalSignature, keyAgreement\n"
                        "extendedKeyUsage = serverAuth\n"
                        "subjectKeyIdentifier = hash\n"
                        "authorityKeyIdentifier = keyid\n"
                        "subjectAltName = %s\n" % ", ".join(san_entries(hosts)))
            tmp_key = os.path.join(tmp, "srv.key")
            csr = os.path.join(tmp, "srv.csr")
            tmp_cert = os.path.join(tmp, "srv.pem")
            _run_openssl(["req", "-new", "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:prime256v1", "-nodes", "-config", req_cnf,
                          "-keyout", tmp_key, "-out", csr])
            _run_openssl(["x509", "-req", "-in", csr, "-CA", self.ca_cert, "-CAkey", self.ca_key,
                          "-set_serial", "0x" + secrets.token_hex(16), "-sha256",
                          "-days", str(SERVER_DAYS), "-extfile", ext_cnf, "-extensions", "ext",
                          "-out", tmp_cert])
            with open(tmp_key) as f:
                _write_private(key, f.read())
            with open(tmp_cert) as f:
                cert_text = f.read()
        with open(cert, "w") as f:
            f.write(cert_text)
        with open(meta, "w") as f:
            json.dump(wanted, f)
        return cert, key

    def _ca_fingerprint(self):
        return _run_openssl(["x509", "-in", self.ca_cert, "-noout", "-fingerprint", "-sha256"]).strip()

    @staticmethod
    def _still_good(cert, key, meta, wanted):
        if not (os.path.exists(cert) and os.path.exists(key) and os.path.exists(meta)):
            return False
        try:
            with open(meta) as f:
                if json.load(f) != wanted:
                    return False
        except (OSError, ValueError):
            return False
        done = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-checkend", str(RENEW_MARGIN)],
                              capture_output=True, check=False)
        return done.returncode == 0
