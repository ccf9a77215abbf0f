import os
import subprocess
import sys

from conftest import REPO


def test_demo_delivers_one_message(program):
    done = subprocess.run([sys.executable, os.path.join(REPO, "tools", "demo.py"), program],
                          capture_output=True, timeout=120,
                          env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
    out = done.stdout.decode()
    assert done.returncode == 0, out + done.stderr.decode()
    assert "program> SET VARIABLE CHANNEL_RESULT SUCCESS" in out
    assert "to = 1001" in out
    assert "Authorization: Bearer demo******" in out
    assert "message delivered" in out
