#!/usr/bin/python3
"""A stand-in for the PBX's AGI application.

It starts a program the way the PBX does (ten arguments, argv[0] the full
path), or connects to a FastAGI server the way it does for
AGI(agi://host:port/script,...), writes the AGI environment block, and then
reads and answers command lines with the PBX's own parsing rules, so what it
records is what a real channel would end up holding.  Usable as a module
(tests, demo) and as a command-line tool:

    tools/agi_host.py build/hollowmere_agi TOKEN http://127.0.0.1:8080 100 \
        sip:1001@pbx.example.test 'Hello' 7 sms pjsip PJSIP/100-00000001 main
    tools/agi_host.py --fastagi 127.0.0.1:4573 TOKEN http://127.0.0.1:8080 100 ...
    tools/agi_host.py --fastagi 127.0.0.1:4573 --script crm --body 'Hello'

Over FastAGI the channel carries a message, which GET FULL VARIABLE reads
with MESSAGE() and MESSAGE_DATA() as the PBX's message channel does.
"""

import argparse
import os
import select
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

from sanitizers import with_sanitizer_options

# The PBX reads each command into an 8,192-byte buffer, so one read takes at
# most 8,191 bytes; whatever is left of a longer line runs as a command of
# its own.
READ_LIMIT = 8191
MAX_WORDS = 127

REPLY_OK = b"200 result=1\n"
REPLY_UNKNOWN = b"510 Invalid or unknown command\n"
REPLY_SET_VARIABLE_USAGE = (
    b"520-Invalid command syntax.  Proper usage follows:\n"
    b"Sets a variable to the current channel.\n"
    b"520 End of proper usage.\n"
)
REPLY_GET_FULL_VARIABLE_USAGE = (
    b"520-Invalid command syntax.  Proper usage follows:\n"
    b"Evaluates a channel expression\n"
    b"520 End of proper usage.\n"
)
# Over FastAGI the host says so when the channel hangs up, at any moment,
# and once more after the server has closed.
HANGUP = b"HANGUP\n"
FASTAGI_PORT = 4573
# The host gives up connecting to one address after this long.
CONNECT_TIMEOUT = 2.0

ENVIRONMENT_NAMES = (
    ("agi_request", None),  # the program's path
    ("agi_channel", "PJSIP/100-00000001"),
    ("agi_language", "en"),
    ("agi_type", "PJSIP"),
    ("agi_uniqueid", "1700000000.1"),
    ("agi_version", "20.0.0"),
    ("agi_callerid", "100"),
    ("agi_calleridname", "Front Desk"),
    ("agi_callingpres", "0"),
    ("agi_callingani2", "0"),
    ("agi_callington", "0"),
    ("agi_callingtns", "0"),
    ("agi_dnid", "unknown"),
    ("agi_rdnis", "unknown"),
    ("agi_context", "sms"),
    ("agi_extension", "1001"),
    ("agi_priority", "1"),
    ("agi_enhanced", "0.0"),
    ("agi_accountcode", ""),
    ("agi_threadid", "140000000000000"),
)


class AgiTimeout(Exception):
    """The program did not finish (or the FastAGI server did not close) within
    the time given; the program has been killed, the connection closed."""

    def __init__(self, message, run):
        super().__init__(message)
        self.run = run


def _b(value):
    return value if isinstance(value, bytes) else str(value).encode("utf-8", "surrogateescape")


def _s(value):
    return value.decode("utf-8", "surrogateescape")


def _block_lines(request, args, values=None):
    """The block's named lines and argument lines, each with its line feed.
    Nothing is escaped: a line feed inside an argument goes out as it is."""
    named = dict(ENVIRONMENT_NAMES, agi_request=request)
    named.update(values or {})
    lines = [_b(name) + b": " + _b(value) + b"\n" for name, value in named.items()]
    lines += [b"agi_arg_%d: " % i + _b(arg) + b"\n" for i, arg in enumerate(args, 1)]
    return lines


def environment_block(program, args):
    """The block the PBX writes first: fixed names, the arguments, an empty line."""
    return b"".join(_block_lines(os.path.basename(program), args)) + b"\n"


def fastagi_block(url, script, args, values=None):
    """The lines the PBX writes on a FastAGI connection, each in a write of
    its own: the network header, the block with `url` as agi_request, the
    arguments, the empty line. `values` replaces named lines' values."""
    lines = [b"agi_network: yes\n"]
    if script:
        lines.append(b"agi_network_script: " + _b(script) + b"\n")
    return lines + _block_lines(url, args, values) + [b"\n"]


