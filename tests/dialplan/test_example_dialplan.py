"""The example dialplan run through the model: the faults of its earlier
versions (fixtures/old_extensions.conf: three; fixtures/probe_extensions.conf:
byte probes inside characters), and their absence from
examples/extensions.conf: its first context, which leaves the message to the
FastAGI server's profile, and both ten-argument forms, the AGI program and
FastAGI."""

import datetime
import re

import pytest

from dialplan_support import (CALL_ID, EXAMPLE, FORMS, FROM, HANDED_OVER, PROFILE_URL, TO, TOKEN,
                              TOKEN_FILE, TOO_LONG, URL, UTF8_WARNING,
                              delivered_whole_or_refused, escaped, expected_args, message,
                              multibyte, profile_server, send)
from dialplan_model import Channel, Dialplan, Message, raw

UNIQUEID = "1733900000.7"  # the model channel's
NOW = datetime.datetime(2025, 3, 9, 14, 5, 7, 250000, tzinfo=datetime.timezone.utc)
FALLBACK_ID = UNIQUEID + "-20250309140507250000"


def utf8_warnings(run):
    return [line.text for line in run.lines("WARNING") if UTF8_WARNING in line.text]


def assert_quiet(run, delivered):
    """A message that goes through logs no WARNING or ERROR. A refused one
    logs its refusal and, besides it, at most Asterisk's warnings about a
    value that its own 4,095-byte cut split inside a character."""
    others = [line for line in run.log
              if line.kind in ("WARNING", "ERROR") and TOO_LONG not in line.text]
    if delivered:
        assert not others, others
    else:
        assert all(line.kind == "WARNING" and UTF8_WARNING in line.text for line in others)


def agenda(size, start="1) Agenda: "):
    """An everyday body of `size` bytes: a ')' and later a ':', and nothing
    else that needs escaping."""
    return (start + "budget review then the rota for next week " * 100)[:size]


@pytest.fixture(params=FORMS, ids=["program", "fastagi"])
def form(request):
    return request.param


# ------------------------------------------------------- the old example

def test_old_example_delivers_a_long_agenda_cut_and_calls_it_handed_over(old_example):
    body = agenda(4100)
    r = send(old_example, message(body))
    (call,) = r.agi_calls
    assert call.args[4] == raw(body[:4094])
    assert not r.lines("WARNING") and not r.lines("ERROR")
    assert [line.text for line in r.log if line.shown(verbosity=2)] == [
        f"Message {UNIQUEID} to {TO} handed over: {HANDED_OVER}"]
    # its length guard measured the body as 2 bytes
    assert any(line.text.endswith('"LOCAL(len)=2") in new stack') for line in r.lines("VERBOSE"))


def test_old_example_measures_a_smiley_as_nothing(old_example):
    r = send(old_example, message("Great :) see you at 10:30"))
    warnings = r.lines("WARNING")
    assert len(warnings) == 2
    assert all(w.text.startswith("ast_yyerror(): syntax error") for w in warnings)
    assert any(line.text.endswith('"LOCAL(len)=") in new stack') for line in r.lines("VERBOSE"))


def test_old_example_puts_message_values_into_function_text(old_example):
    r = send(old_example, message("marker-in-the-body"))
    assert any("marker-in-the-body" in text for text in r.function_texts)


def test_old_example_repeats_its_message_id(old_example):
    channel = Channel(old_example)
    ids = [channel.receive(message(call_id=call_id)).agi_calls[0].args[5]
           for call_id in ("first@198.51.100.7", "second@198.51.100.7")]
    assert ids == [UNIQUEID, UNIQUEID]


def test_old_example_logs_the_token_at_verbosity_2_when_loaded(old_example):
    assert [line for line in old_example.load_log
            if TOKEN in line.text and line.shown(verbosity=2)]


def test_old_example_routes_only_recipients_that_start_with_a_digit(old_example):
    assert send(old_example, message(), exten="1001").agi_calls
    for recipient in ("+4930123", "alice"):
        r = send(old_example, message(to=f"pjsip:{recipient}@pbx.example.test"), exten=recipient)
        assert (r.routed, r.agi_calls) == (False, [])


