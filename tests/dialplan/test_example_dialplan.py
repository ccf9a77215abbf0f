"""The example dialplan run through the model: the three faults of the
example as it was (fixtures/old_extensions.conf), and their absence from
examples/extensions.conf in both its forms, the AGI program and FastAGI."""

import datetime
import re

import pytest

from dialplan_support import (CALL_ID, FORMS, FROM, TO, TOKEN, TOKEN_FILE, TOO_LONG, URL,
                      delivered_whole_or_refused, escaped, expected_args, message, send)
from dialplan_model import Channel, raw

UNIQUEID = "1733900000.7"  # the model channel's
NOW = datetime.datetime(2025, 3, 9, 14, 5, 7, 250000, tzinfo=datetime.timezone.utc)
FALLBACK_ID = UNIQUEID + "-20250309140507250000"
HANDED_OVER = '{"status":"queued"}'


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


# ------------------------------------------------------- the new example

def test_the_fastagi_form_differs_only_in_the_target(example):
    program, fastagi = example.contexts["messages"], example.contexts["messages-fastagi"]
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
    assert not [w for w in r.lines("WARNING") if TOO_LONG not in w.text]


@pytest.mark.parametrize("start", ["1) Agenda: ", "Great :) see you at 10:30 "])
def test_paren_then_colon_bodies_of_3990_to_4100_bytes(example, form, start):
    context, _ = form
    for size in range(3990, 4101):
        msg = message(agenda(size, start))
        r = send(example, msg, context)
        assert delivered_whole_or_refused(r, expected_args(msg, context)) == (size < 4000), size
        assert not [w for w in r.lines("WARNING") if TOO_LONG not in w.text]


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