def split_words(command):
    """Splits one command (its line feed removed) into words as the PBX does.

    Spaces and tabs separate words; a double quote toggles a quoted stretch
    and is dropped; a backslash makes the next byte literal and is dropped.
    Words past the 127th are dropped.
    """
    words = []
    word = None
    quoted = escaped = False
    for byte in command:
        c = bytes((byte,))
        if c == b'"' and not escaped:
            quoted = not quoted
            # An opening quote after white space starts a word, so "" is an
            # empty word rather than nothing.
            if quoted and word is None and len(words) < MAX_WORDS:
                word = bytearray()
            continue
        if c in (b" ", b"\t") and not quoted and not escaped:
            if word is not None:
                words.append(bytes(word))
                word = None
            continue
        if c == b"\\" and not escaped:
            escaped = True
            continue
        escaped = False
        if word is None:
            if len(words) >= MAX_WORDS:
                continue
            word = bytearray()
        word += c
    if word is not None:
        words.append(bytes(word))
    return words


# A ${...} expansion yields at most this many bytes; MESSAGE() cuts its
# value there too, bytes rather than characters.
EXPANSION_LIMIT = 4095


@dataclass
class Message:
    """What a message routed to the dialplan carries: MESSAGE(from|to|body)
    and MESSAGE_DATA(name) read it. sip_message() makes one as PJSIP does
    of what a SIP client sent."""
    sender: str = "\"Front Desk\" <sip:100@pbx.example.test>"
    to: str = "pjsip:1001@pbx.example.test"
    body: str = "Hello"
    data: dict = field(default_factory=lambda: {"Call-ID": "a84b4c76e66710@pbx.example.test"})


# PJSIP prints a body into a buffer of 1,024 bytes and hands the dialplan
# none at all when it does not fit.
PJSIP_BODY_LIMIT = 1023


def _quoted_end(text, start):
    """Index of the quote that closes the quoted string opened at `start`, or -1."""
    i = start + 1
    while i < len(text):
        if text[i:i + 1] == b"\\":
            i += 2
            continue
        if text[i:i + 1] == b'"':
            return i
        i += 1
    return -1


def _name_addr(header):
    """(display name as it stands, quoted or not, without its quotes; URI)
    of a From or To header."""
    header = header.lstrip(b" \t")
    if header.startswith(b'"'):
        end = _quoted_end(header, 0)
        display, rest = header[1:end], header[end + 1:]
    elif b"<" in header:
        display, rest = header[:header.index(b"<")].strip(b" \t"), header[header.index(b"<"):]
    else:
        return b"", header.split(b";")[0].strip(b" \t")
    rest = rest.lstrip(b" \t")
    return display, rest[1:rest.index(b">")]


def _without_port_and_parameters(uri):
    base = uri.split(b";")[0].split(b"?")[0]
    scheme, _, address = base.partition(b":")
    user, at, host = address.rpartition(b"@")
    if host.startswith(b"["):
        host = host[:host.index(b"]") + 1]
    else:
        host = host.split(b":")[0]
    return scheme + b":" + user + at + host


def pjsip_from(header):
    """MESSAGE(from) for a From header: the display name in quotes, its
    backslash escapes kept and every byte of a non-ASCII character a space;
    the URI without port, parameters or tag."""
    display, uri = _name_addr(_b(header))
    uri = b"<" + _without_port_and_parameters(uri) + b">"
    if not display:
        return _s(uri)
    display = bytes(b if b < 0x80 else 0x20 for b in display)
    return _s(b'"' + display + b'" ' + uri)


def pjsip_to(header):
    """MESSAGE(to) for a To header: its URI without brackets, sip: made pjsip:."""
    _, uri = _name_addr(_b(header))
    return _s(b"pjsip:" + uri[4:] if uri.startswith(b"sip:") else uri)


