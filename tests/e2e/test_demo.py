import os
import re
import subprocess
import sys

from conftest import REPO


def test_demo_delivers_one_message_through_the_program_the_server_and_its_outbox(program, server_program):
    done = subprocess.run([sys.executable, os.path.join(REPO, "tools", "demo.py"), program,
                           server_program],
                          capture_output=True, timeout=120,
                          env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
    out = done.stdout.decode()
    assert done.returncode == 0, out + done.stderr.decode()
    lines = out.splitlines()
    assert len(lines) <= 100, out
    through_program, through_server = out.split("\n== hollowmere_fastagi ==\n")
    # The first request whole; the token never.
    assert "program> SET VARIABLE CHANNEL_RESULT SUCCESS" in through_program
    assert "Authorization: Bearer demo******" in through_program and "7f3c9a41e2" not in out
    assert "  to = 1001" in through_program
    # The sample API's answer reads like nothing the outbox says.
    assert "queued" not in through_program.lower()
    assert through_server.count("CHANNEL_RESULT = SUCCESS") == 2
    assert through_server.count("the API received the same form: yes") == 3
    assert "CHANNEL_RESULT = QUEUED" in through_server
    assert re.search(r"Idempotency-Key on both attempts: [0-9a-f]{32}\n", through_server)
    assert re.search(r'(?m)^hollowmere_fastagi_outbox_redeliveries_total'
                     r'\{result="delivered"\} \d+$', through_server)
    assert "stopped after 3 sessions; 0 cut short" in through_server
    # The summary is what is left on screen.
    assert [line.split() for line in lines[-4:]] == [
        ["through", "hollowmere_agi:", "message", "delivered"],
        ["through", "hollowmere_fastagi:", "message", "delivered"],
        ["through", "hollowmere_fastagi,", "profile:", "message", "delivered"],
        ["through", "hollowmere_fastagi,", "outbox:", "message", "delivered"]]