# ---------------------------------------- the example before its probes were mended

def test_probe_example_warns_about_a_byte_probe_inside_a_character(probe_example):
    msg = message("50% & a+b=c; ☕ ümlaut")
    r = send(probe_example, msg)
    assert delivered_whole_or_refused(r, expected_args(msg))
    assert utf8_warnings(r) == [
        f"The contents of variable 'probe' {UTF8_WARNING}",
        f"The contents of variable 'LOCAL(probe)' {UTF8_WARNING}"]


@pytest.mark.parametrize("character", ["я", "中", "👋"])
def test_probe_example_warns_for_multibyte_bodies_near_4000_bytes(probe_example, character):
    for size in range(3990, 4000):
        msg = message(multibyte(size, character))
        r = send(probe_example, msg)
        assert delivered_whole_or_refused(r, expected_args(msg))
        assert utf8_warnings(r), size


# ---------------------------------------------- the new example: the first context

def test_the_first_context_leaves_the_message_to_the_server(example):
    r = send(example, message('Hi, "Front Desk" (room 12)'), "messages", agi=profile_server)
    (call,) = r.agi_calls
    assert (call.target, call.args, call.data) == (PROFILE_URL, [], PROFILE_URL)
    assert [line.text for line in r.log if line.shown(verbosity=2)] == [
        f"Message to {TO} handed over: {HANDED_OVER}"]
    assert r.function_texts == ["MESSAGE(to)"]
    assert r.expression_texts == ['"SUCCESS" = "SUCCESS"']
    # no variable set, so no value of the message stored: four steps in all
    apps = [re.match(r"Executing \[[^]]*\] (\w+)\(", line.text).group(1)
            for line in r.lines("VERBOSE") if line.level == 3]
    assert apps == ["AGI", "GotoIf", "Verbose", "Hangup"]


@pytest.mark.parametrize("reply,logged", [
    ({"AGISTATUS": "FAILURE"}, "(AGISTATUS=FAILURE): "),
    ({"AGISTATUS": "SUCCESS", "CHANNEL_RESULT": "FAILURE",
      "RESULT": "no profile 'crm' in /etc/hollowmere/hollowmere_fastagi.conf"},
     "(AGISTATUS=SUCCESS): no profile 'crm' in /etc/hollowmere/hollowmere_fastagi.conf"),
])
def test_the_first_context_logs_a_failure_as_a_warning(example, reply, logged):
    r = send(example, message(), "messages", agi=lambda call: reply)
    assert [(line.kind, line.text) for line in r.log if line.shown(verbosity=2)] == [
        ("WARNING", f"Message to {TO} not delivered {logged}")]


# What the FastAGI server with --outbox reports when the web application
# could not take the message now: kept on disk, to be delivered later.
QUEUED_RESULT = ('queued for redelivery as outbox entry 42: Post '
                 '"http://127.0.0.1:8080/plugins/tarnwick/menu/api.php": '
                 "Failed to connect to 127.0.0.1 port 8080 after 0 ms: Couldn't connect to server")
NOT_TAKEN = ("the API answered HTTP 502; it could not be kept for redelivery: "
             "the disk holding the outbox is full")


@pytest.mark.parametrize("context", ["messages", "messages-agi", "messages-fastagi-args"])
@pytest.mark.parametrize("status,result,kind,said", [
    ("SUCCESS", HANDED_OVER, "VERBOSE", "handed over: " + HANDED_OVER),
    ("QUEUED", QUEUED_RESULT, "VERBOSE", "queued for redelivery: " + QUEUED_RESULT),
    ("FAILURE", NOT_TAKEN, "WARNING", "not delivered (AGISTATUS=SUCCESS): " + NOT_TAKEN),
], ids=["SUCCESS", "QUEUED", "FAILURE"])
def test_each_outcome_takes_its_own_branch(example, context, status, result, kind, said):
    """A queued message is on its way, not lost: it is told at verbosity 2
    like a delivered one, never as a warning or an error."""
    def server(call):
        return {"AGISTATUS": "SUCCESS", "CHANNEL_RESULT": status, "RESULT": result}

    r = send(example, message(), context, agi=server)
    assert len(r.agi_calls) == 1
    msgid = "" if context == "messages" else CALL_ID + " "
    assert [(line.kind, line.text) for line in r.log if line.shown(verbosity=2)] == [
        (kind, f"Message {msgid}to {TO} {said}")]


