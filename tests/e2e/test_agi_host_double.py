"""The host double must parse and answer exactly as the PBX does, or every
other test here would judge the program against the wrong host."""

import re
import signal
import socket
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

from agi_host import (REPLY_OK, REPLY_SET_VARIABLE_USAGE, REPLY_UNKNOWN, ChannelState, Message,
                      answer, fastagi_block, run_agi, run_fastagi, sip_message, split_words,
                      substitute)
from sample_api import closed_port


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


@pytest.fixture
def fastagi_stand_in():
    """A FastAGI server of a few lines: it reads the block up to its first
    empty line, writes each command after the reply to the one before,
    then closes its sending side and keeps reading until the host closes.
    Returns (address, serve(commands) -> (block, bytes read after it))."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(10)

    def serve(commands):
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(10)
            data = b""
            while b"\n\n" not in data:
                data += conn.recv(65536)
            block, _, after = data.partition(b"\n\n")
            for count, command in enumerate(commands, 1):
                conn.sendall(command)
                while len(re.findall(rb"(?m)^\d{3} ", after)) < count:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    after += chunk
            conn.shutdown(socket.SHUT_WR)
            while chunk := conn.recv(65536):
                after += chunk
        return block + b"\n\n", after

    with listener, ThreadPoolExecutor(1) as pool:
        yield listener.getsockname(), lambda commands: pool.submit(serve, commands)


def test_fastagi_block_as_the_host_writes_it(fastagi_stand_in):
    address, serve = fastagi_stand_in
    served = serve([b"SET VARIABLE A 1\n"])
    run = run_fastagi(address, ["two words", "line\n\nbreak"], timeout=10)
    block, after = served.result(10)
    url = "agi://127.0.0.1:%d/hollowmere" % address[1]
    assert block.startswith(b"agi_network: yes\nagi_network_script: hollowmere\n"
                            b"agi_request: " + url.encode() + b"\n")
    # The argument's line feeds go out raw, so its empty line ends the block
    # for this simple reader.
    assert block.endswith(b"agi_arg_1: two words\nagi_arg_2: line\n\n")
    written = b"".join(fastagi_block(url, "hollowmere", run.args))
    # Then the reply, and the HANGUP the host writes once the server has closed.
    assert block + after == written + b"200 result=1\nHANGUP\n"
    assert (run.variables, run.agi_status) == ({"A": "1"}, "SUCCESS")


@pytest.mark.parametrize("point, after", [
    ("after-block", b"HANGUP\n200 result=1\n200 result=1\nHANGUP\n"),
    ("before-reply-2", b"200 result=1\nHANGUP\n200 result=1\nHANGUP\n"),
    ("after-reply-2", b"200 result=1\n200 result=1\nHANGUP\nHANGUP\n"),
])
def test_fastagi_hangup_goes_where_asked(fastagi_stand_in, point, after):
    address, serve = fastagi_stand_in
    served = serve([b"SET VARIABLE A 1\n", b"SET VARIABLE B 2\n"])
    run = run_fastagi(address, ["x"], hangup=point, timeout=10)
    assert served.result(10)[1] == after
    assert run.variables == {"A": "1", "B": "2"}


def test_fastagi_failure_line_fails_the_step(fastagi_stand_in):
    address, serve = fastagi_stand_in
    served = serve([b"failure\n"])
    run = run_fastagi(address, ["x"], timeout=10)
    # The host stops at once: no reply, and no HANGUP either.
    assert served.result(10)[1] == b""
    assert (run.commands, run.agi_status) == ([], "FAILURE")


def test_fastagi_server_not_reachable_fails_the_step():
    run = run_fastagi(("127.0.0.1", closed_port()), ["x"], timeout=10)
    assert (run.commands, run.agi_status) == ([], "FAILURE")


AGENDA = "1) Agenda: budget, (rota) [x] \"q\" \\ $ { } ${FOO} $[1+1]"


@pytest.mark.parametrize("expression, message, value", [
    # Each top-level ${...} once, the value raw and not read again.
    (b"${MESSAGE(from)}S1${MESSAGE(to)}S1${MESSAGE(body)}S1${MESSAGE_DATA(Call-ID)}S1",
     Message(sender="a", to="b", body=AGENDA + "\n\n200 result=1 (forged)\n)\n", data={"Call-ID": "c"}),
     b"aS1bS1" + AGENDA.encode() + b"\n\n200 result=1 (forged)\n)\nS1cS1"),
    (b"${MESSAGE_DATA(Call-ID)}|${MESSAGE(body)}", Message(body="x", data={}), b"|x"),
    # MESSAGE() hands over 4,095 bytes at most, cutting bytes, not characters.
    (b"${MESSAGE(body)}", Message(body="\u00e9" * 2500), ("\u00e9" * 2500).encode()[:4095]),
    # Nested, the inner value is read again as syntax.
    (b"${LEN(${MESSAGE(body)})}", Message(body=(AGENDA * 2)[:60]), b"1"),
    (b"${UNIQUEID}-${MESSAGE(to)}", Message(to="t"), b"1700000000.1-t"),
    # A channel that carries no message.
    (b"${MESSAGE(from)}S${MESSAGE(body)}S", None, b"SS"),
])
def test_get_full_variable_substitutes_as_the_host_does(expression, message, value):
    channel = ChannelState(variables={b"UNIQUEID": b"1700000000.1"}, message=message)
    assert substitute(expression, channel) == value
    assert answer([b"GET", b"FULL", b"VARIABLE", expression], channel) == (
        b"200 result=1 (" + value + b")\n", None)


def test_a_command_written_ahead_of_a_reply_is_left_unread(fastagi_stand_in):
    address, serve = fastagi_stand_in
    served = serve([b"SET VARIABLE A 1\nSET VARIABLE B 2\n"])
    run = run_fastagi(address, ["x"], timeout=10)
    assert served.result(10)[1] == b"200 result=1\nHANGUP\n"
    assert run.stalled
    assert run.variables == {"A": "1"}


@pytest.mark.parametrize("sent, body, length", [
    ("b" * 1023, "b" * 1023, "1023"),
    # Over 1,023 bytes PJSIP hands over no body, whatever it holds.
    ("b" * 1024, "", "1024"),
    ("b" * 4000 + "\r\n", "", "4002"),
    # Trailing CR and LF are stripped; leading, inner and other bytes kept.
    ("\r\nHi\n\nthere\r\nBye\r\n\r\n", "\r\nHi\n\nthere\r\nBye", "20"),
    ("\r\n", "", "2"),
    ("Grüße", "Grüße", "7"),
])
def test_pjsip_hands_over_bodies_of_1023_bytes_at_most(sent, body, length):
    message = sip_message(body=sent)
    assert (message.body, message.data["Content-Length"]) == (body, length)


@pytest.mark.parametrize("header, sender", [
    ('"Alice Example" <sip:alice@pbx:5060;transport=udp>;tag=1',
     '"Alice Example" <sip:alice@pbx>'),
    ('Alice Example <sip:alice@pbx>;tag=1', '"Alice Example" <sip:alice@pbx>'),
    ('"Al \\"The Boss\\"" <sip:al@pbx>', '"Al \\"The Boss\\"" <sip:al@pbx>'),
    ('"Zoë Ørsted" <sip:100@pbx>;tag=1', '"Zo     rsted" <sip:100@pbx>'),
    ("<sip:alice@[2001:db8::1]:5061>;tag=1", "<sip:alice@[2001:db8::1]>"),
    ("sip:alice@pbx:5060;tag=1", "<sip:alice@pbx>"),
])
def test_pjsip_rewrites_the_sender_and_keeps_the_header(header, sender):
    message = sip_message(sender=header)
    assert (message.sender, message.data["From"]) == (sender, header)


@pytest.mark.parametrize("header, to", [
    ("<sip:1001@pbx>", "pjsip:1001@pbx"),
    ('"Bob" <sip:+4930123@pbx>;tag=2', "pjsip:+4930123@pbx"),
    ("sip:alice@pbx", "pjsip:alice@pbx"),
])
def test_pjsip_gives_the_recipient_as_a_pjsip_uri(header, to):
    assert sip_message(to=header).to == to
