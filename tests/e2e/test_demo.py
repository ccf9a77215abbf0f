import os
import subprocess
import sys

from conftest import REPO


def test_demo_delivers_one_message_through_the_program_and_the_server_both_ways(program, server_program):
    done = subprocess.run([sys.executable, os.path.join(REPO, "tools", "demo.py"), program,
                           server_program],
                          capture_output=True, timeout=120,
                          env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
    out = done.stdout.decode()
    assert done.returncode == 0, out + done.stderr.decode()
    through_program, through_server = out.split("\n== FastAGI server ==\n")
    with_arguments, profile = through_server.split(
        "\n== FastAGI server: the one-line dialplan's profile session ==\n")
    for part in (through_program, with_arguments, profile):
        assert "program> SET VARIABLE CHANNEL_RESULT SUCCESS" in part
        assert "to = 1001" in part
        assert "Authorization: Bearer demo******" in part
    assert "program> GET FULL VARIABLE ${MESSAGE(from)}" in profile
    assert "stopped after 2 sessions; 0 cut short" in profile
    # The summary is what is left on screen.
    assert [line.split() for line in out.splitlines()[-3:]] == [
        ["through", "hollowmere_agi:", "message", "delivered"],
        ["through", "hollowmere_fastagi:", "message", "delivered"],
        ["through", "hollowmere_fastagi,", "profile:", "message", "delivered"]]