def sip_message(sender='"Front Desk" <sip:100@pbx.example.test:5060>;tag=8f3a1c',
                to="<sip:1001@pbx.example.test>", body="Hello",
                call_id="a84b4c76e66710@pbx.example.test", transport="udp"):
    """The Message that PJSIP makes of a SIP MESSAGE with these From and To
    headers and this body. A body over PJSIP_BODY_LIMIT bytes is dropped
    (MESSAGE(body) empty) and its trailing CR and LF are stripped, while
    MESSAGE_DATA(Content-Length) keeps the length sent, and
    MESSAGE_DATA(From) the header as sent."""
    sent = _b(body)
    kept = b"" if len(sent) > PJSIP_BODY_LIMIT else sent.rstrip(b"\r\n")
    data = {"Call-ID": call_id, "From": sender, "To": to, "Content-Type": "text/plain",
            "Content-Length": str(len(sent)), "PJSIP_TRANSPORT": transport}
    return Message(sender=pjsip_from(sender), to=pjsip_to(to), body=_s(kept), data=data)


def _close_of(text, start):
    """Index of the "}" that closes the "${" at `start`, or -1."""
    depth, i = 0, start
    while i < len(text):
        if text.startswith(b"${", i):
            depth += 1
            i += 2
            continue
        if text[i:i + 1] == b"}":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def _read_expansion(text, channel):
    """The value of what stands between "${" and "}", already substituted:
    read as syntax, as the host does, so a value put into a function's
    argument text is parsed again (its ")" and ":" included)."""
    depth = 0
    for i, byte in enumerate(text):
        c = bytes((byte,))
        depth += {b"(": 1, b")": -1}.get(c, 0)
        if c == b":" and depth == 0:
            head, offset = text[:i], text[i + 1:].split(b":")[0]
            digits = offset.strip().lstrip(b"-")
            start = int(offset) if digits.isdigit() else 0
            return _read_expansion(head, channel)[start:]
    # A function's argument runs from its first "(" to the last ")", and
    # what follows that is dropped.
    opening, closing = text.find(b"("), text.rfind(b")")
    if opening < 0 or closing < opening:
        return channel.variables.get(text, b"")
    name, argument = text[:opening].upper(), text[opening + 1:closing]
    message = channel.message
    if name == b"LEN":
        return str(len(argument)).encode()
    if message is None:
        return b""  # no message associated with the channel
    if name == b"MESSAGE":
        value = {b"from": message.sender, b"to": message.to, b"body": message.body}.get(argument)
        return _b(value or "")[:EXPANSION_LIMIT]
    if name == b"MESSAGE_DATA":
        return _b(message.data.get(_s(argument), ""))[:EXPANSION_LIMIT]
    return b""


def substitute(expression, channel):
    """GET FULL VARIABLE's substitution: each top-level ${...} once, its
    value raw and not read again; anything else as it stands."""
    out, i = bytearray(), 0
    while i < len(expression):
        if expression.startswith(b"${", i):
            end = _close_of(expression, i)
            if end >= 0:
                inner = substitute(expression[i + 2:end], channel)
                out += _read_expansion(inner, channel)[:EXPANSION_LIMIT]
                i = end + 1
                continue
        out += expression[i:i + 1]
        i += 1
    return bytes(out)


@dataclass
class ChannelState:
    """What a command may read of the channel."""
    variables: dict = field(default_factory=dict)  # bytes -> bytes, UNIQUEID and the like
    message: Message = None


def answer(words, channel=None):
    """Returns (reply, (name, value) or None) for one parsed command."""
    if len(words) >= 2 and words[0].upper() == b"SET" and words[1].upper() == b"VARIABLE":
        if len(words) != 4:
            return REPLY_SET_VARIABLE_USAGE, None
        return REPLY_OK, (words[2], words[3])
    if (len(words) >= 3 and [w.upper() for w in words[:3]] == [b"GET", b"FULL", b"VARIABLE"]
            and channel is not None):
        if len(words) not in (4, 5):
            return REPLY_GET_FULL_VARIABLE_USAGE, None
        return b"200 result=1 (" + substitute(words[3], channel) + b")\n", None
    return REPLY_UNKNOWN, None


@dataclass
class Command:
    raw: bytes  # exactly the bytes of one read, line feed included if it had one
    words: list
    reply: bytes  # the host's answer
    delivered: bool  # False when the program's stdin (the connection) was already closed
    pending: bytes  # bytes already waiting behind this command when it was answered


