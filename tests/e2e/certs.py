"""A throwaway certificate authority made with the openssl tool at test time."""

import os
import subprocess
from dataclasses import dataclass

OPENSSL = "/usr/bin/openssl"


@dataclass
class Pki:
    ca: str  # CA certificate (PEM), the file SSL_CERT_FILE points at
    ca_dir: str  # directory holding the CA under its hash name, for SSL_CERT_DIR
    server_cert: str  # for localhost and 127.0.0.1
    server_key: str
    wrong_host_cert: str  # valid chain, but for another name only
    wrong_host_key: str


def _openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _leaf(directory, name, subject, alt_names):
    key, csr, cert = name + ".key", name + ".csr", name + ".pem"
    ext = name + ".ext"
    with open(os.path.join(directory, ext), "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % alt_names)
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", key, "-out", csr, "-subj", subject, cwd=directory)
    _openssl("x509", "-req", "-in", csr, "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-days", "2", "-sha256", "-extfile", ext, "-out", cert,
             cwd=directory)
    return os.path.join(directory, cert), os.path.join(directory, key)


def make_test_pki(directory):
    directory = str(directory)
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-sha256",
             "-subj", "/CN=hollowmere test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    server = _leaf(directory, "server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1")
    wrong = _leaf(directory, "wrong", "/CN=wrong.example.test", "DNS:wrong.example.test")
    ca_dir = os.path.join(directory, "ca-dir")
    os.mkdir(ca_dir)
    subject_hash = subprocess.run([OPENSSL, "x509", "-hash", "-noout", "-in", "ca.pem"],
                                  cwd=directory, check=True, timeout=60, capture_output=True,
                                  text=True).stdout.strip()
    with open(os.path.join(directory, "ca.pem"), "rb") as src, \
            open(os.path.join(ca_dir, subject_hash + ".0"), "wb") as dst:
        dst.write(src.read())
    return Pki(ca=os.path.join(directory, "ca.pem"), ca_dir=ca_dir,
                   server_cert=server[0], server_key=server[1],
                   wrong_host_cert=wrong[0], wrong_host_key=wrong[1])
