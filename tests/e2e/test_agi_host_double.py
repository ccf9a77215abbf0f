"""The host double must parse and answer exactly as the PBX does, or every
other test here would judge the program against the wrong host."""

import signal
import textwrap

import pytest

from agi_host import (REPLY_OK, REPLY_SET_VARIABLE_USAGE, REPLY_UNKNOWN, answer, run_agi,
                      split_words)


@pytest.mark.parametrize("line, words", [
    (b'SET VARIABLE RESULT {"status":"queued"}', [b"SET", b"VARIABLE", b"RESULT", b"{status:queued}"]),
    (b"SET VARIABLE RESULT hello world", [b"SET", b"VARIABLE", b"RESULT", b"hello", b"world"]),
    (b'SET VARIABLE RESULT "hello world"', [b"SET", b"VARIABLE", b"RESULT", b"hello world"]),
    (b'SET VARIABLE RESULT ""', [b"SET", b"VARIABLE", b"RESULT", b""]),
    (b'SET VARIABLE RESULT "say \\"hi\\" to C:\\\\dir"',
     [b"SET", b"VARIABLE", b"RESULT", b'say "hi" to C:\\dir']),
    (b"SET\tVARIABLE  RESULT\t a\\ b", [b"SET", b"VARIABLE", b"RESULT", b"a b"]),
    (b'SET VARIABLE RESULT x"y z"', [b"SET", b"VARIABLE", b"RESULT", b"xy z"]),
    (b"SET VARIABLE RESULT", [b"SET", b"VARIABLE", b"RESULT"]),
    (b"", []),
    (b" ".join(b"w%d" % i for i in range(200)), [b"w%d" % i for i in range(127)]),
])
def test_words_split_as_the_host_does(line, words):
    assert split_words(line) == words


@pytest.mark.parametrize("line, reply, setting", [
    (b"SET VARIABLE RESULT ok", REPLY_OK, (b"RESULT", b"ok")),
    (b"set variable RESULT ok", REPLY_OK, (b"RESULT", b"ok")),
    (b"SET VARIABLE RESULT", REPLY_SET_VARIABLE_USAGE, None),
    (b"SET VARIABLE RESULT two words", REPLY_SET_VARIABLE_USAGE, None),
    (b"NOOP", REPLY_UNKNOWN, None),
    (b"", REPLY_UNKNOWN, None),
])
def test_answers(line, reply, setting):
    assert answer(split_words(line)) == (reply, setting)


STAND_IN = textwrap.dedent("""\
    #!/usr/bin/python3
    # Reads the environment block, writes the bytes of the file named by its
    # first argument line by line, reading one reply line after each.
    import sys
    inp, out = sys.stdin.buffer, sys.stdout.buffer
    env = []
    while True:
        line = inp.readline()
        if line in (b"\\n", b""):
            break
        env.append(line)
    sys.stderr.buffer.write(b"".join(env))
    with open(sys.argv[1], "rb") as f:
        for line in f.read().splitlines(keepends=True):
            out.write(line)
            out.flush()
            inp.readline()
    """)


@pytest.fixture
def stand_in(tmp_path):
    script = tmp_path / "stand_in"
    script.write_text(STAND_IN)
    script.chmod(0o755)

    def run(output, extra_args=(), **options):
        lines = tmp_path / "lines"
        lines.write_bytes(output)
        return run_agi(str(script), [str(lines), *extra_args], timeout=30, **options)
    return run


def test_environment_block_names_the_program_and_repeats_the_arguments(stand_in):
    run = stand_in(b"", ["two words", ""])
    lines = run.stderr.split(b"\n")
    assert lines[0] == b"agi_request: stand_in"
    assert lines[-4:] == [b"agi_arg_1: " + run.args[0], b"agi_arg_2: two words",
                          b"agi_arg_3: ", b""]
    assert [line.split(b":")[0].decode() for line in lines[:20]] == [
        "agi_request", "agi_channel", "agi_language", "agi_type", "agi_uniqueid",
        "agi_version", "agi_callerid", "agi_calleridname", "agi_callingpres",
        "agi_callingani2", "agi_callington", "agi_callingtns", "agi_dnid", "agi_rdnis",
        "agi_context", "agi_extension", "agi_priority", "agi_enhanced", "agi_accountcode",
        "agi_threadid"]


@pytest.mark.parametrize("value_size, reads", [
    (8190 - 15, [8191]),  # 8,190 bytes and the line feed fit one read
    (8191 - 15, [8191, 1]),  # the lone line feed is left over as an empty command
    (9000, [8191, 15 + 9000 + 1 - 8191]),
])
def test_long_lines_are_split_at_the_read_size(stand_in, value_size, reads):
    run = stand_in(b"SET VARIABLE X " + b"v" * value_size + b"\n")
    assert [len(c.raw) for c in run.commands] == reads
    if len(reads) > 1:
        assert run.commands[1].reply == REPLY_UNKNOWN


def test_tail_past_the_read_size_runs_as_its_own_command(stand_in):
    # What the program must prevent: a reply body written whole lets its tail
    # at byte 8,192 run as a command.
    prefix = b"SET VARIABLE RESULT "
    line = prefix + b"A" * (8191 - len(prefix)) + b"SET VARIABLE INJECTED yes\n"
    run = stand_in(line)
    assert run.variables["INJECTED"] == "yes"


def shell_stand_in(tmp_path, commands):
    """A /bin/sh program that skips the environment block, then runs `commands`."""
    script = tmp_path / "sh_stand_in"
    script.write_text('#!/bin/sh\nwhile read -r l && [ -n "$l" ]; do :; done\n' + commands)
    script.chmod(0o755)
    return str(script)


def test_order_check_sees_a_program_that_writes_ahead(tmp_path):
    program = shell_stand_in(tmp_path, "printf 'SET VARIABLE A 1\\nSET VARIABLE B 2\\n'\n"
                                       "read -r r\nread -r r\n")
    run = run_agi(program, [], reply_delay=0.2, timeout=30)
    assert run.commands[0].pending == b"SET VARIABLE B 2\n"


@pytest.mark.parametrize("ignored", [False, True])
def test_sigpipe_disposition_handed_to_the_program(tmp_path, ignored):
    program = shell_stand_in(
        tmp_path, 'echo "SET VARIABLE SIGIGN $(grep SigIgn /proc/$$/status | cut -f2)"\n'
                  "read -r r\n")
    run = run_agi(program, [], sigpipe_ignored=ignored, timeout=30)
    mask = int(run.variables["SIGIGN"], 16)
    assert bool(mask & (1 << (signal.SIGPIPE - 1))) == ignored


def test_closed_output_ends_a_writer_by_sigpipe(tmp_path):
    program = shell_stand_in(tmp_path, "echo 'SET VARIABLE A 1'\nread -r r\n")
    run = run_agi(program, [], stdout_reader_gone_after=0, timeout=30)
    assert run.returncode == -signal.SIGPIPE