def test_the_first_context_never_sees_the_token(example):
    with open(example.path, encoding="utf-8") as f:
        assert TOKEN not in f.read()
    r = send(example, message(), "messages", agi=profile_server)
    assert not [line for line in example.load_log + r.log if TOKEN in line.text]
    assert not [text for text in r.function_texts if text.startswith("FILE(")]


@pytest.mark.parametrize("context", ["messages", "messages-agi", "messages-fastagi-args"])
def test_every_recipient_routes_and_no_special_extension_does(example, context):
    for recipient in ("1001", "+4930123", "alice"):
        msg = message(to=f"pjsip:{recipient}@pbx.example.test")
        r = send(example, msg, context, exten=recipient, agi=profile_server)
        assert r.routed and len(r.agi_calls) == 1, recipient
    # Those Asterisk runs itself, such as h when a channel hangs up.
    for special in ("h", "i", "t", "s", "a", "o", "e", "T"):
        assert not send(example, message(), context, exten=special).routed, special


# ------------------------------------------ the new example: the ten-argument forms

def test_the_fastagi_form_differs_only_in_the_target(example):
    program, fastagi = (example.contexts["messages-agi"],
                        example.contexts["messages-fastagi-args"])
    assert program.keys() == fastagi.keys()
    for exten, steps in program.items():
        assert steps.keys() == fastagi[exten].keys()
        for priority, step in steps.items():
            other = fastagi[exten][priority]
            assert (step.app, step.label) == (other.app, other.label)
            assert step.data.replace("(hollowmere_agi)", "(agi://127.0.0.1/hollowmere)") == \
                other.data


def test_an_ordinary_message(example, form):
    context, target = form
    msg = message('Hi, "Front Desk" (room 12) [late] C:\\temp')
    r = send(example, msg, context)
    (call,) = r.agi_calls
    assert call.target == target
    assert call.args == expected_args(msg, context)
    assert [line.text for line in r.log if line.shown(verbosity=2)] == [
        f"Message {CALL_ID} to {TO} handed over: {HANDED_OVER}"]


def test_no_value_lands_in_function_or_expression_text(example, form):
    context, _ = form
    msg = message(body="1) Agenda MARKB: 10:30", sender='"x)" <sip:MARKF@h:5060>',
                  to="pjsip:MARKT):1@h", call_id="MARKC):x@h")
    r = send(example, msg, context, token_file="MARKK):x\n")
    assert r.agi_calls
    texts = r.function_texts + r.expression_texts
    assert texts
    for marker in ("MARKB", "MARKF", "MARKT", "MARKC", "MARKK"):
        assert not [text for text in texts if marker in text]


HOSTILE = {
    "comma": "a,b,,c,",
    "double quote": 'say "hi" ""',
    "backslash": "C:\\temp\\",
    "opening parenthesis": "x(y",
    "closing parenthesis": "x)y",
    "opening bracket": "x[y",
    "closing bracket": "x]y",
    "all seven": '\\",()[]',
    "substitution text": "${HOLLOWMERE_API_URL} ${MESSAGE(body)} $[1 + 1] ${ARG1} ${",
    "UTF-8": "Grüße 👋 – ünïcödé",
    "line breaks": "one\ntwo\r\n\r\nthree\n",
    "empty": "",
    "3,000 bytes": "x" * 3000,
    "3,000 bytes, a third to escape": ('Hi, (you) [there] "q" \\ ' * 125),
    "3,000 commas": "," * 3000,
    "paren then colon": "1) Agenda: 10:30",
    "smiley": "Great :) see you at 10:30",
    "question mark and colon": "a?b:c",
    "equals and semicolon": "a=b;c",
    "dollar": "$",
    "probed inside a character before": "50% & a+b=c; ☕ ümlaut",
    "multi-byte with all seven": 'Привет, "мир" (ёж) [日本] 👋 C:\\ λ,ع',
    "Cyrillic, 3,999 bytes": multibyte(3999, "я"),
    "emoji, 3,999 bytes": multibyte(3999, "👋", "x"),
    "CJK with commas, 3,996 bytes": "中," * 999,
}
POSITIONS = ["body", "from", "to", "Call-ID", "token"]


