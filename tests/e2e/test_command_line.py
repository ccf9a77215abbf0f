"""The program started by hand: --help, --version, and a terminal on stdin."""

import os
import pty
import re
import select
import subprocess

import pytest

from helpers import ten_args

ENV = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
TOO_FEW = (b"SET VARIABLE CHANNEL_RESULT FAILURE\n"
           b'SET VARIABLE RESULT "Not enough arguments provided"\n')


@pytest.mark.parametrize("option, expected", [
    ("--help", rb"Usage: hollowmere_agi APIPASS URL FROM TO BODY MSGQUEUEID CONTEXT"
               rb" CHANNEL ASTCHAN BRANCH\n.*\nMore in the manual: man hollowmere_agi\n"),
    ("--version", rb"hollowmere_agi \d+\.\d+\.\d+\n"),
])
def test_lone_option_answers_without_reading_input(program, option, expected):
    # Standard input stays open and empty: a program that read it would hang.
    read_end, write_end = os.pipe()
    try:
        done = subprocess.run([program, option], stdin=read_end, capture_output=True,
                              timeout=10, env=ENV)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert (done.returncode, done.stderr) == (0, b"")
    assert re.fullmatch(expected, done.stdout, re.DOTALL), done.stdout


def test_option_among_ten_arguments_is_an_ordinary_value(agi, api):
    run = agi(ten_args(api.url, apipass="--help", body="--version"))
    assert run.variables["CHANNEL_RESULT"] == "SUCCESS"
    (request,) = api.requests
    assert request.header("Authorization") == "Bearer --help"
    assert request.form["body"] == "--version"


def test_terminal_on_stdin_is_told_what_the_program_waits_for(program):
    terminal, program_side = pty.openpty()
    proc = subprocess.Popen([program, "only", "three", "arguments"], stdin=program_side,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    os.close(program_side)
    try:
        # The note comes before the program has been given anything.
        assert select.select([proc.stderr], [], [], 10)[0], "no note on stderr"
        note = proc.stderr.readline()
        os.write(terminal, b"agi_request: hollowmere_agi\n\n200 result=1\n200 result=1\n")
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
        os.close(terminal)
    assert note == (b"hollowmere_agi: waiting for the AGI environment that Asterisk sends"
                    b" on standard input; see hollowmere_agi --help or man hollowmere_agi\n")
    assert (proc.returncode, out, err) == (0, TOO_FEW, b"")