@dataclass
class AgiRun:
    args: list
    environment: bytes
    commands: list = field(default_factory=list)
    raw_variables: dict = field(default_factory=dict)  # bytes -> bytes
    sets: list = field(default_factory=list)  # (name, value) bytes, in order
    exchange: list = field(default_factory=list)  # ("program"|"host"|"undelivered", bytes)
    returncode: int = None  # None over FastAGI: there is no process
    stderr: bytes = b""  # the program's; over FastAGI the caller may fill it from the server's log
    # What the dialplan's AGISTATUS would say: FAILURE for a `failure` line,
    # a process that exited non-zero, or a server that could not be reached.
    agi_status: str = None
    # A command was written before the one before it had its reply.
    stalled: bool = False

    @property
    def command_lines(self):
        return [c.raw for c in self.commands]

    @property
    def variables(self):
        return {_s(k): _s(v) for k, v in self.raw_variables.items()}

    @property
    def signal(self):
        return -self.returncode if self.returncode is not None and self.returncode < 0 else None


class _CommandReader:
    """Reads the program's output in the PBX's read units."""

    def __init__(self, fd):
        self.fd = fd
        self.buf = bytearray()
        self.eof = False

    def _fill(self, timeout):
        # poll, not select: a test may hold more than 1,024 descriptors.
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        if not poller.poll(max(timeout, 0) * 1000):
            return False
        try:
            data = os.read(self.fd, 65536)
        except ConnectionResetError:  # a server that closed with input unread
            data = b""
        if data:
            self.buf += data
        else:
            self.eof = True
        return True

    def read(self, deadline):
        while True:
            end = self.buf.find(b"\n", 0, READ_LIMIT)
            if end >= 0:
                size = end + 1
            elif len(self.buf) >= READ_LIMIT:
                size = READ_LIMIT
            elif self.eof:
                size = len(self.buf)
                if not size:
                    return None
            else:
                if not self._fill(deadline - time.monotonic()):
                    raise TimeoutError
                continue
            chunk = bytes(self.buf[:size])
            del self.buf[:size]
            return chunk

    def pending(self):
        while not self.eof and self._fill(0):
            pass
        return bytes(self.buf)


def _write_all(stream, data):
    view = memoryview(data)
    while view:
        view = view[stream.write(view):]


def _take_command(run, raw, replies, channel=None):
    """What the host makes of one read from the script: None when the read
    ends the AGI step, else (words, reply) with any variable set recorded."""
    # The PBX takes its buffer as a C string: an empty one means the script
    # has ended, and a NUL ends the command early.
    if raw is None or raw[:1] == b"\0":
        return None
    run.exchange.append(("program", raw))
    # The host's sign that the script could not run, checked on every read.
    if raw[:7].lower() == b"failure":
        run.agi_status = "FAILURE"
        return None
    text = raw[:-1] if raw.endswith(b"\n") else raw
    words = split_words(text.split(b"\0", 1)[0])
    reply, setting = answer(words, channel)
    if setting:
        run.raw_variables[setting[0]] = setting[1]
        run.sets.append(setting)
    index = len(run.commands)
    if replies is not None and index < len(replies) and replies[index] is not None:
        reply = replies[index]
    return words, reply


def _record_reply(run, raw, words, reply, delivered, pending):
    run.exchange.append(("host" if delivered else "undelivered", reply))
    run.commands.append(Command(raw=raw, words=words, reply=reply, delivered=delivered,
                                pending=pending))