def fits(args, target):
    """The example's limits as its README states them: each value read in
    under 4,000 bytes; the body under 4,095 bytes escaped, and so the target
    with the other nine; with the ten commas, 8,191 bytes at most."""
    sizes = [len(escaped(a)) for a in args]
    others = len(target) + sum(sizes) - sizes[4]
    return (all(len(a) < 4000 for a in args) and sizes[4] < 4095 and others < 4095
            and len(target) + 10 + sum(sizes) <= 8191)


@pytest.mark.parametrize("position", POSITIONS)
@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_values_arrive_whole_or_are_refused(example, form, position, name):
    context, target = form
    value = HOSTILE[name]
    fields = {"body": "Hello", "sender": FROM, "to": TO, "call_id": CALL_ID}
    token = TOKEN
    if position == "token":
        token = value
    else:
        fields[{"body": "body", "from": "sender", "to": "to", "Call-ID": "call_id"}[position]] = \
            value
    msg = message(**fields)
    r = send(example, msg, context, token_file=token + "\n")
    sent_token = token.replace("\r", "").replace("\n", "")  # a header field can't carry them
    if not sent_token:
        assert not r.agi_calls
        (error,) = r.lines("ERROR")
        assert f"not delivered: no token in {TOKEN_FILE}" in error.text
        return
    args = expected_args(msg, context, sent_token)
    if not msg.data["Call-ID"]:
        args[5] = FALLBACK_ID
    delivered = delivered_whole_or_refused(r, args)
    assert delivered == fits(args, raw(target))
    assert_quiet(r, delivered)


@pytest.mark.parametrize("start", ["1) Agenda: ", "Great :) see you at 10:30 "])
def test_paren_then_colon_bodies_of_3990_to_4100_bytes(example, form, start):
    context, _ = form
    for size in range(3990, 4101):
        msg = message(agenda(size, start))
        r = send(example, msg, context)
        delivered = delivered_whole_or_refused(r, expected_args(msg, context))
        assert delivered == (size < 4000), size
        assert_quiet(r, delivered)


SCRIPTS = {"Cyrillic": "я", "Greek": "λ", "Arabic": "ع", "accent": "é", "CJK": "中",
           "emoji": "👋"}


@pytest.mark.parametrize("script", SCRIPTS)
def test_multibyte_bodies_near_the_limit_go_through_quietly_or_are_refused(example, form,
                                                                          script):
    """Every alignment of the characters against the probes' offsets, from
    well under the limit to past Asterisk's own cut at 4,095 bytes."""
    context, _ = form
    character = SCRIPTS[script]
    bodies = {multibyte(size, character, "x" * lead)
              for lead in range(len(character.encode()))
              for size in range(3960, 4110)}
    for body in sorted(bodies):
        msg = message(body)
        r = send(example, msg, context)
        size = len(body.encode())
        delivered = delivered_whole_or_refused(r, expected_args(msg, context))
        assert delivered == (size < 4000), size
        assert_quiet(r, delivered)
        if size <= 4095:  # read whole: only Asterisk's cut can split a character
            assert not utf8_warnings(r), size


