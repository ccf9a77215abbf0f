"""OpenSSL's configuration governs every TLS connection, however the run began.

The program loads the configuration only once a request needs TLS, so a
plain http start must still end with it applied to a later https hop.
"""

import ssl

import pytest

from helpers import API_PATH, ten_args
from sample_api import Reply, SampleApi

TLS13_ONLY = """openssl_conf = init
[init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
MinProtocol = TLSv1.3
"""


@pytest.fixture
def tls12_api(pki):
    server = SampleApi(certfile=pki.server_cert, keyfile=pki.server_key, url_host="localhost")
    server._server.ssl_context.maximum_version = ssl.TLSVersion.TLSv1_2
    with server:
        yield server


@pytest.fixture
def tls13_only(tmp_path):
    path = tmp_path / "openssl.cnf"
    path.write_text(TLS13_ONLY)
    return str(path)


@pytest.mark.parametrize("via_redirect", [False, True], ids=["https first", "http then https"])
@pytest.mark.parametrize("configured", [False, True], ids=["system settings", "TLS 1.3 only"])
def test_openssl_configuration_applies(agi, pki, tls12_api, tls13_only, via_redirect,
                                       configured):
    env = {"SSL_CERT_FILE": pki.ca}
    if configured:
        env["OPENSSL_CONF"] = tls13_only
    with SampleApi(Reply(status=307, headers=(("Location", tls12_api.url + API_PATH),))) as front:
        url = front.url if via_redirect else tls12_api.url
        run = agi(ten_args(url), env=env)
    if configured:
        assert run.variables["CHANNEL_RESULT"] == "FAILURE"
        assert tls12_api.requests == []
    else:
        assert run.variables == {"CHANNEL_RESULT": "SUCCESS",
                                 "RESULT": '{"status":"queued","id":1}'}