def run_agi(program, args, *, environment=None, env=None, variables=None, replies=None,
            close_stdin_after=None, stdout_reader_gone_after=None, reply_delay=0.0,
            sigpipe_ignored=False, timeout=30.0):
    """Runs `program` with `args` as the PBX would and returns an AgiRun.

    environment: raw bytes written in place of the usual block.
    env: the program's process environment (default: PATH and TZ=UTC only).
    variables: channel variables that exist before the run (str or bytes).
    replies: reply bytes to send instead of the real ones, by command index
        (None entries and commands past the list get the real reply); the
        variables are recorded as the real host would set them either way.
    close_stdin_after: close the program's stdin after answering this many
        commands (0: right after the environment block).
    stdout_reader_gone_after: close the host's end of the program's stdout
        once this many commands have been read, before answering the last
        (0: before the environment block is written).
    reply_delay: seconds to wait before each reply, so that a program that
        writes ahead of its replies shows up in Command.pending.
    sigpipe_ignored: start the program with SIGPIPE ignored, as some service
        managers do (the PBX itself leaves it at its default).
    """
    program = os.path.abspath(program)
    args = [_b(a) for a in args]
    block = environment_block(program, args) if environment is None else environment
    run = AgiRun(args=args, environment=block)
    for name, value in (variables or {}).items():
        run.raw_variables[_b(name)] = _b(value)
    env = with_sanitizer_options({"PATH": "/usr/bin:/bin", "TZ": "UTC"} if env is None else env)
    deadline = time.monotonic() + timeout

    if sigpipe_ignored and signal.getsignal(signal.SIGPIPE) != signal.SIG_IGN:
        raise RuntimeError("SIGPIPE is not ignored here, so the child cannot inherit that")
    # Python itself runs with SIGPIPE ignored; not restoring the defaults in
    # the child hands that on without running Python code between fork and
    # exec, which is unsafe while the test servers' threads are running.
    proc = subprocess.Popen([program.encode(), *args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            restore_signals=not sigpipe_ignored, bufsize=0)
    stderr_chunks = []
    stderr_thread = threading.Thread(target=lambda: stderr_chunks.append(proc.stderr.read()),
                                     daemon=True)
    stderr_thread.start()

    stdin_open = True

    def close_stdin():
        nonlocal stdin_open
        if stdin_open:
            stdin_open = False
            try:
                proc.stdin.close()
            except OSError:
                pass

    def write_environment():
        try:
            _write_all(proc.stdin, block)
        except (OSError, ValueError):
            pass  # the program stopped reading (it may have refused the block)

    if stdout_reader_gone_after == 0:
        proc.stdout.close()
    # A separate writer keeps a program that never drains its stdin from
    # blocking the host before the host has read anything.
    writer = threading.Thread(target=write_environment, daemon=True)
    writer.start()
    run.exchange.append(("host", block))

    try:
        if stdout_reader_gone_after != 0:
            reader = _CommandReader(proc.stdout.fileno())
            count = 0
            while True:
                if close_stdin_after is not None and count >= close_stdin_after:
                    writer.join(max(deadline - time.monotonic(), 0))
                    close_stdin()
                raw = reader.read(deadline)
                taken = _take_command(run, raw, replies)
                if taken is None:
                    break
                words, reply = taken
                count += 1
                if reply_delay:
                    time.sleep(reply_delay)
                pending = reader.pending()
                gone = stdout_reader_gone_after is not None and count >= stdout_reader_gone_after
                if gone:
                    proc.stdout.close()
                writer.join(max(deadline - time.monotonic(), 0))
                delivered = False
                if stdin_open:
                    try:
                        _write_all(proc.stdin, reply)
                        delivered = True
                    except OSError:
                        close_stdin()
                _record_reply(run, raw, words, reply, delivered, pending)
                if gone:
                    break
        # After a failure line the host reads no more, and nothing more
        # will be answered: a program still waiting sees the end of input.
        if stdout_reader_gone_after is not None or run.agi_status == "FAILURE":
            writer.join(max(deadline - time.monotonic(), 0))
            close_stdin()
        run.returncode = proc.wait(max(deadline - time.monotonic(), 0.01))
        if run.agi_status is None:
            run.agi_status = "SUCCESS" if run.returncode == 0 else "FAILURE"
    except (TimeoutError, subprocess.TimeoutExpired):
        proc.kill()
        proc.wait()
        stderr_thread.join(5)
        run.returncode = proc.returncode
        run.stderr = b"".join(stderr_chunks)
        raise AgiTimeout("program did not finish within %s seconds" % timeout, run)
    finally:
        close_stdin()
        if not proc.stdout.closed:
            proc.stdout.close()
    stderr_thread.join(max(deadline - time.monotonic(), 1))
    run.stderr = b"".join(stderr_chunks)
    proc.stderr.close()
    return run


def _send(sock, data, pieces=None, piece_pause=0.0):
    """Writes `data` in one write, or in the writes that pieces(data) gives,
    `piece_pause` seconds apart; False once the connection is gone."""
    try:
        for i, piece in enumerate(pieces(data) if pieces else [data]):
            if i and piece_pause:
                time.sleep(piece_pause)
            sock.sendall(piece)
    except OSError:
        return False
    return True


def _hangup_points(hangup):
    """(after the block, before reply N, after reply N) for a hang-up point:
    "after-block", "before-reply-N" or "after-reply-N"."""
    if hangup is None:
        return False, None, None
    if hangup == "after-block":
        return True, None, None
    for prefix in ("before-reply-", "after-reply-"):
        if hangup.startswith(prefix) and hangup[len(prefix):].isdigit():
            n = int(hangup[len(prefix):])
            return (False, n, None) if prefix == "before-reply-" else (False, None, n)
    raise ValueError("hang-up point %r: after-block, before-reply-N or after-reply-N" % hangup)


def fastagi_url(address, script):
    host, port = address
    return "agi://%s:%d/%s" % ("[%s]" % host if ":" in host else host, port, script or "")


def run_fastagi(address, args, *, script="hollowmere", values=None, environment=None,
                variables=None, replies=None, reply_delay=0.0, hangup=None, pieces=None,
                piece_pause=0.0, source=None, timeout=30.0, message=None):
    """Runs AGI(agi://HOST:PORT/script,args...) against a FastAGI server at
    `address` (host, port) as the PBX would, and returns an AgiRun once the
    server has closed the connection. A server that can't be reached gives
    agi_status FAILURE and no commands.

    values: environment lines to change, by name (e.g. agi_uniqueid).
    environment: raw bytes written, in one write, in place of the whole block.
    variables, replies, reply_delay: as for run_agi; a reply of b"" is no
        reply at all.
    hangup: when the channel hangs up, "after-block", "before-reply-N"
        (between command N and its reply) or "after-reply-N"; the host then
        writes HANGUP and goes on answering, as the PBX does.
    pieces, piece_pause: a network that carries each of the host's writes
        in the pieces that pieces(bytes) gives, `piece_pause` seconds apart.
    source: the local address to connect from.
    message: the Message the channel carries, for GET FULL VARIABLE; None
        for a channel without one.

    A command line written while another one waits for its reply is left
    unread, as the PBX leaves it: the session then hangs until the server
    closes (run.stalled).
    """
    after_block, before_reply, after_reply = _hangup_points(hangup)
    args = [_b(a) for a in args]
    lines = (fastagi_block(fastagi_url(address, script), script, args, values)
             if environment is None else [environment])
    uniqueid = (values or {}).get("agi_uniqueid", dict(ENVIRONMENT_NAMES)["agi_uniqueid"])
    channel = ChannelState(variables={b"UNIQUEID": _b(uniqueid)}, message=message)
    run = AgiRun(args=args, environment=b"".join(lines))
    for name, value in (variables or {}).items():
        run.raw_variables[_b(name)] = _b(value)
    deadline = time.monotonic() + timeout
    try:
        sock = socket.create_connection(address, timeout=CONNECT_TIMEOUT,
                                        source_address=(source, 0) if source else None)
    except OSError:
        run.agi_status = "FAILURE"
        return run

    def say(data):
        sent = _send(sock, data)
        if sent:
            run.exchange.append(("host", data))
        return sent

    with sock:
        # Each line goes out as the segment its write made.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(max(deadline - time.monotonic(), 0.01))
        run.exchange.append(("host", run.environment))
        for line in lines:
            if not _send(sock, line, pieces, piece_pause):
                break  # the server closed: what it wrote first is still read
        if after_block:
            say(HANGUP)
        reader = _CommandReader(sock.fileno())
        try:
            while True:
                raw = reader.read(deadline)
                taken = _take_command(run, raw, replies, channel)
                if taken is None:
                    break
                words, reply = taken
                number = len(run.commands) + 1
                if number == before_reply:
                    say(HANGUP)
                if reply_delay:
                    time.sleep(reply_delay)
                pending = reader.pending()
                _record_reply(run, raw, words, reply, _send(sock, reply), pending)
                if number == after_reply:
                    say(HANGUP)
                if pending and raw.endswith(b"\n"):
                    run.stalled = True
                    while reader.read(deadline) is not None:
                        pass
                    break
        except TimeoutError:
            raise AgiTimeout("server did not close within %s seconds" % timeout, run) from None
        if run.agi_status is None:
            run.agi_status = "SUCCESS"
            say(HANGUP)
    return run


def printable(data):
    """One raw line shown plainly: control bytes and invalid UTF-8 escaped."""
    text = data.decode("utf-8", "backslashreplace")
    out = []
    for ch in text:
        if ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def format_exchange(run, show_environment=False):
    lines = []
    for who, data in run.exchange:
        if who == "host" and data is run.environment:
            if show_environment:
                for line in data.split(b"\n")[:-1]:
                    lines.append("host>    " + printable(line))
            else:
                lines.append("host>    (environment block, %d bytes)" % len(data))
            continue
        parts = data.split(b"\n")
        if parts[-1] == b"":
            parts.pop()
        tag = "program> " if who == "program" else "host>    "
        note = "   (not delivered: the program's input is closed)" if who == "undelivered" else ""
        for part in parts:
            lines.append(tag + printable(part) + note)
    return "\n".join(lines)


def format_result(run):
    lines = []
    if run.returncode is not None and run.returncode < 0:
        lines.append("program ended by signal %d" % -run.returncode)
    elif run.returncode is not None:
        lines.append("program exit status: %s" % run.returncode)
    if run.returncode is not None or run.stderr:
        lines.append("program standard error:")
    if run.stderr:
        text = run.stderr[:-1] if run.stderr.endswith(b"\n") else run.stderr
        for line in text.split(b"\n"):
            lines.append("  " + printable(line))
    lines.append("AGISTATUS: %s" % run.agi_status)
    lines.append("channel variables:")
    if not run.raw_variables:
        lines.append("  (none)")
    for name, value in run.raw_variables.items():
        lines.append("  %s = %s" % (printable(name), printable(value)))
    return "\n".join(lines)


def _address(text):
    """HOST, HOST:PORT or [IPv6]:PORT, the port 4573 unless given."""
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    elif text.count(":") == 1:
        host, port = text.split(":")
    else:
        host, port = text, ""
    return host, int(port) if port else FASTAGI_PORT


def _hangup_point(text):
    _hangup_points(text)
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(
        usage="%(prog)s [options] PROGRAM [ARG...]\n"
              "       %(prog)s [options] --fastagi HOST[:PORT] [ARG...]",
        description="Run an AGI program as the PBX would, or be the PBX's side of a FastAGI "
                    "session, without a PBX, and show the AGI exchange and the channel "
                    "variables it sets.")
    parser.add_argument("--timeout", type=float, default=60.0,
                        help="seconds before the program is killed or the connection closed "
                             "(default 60)")
    parser.add_argument("--environment-file", metavar="FILE",
                        help="raw bytes to send as the environment block instead of the usual one")
    parser.add_argument("--show-environment", action="store_true",
                        help="print the environment block line by line")
    parser.add_argument("--fastagi", metavar="HOST[:PORT]", type=_address,
                        help="connect to this FastAGI server (port %d unless given) instead of "
                             "running a program" % FASTAGI_PORT)
    parser.add_argument("--script", default="hollowmere",
                        help="with --fastagi: the script part of the agi:// URL "
                             "(default hollowmere)")
    defaults = Message()
    parser.add_argument("--from", dest="sender", default=defaults.sender,
                        help="with --fastagi: the message's sender, MESSAGE(from)")
    parser.add_argument("--to", default=defaults.to,
                        help="with --fastagi: its recipient, MESSAGE(to)")
    parser.add_argument("--body", default=defaults.body,
                        help="with --fastagi: its body, MESSAGE(body)")
    parser.add_argument("--call-id", default=defaults.data["Call-ID"],
                        help="with --fastagi: its SIP Call-ID, MESSAGE_DATA(Call-ID); "
                             "'' for none")
    parser.add_argument("--hangup", metavar="POINT", type=_hangup_point,
                        help="with --fastagi: hang the channel up after-block, before-reply-N "
                             "or after-reply-N")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="the program and its arguments, or with --fastagi the arguments")
    opts = parser.parse_args(argv)
    if not opts.fastagi and not opts.command:
        parser.error("give a PROGRAM, or --fastagi HOST[:PORT]")

    environment = None
    if opts.environment_file:
        with open(opts.environment_file, "rb") as f:
            environment = f.read()
    try:
        if opts.fastagi:
            message = Message(sender=opts.sender, to=opts.to, body=opts.body,
                              data={"Call-ID": opts.call_id} if opts.call_id else {})
            run = run_fastagi(opts.fastagi, opts.command, script=opts.script,
                              environment=environment, hangup=opts.hangup,
                              timeout=opts.timeout, message=message)
        else:
            env = {k: v for k, v in os.environ.items()}
            run = run_agi(opts.command[0], opts.command[1:], environment=environment, env=env,
                          timeout=opts.timeout)
    except AgiTimeout as e:
        run = e.run
        print("timed out: " + str(e), file=sys.stderr)
    print(format_exchange(run, opts.show_environment))
    print(format_result(run))
    if run.agi_status is None:
        return 124
    if run.returncode is None:
        return 0 if run.agi_status == "SUCCESS" else 1
    return run.returncode if run.returncode >= 0 else 128 - run.returncode


if __name__ == "__main__":
    sys.exit(main())