def test_the_length_search_is_exact_for_every_byte_without_a_warning(tmp_path):
    (tmp_path / "extensions.conf").write_text(
        f'#include "{EXAMPLE}"\n[t]\n'
        "exten => 1,1,Set(V=${MESSAGE(body)})\n"
        " same => n,Gosub(hollowmere-agi-length,s,1(V))\n")
    channel = Channel(Dialplan(str(tmp_path / "extensions.conf")))
    characters = [chr(c) for c in range(1, 128)] + ["é", "я", "中", "👋", "\u0800",
                                                    "\U0010ffff"]
    for character in characters:
        for size in (1, 3, 2047, 2048, 4094):
            value = multibyte(size, character)
            r = channel.receive(Message("f", "t", value), context="t", exten="1")
            assert r.variables["GOSUB_RETVAL"] == str(len(value.encode())), (character, size)
            assert not r.lines("WARNING") and not r.lines("ERROR")


@pytest.mark.parametrize("position", ["body", "from", "to"])
@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_values_pass_the_first_context_quietly(example, position, name):
    """Nothing of the message is stored or read as syntax; Log() and
    Verbose() show the recipient and RESULT as they are."""
    value = HOSTILE[name]
    msg = message(**{{"body": "body", "from": "sender", "to": "to"}[position]: value})
    result = "queued: " + value

    def server(call):
        return {**profile_server(call), "RESULT": result}

    r = send(example, msg, "messages", agi=server)
    assert [(line.kind, line.text) for line in r.log if line.shown(verbosity=2)] == [
        ("VERBOSE", f"Message to {raw(msg.to)} handed over: {raw(result)}")]
    assert r.function_texts == ["MESSAGE(to)"]


def test_the_size_guards_are_exact(example, form):
    context, target = form
    fixed = len(target) + sum(len(escaped(v)) for v in (
        TOKEN, URL, TO, CALL_ID, context, "pjsip", "Message/ast_msg_queue", "main"))

    def delivered(body, others):
        msg = message(body, sender="s" * (others - fixed))
        return delivered_whole_or_refused(send(example, msg, context),
                                          expected_args(msg, context))

    # 3,999 bytes as read, 4,094 escaped: the most a ${...} carries for sure
    widest = "," * 95 + "b" * 3904
    # the whole argument string: 8,191 bytes fit, 8,192 do not
    assert delivered(widest, 8191 - 10 - 4094)
    assert not delivered(widest, 8191 - 10 - 4094 + 1)
    # the target and the nine other values, escaped: 4,094 bytes fit
    assert delivered("short", 4094)
    assert not delivered("short", 4095)
    # the body escaped: 4,095 bytes may have been cut
    assert not delivered("," * 96 + "b" * 3903, 200)
    # the body as read: 4,000 bytes may have been cut
    assert delivered("b" * 3999, 200)
    assert not delivered("b" * 4000, 200)


def test_the_message_id_is_the_call_id(example, form):
    context, _ = form
    channel = Channel(example, files={TOKEN_FILE: TOKEN})
    ids = [channel.receive(message(call_id=call_id), context).agi_calls[0].args[5]
           for call_id in ("first@198.51.100.7", "second@198.51.100.7")]
    assert ids == ["first@198.51.100.7", "second@198.51.100.7"]


@pytest.mark.parametrize("call_id", [None, ""])
def test_without_a_call_id_the_id_still_differs_per_message(example, form, call_id):
    context, _ = form
    channel = Channel(example, files={TOKEN_FILE: TOKEN}, uniqueid=UNIQUEID)
    ids = []
    for step in range(3):  # one thread: one message after the other
        channel.now = NOW + datetime.timedelta(microseconds=step)
        ids.append(channel.receive(message(call_id=call_id), context).agi_calls[0].args[5])
    assert ids[0] == FALLBACK_ID
    assert len(set(ids)) == 3
    # another thread's channel, at the same microsecond
    other = Channel(example, files={TOKEN_FILE: TOKEN}, uniqueid="1733900000.8", now=NOW)
    assert other.receive(message(call_id=call_id), context).agi_calls[0].args[5] != ids[0]


def test_loading_the_example_logs_no_token(example):
    assert [line.text for line in example.load_log] == [
        "Setting global variable 'HOLLOWMERE_API_URL' to 'https://crm.example.com'",
        "Setting global variable 'HOLLOWMERE_CHANNEL' to 'pjsip'",
        "Setting global variable 'HOLLOWMERE_BRANCH' to 'main'",
        "Setting global variable 'HOLLOWMERE_TOKEN_FILE' to '/etc/asterisk/hollowmere_agi-token'",
    ]


@pytest.mark.parametrize("content", [TOKEN, TOKEN + "\n", TOKEN + "\r\n", TOKEN + "\n\n"])
def test_the_token_file_may_end_in_a_line_break(example, form, content):
    context, _ = form
    assert send(example, message(), context, token_file=content).agi_calls[0].args[0] == TOKEN


def test_the_token_is_read_for_each_message(example, form):
    context, _ = form
    channel = Channel(example, files={TOKEN_FILE: "first\n"})
    assert channel.receive(message(), context).agi_calls[0].args[0] == "first"
    channel.files[TOKEN_FILE] = "second\n"
    assert channel.receive(message(), context).agi_calls[0].args[0] == "second"


def test_where_the_token_shows(example, form):
    """Nowhere at verbosity 2; from verbosity 3 in the Set() steps that read,
    clean, escape and sum it and in the AGI() step; at debug level 2 in the
    results of the functions that read and clean it."""
    context, _ = form
    r = send(example, message(), context)
    with_token = [line for line in r.log if TOKEN in line.text]
    assert not [line for line in with_token if line.shown(verbosity=2, debug=1)]
    assert {(line.kind, line.level) for line in with_token} == {("VERBOSE", 3), ("DEBUG", 2)}
    apps = {re.match(r"Executing \[[^]]*\] (\w+)\(", line.text).group(1)
            for line in with_token if line.kind == "VERBOSE"}
    assert apps == {"Set", "AGI"}
    functions = {re.match(r"Function (\w+)\(", line.text).group(1)
                 for line in with_token if line.kind == "DEBUG"}
    assert functions == {"FILE", "STRREPLACE"}


@pytest.mark.parametrize("content", [None, "", "\n", "\r\n"])
def test_without_a_token_nothing_is_sent(example, form, content):
    context, _ = form
    r = send(example, message(), context, token_file=content)
    assert not r.agi_calls
    (error,) = r.lines("ERROR")
    assert error.text == (f"Message {CALL_ID} to {TO} not delivered: no token in {TOKEN_FILE} "
                          "(is it there and readable by Asterisk?)")


def test_a_failure_is_logged_with_its_reason(example, form):
    context, _ = form

    def unreachable(call):
        return {"AGISTATUS": "FAILURE"}

    r = send(example, message(), context, agi=unreachable)
    assert [line.text for line in r.log if line.shown(verbosity=2)] == [
        f"Message {CALL_ID} to {TO} not delivered (AGISTATUS=FAILURE): "]


DROPPED = ("Asterisk dropped the message's body of {} bytes, as it passes at most 1,023: "
           "not sent")


@pytest.mark.parametrize("body, length", [
    ("b" * 1023, "1023"),
    ("Bye", "7"),  # its trailing CR LF stripped
    ("", "2"),  # line breaks alone
    ("", "1023"),
    ("", None),  # another channel driver
    ("", "1) Agenda: 10:30"),  # no number: never read as syntax
])
def test_a_body_as_pjsip_hands_it_over_is_sent_quietly(example, form, body, length):
    context, _ = form
    msg = message(body, content_length=length)
    r = send(example, msg, context)
    assert delivered_whole_or_refused(r, expected_args(msg, context))
    assert_quiet(r, True)
    assert not [text for text in r.expression_texts if "Agenda" in text]


@pytest.mark.parametrize("length", ["1024", "4000"])
def test_a_body_pjsip_dropped_is_refused_as_the_server_refuses_it(example, form, length):
    context, _ = form
    r = send(example, message("", content_length=length), context)
    assert not r.agi_calls
    why = DROPPED.format(length)
    assert (r.variables["CHANNEL_RESULT"], r.variables["RESULT"]) == ("FAILURE", why)
    assert [(line.kind, line.text) for line in r.log if line.shown(verbosity=2)] == [
        ("ERROR", f"Message {CALL_ID} to {TO} not delivered: {why}")]
