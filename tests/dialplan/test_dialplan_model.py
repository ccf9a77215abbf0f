"""The model's rules against what a real Asterisk was seen to do: if one of
these fails, the model no longer behaves like Asterisk, whatever the example tests say."""

import pytest

from dialplan_support import escaped
from dialplan_model import (Channel, Dialplan, Message, NotModelled, evaluate_expression, raw,
                            separate_args, substring)


def dialplan(tmp_path, lines, name="extensions.conf", extra=None):
    (tmp_path / name).write_text("[t]\n" + "\n".join(lines) + "\n")
    for file_name, text in (extra or {}).items():
        (tmp_path / file_name).write_text(text)
    return Dialplan(str(tmp_path / name))


def run(plan, body="", exten="1", **kwargs):
    return Channel(plan, **kwargs).receive(Message("from", "to", body), context="t", exten=exten)


# "Passing arguments from the dialplan": value -> what arrives for ${V},
# "${V}", ${QUOTE(${V})} and the escaped value. SWALLOWS: the value takes
# the next argument with it.
SPLIT, SWALLOWS = object(), object()
TABLE = [
    ("a,b", SPLIT, "a,b", "a,b"),
    ('say "hi"', "say hi", "say hi", 'say "hi"'),
    ("back\\slash", "backslash", "backslash", "back\\slash"),
    ("x(y", SWALLOWS, SWALLOWS, SWALLOWS),
    ("x[y", SWALLOWS, SWALLOWS, SWALLOWS),
    ("spaces in it", "spaces in it", "spaces in it", "spaces in it"),
    ("a|b;c", "a|b;c", "a|b;c", "a|b;c"),
    ("one\ntwo\r\n\r\nthree", "one\ntwo\r\n\r\nthree", "one\ntwo\r\n\r\nthree",
     "one\ntwo\r\n\r\nthree"),
    ("Grüße 👋", "Grüße 👋", "Grüße 👋", "Grüße 👋"),
    ("", "", "", ""),
]


@pytest.mark.parametrize("value,plain,quoted,quote_function", TABLE, ids=[r[0] for r in TABLE])
def test_argument_table(tmp_path, value, plain, quoted, quote_function):
    plan = dialplan(tmp_path, [
        "exten => 1,1,Set(V=${MESSAGE(body)})",
        " same => n,AGI(prog,${V},next)",
        " same => n,AGI(prog,\"${V}\",next)",
        " same => n,AGI(prog,${QUOTE(${V})},next)",
        " same => n,Set(V=${MESSAGE(to)})",
        " same => n,AGI(prog,${V},next)",
    ])
    r = Channel(plan).receive(Message("f", escaped(value), value), context="t", exten="1")
    v = raw(value)
    for call, want in zip(r.agi_calls, (plain, quoted, quote_function, value)):
        if want is SPLIT:
            assert call.args == v.split(",") + ["next"]
        elif want is SWALLOWS:
            assert len(call.args) == 1 and call.args[0].endswith(",next")
        else:
            assert call.args == [raw(want), "next"]
    assert len(r.agi_calls) == 4


def test_each_expansion_is_cut_at_4095_bytes_and_the_data_at_8191(tmp_path):
    plan = dialplan(tmp_path, [
        "exten => 1,1,Set(V=${MESSAGE(body)})",
        " same => n,AGI(prog,${V})",
        " same => n,Set(W=${V:0:3000})",
        " same => n,AGI(prog,${W}${W}${W})",
    ])
    r = run(plan, "x" * 5000)
    assert len(r.agi_calls[0].args[0]) == 4095
    assert len(r.agi_calls[1].data) == 8191
    assert len(r.agi_calls[1].args[0]) == 8191 - len("prog,")


def test_a_message_body_reads_as_at_most_4095_bytes(tmp_path):
    plan = dialplan(tmp_path, ["exten => 1,1,Set(B=${MESSAGE(body)})"])
    assert len(run(plan, "y" * 6000).variables["B"]) == 4095


@pytest.mark.parametrize("value,length", [
    ("1\\) Agenda: the rest", "2"),  # the example's escaped form
    ("Great :) see you at 10:30", ""),
    ("Great :\\) see you at 10:30", ""),
    ("plain text", "10"),
])
def test_a_value_in_function_text_is_read_again(tmp_path, value, length):
    plan = dialplan(tmp_path, ["exten => 1,1,Set(V=${MESSAGE(body)})",
                               " same => n,Set(L=${LEN(${V})})"])
    assert run(plan, value).variables["L"] == length


def test_an_expression_with_a_missing_operand_warns(tmp_path):
    plan = dialplan(tmp_path, ["exten => 1,1,Set(L=)",
                               " same => n,Set(S=$[0 + ${L} + 1])",
                               " same => n,Set(E=$[])"])
    r = run(plan)
    warnings = r.lines("WARNING")
    assert len(warnings) == 1 and "syntax error" in warnings[0].text
    assert r.variables["S"] == "0"
    assert r.variables["E"] == ""


@pytest.mark.parametrize("size", [0, 1, 3999, 4000, 4001, 4095, 5000])
def test_a_substring_probe_is_non_empty_from_4000_bytes(tmp_path, size):
    plan = dialplan(tmp_path, ["exten => 1,1,Set(V=${MESSAGE(body)})",
                               " same => n,Set(P=${V:3999:1})"])
    assert bool(run(plan, ")" * size).variables["P"]) == (size >= 4000)


@pytest.mark.parametrize("offset,length,want", [
    (0, 2**31 - 1, "abcdef"), (2, 2**31 - 1, "cdef"), (2, 2, "cd"), (-2, 2**31 - 1, "ef"),
    (-9, 2, "ab"), (1, -1, "bcde"), (-3, -1, "de"), (4, -3, ""), (6, 1, ""), (9, 1, ""),
])
def test_substring(offset, length, want):
    assert substring("abcdef", offset, length) == want


def test_offset_and_length_are_read_after_the_first_colon_outside_parentheses(tmp_path):
    plan = dialplan(tmp_path, [
        "exten => 1,1,Set(V=abcdef)",
        " same => n,Set(A=${V:2})",
        " same => n,Set(B=${V:-4:2})",
        " same => n,Set(C=${V::2})",
        " same => n,Set(D=${V:x})",
        " same => n,Set(E=${LEN(a:b)})",
        " same => n,Set(F=${V:2:x})",
        " same => n,Set(G=${V: 1: 2})",
    ])
    got = run(plan).variables
    assert [got[name] for name in "ABCDEFG"] == ["cdef", "cd", "abcdef", "abcdef", "3", "cdef",
                                                 "bc"]


def test_argument_splitting():
    assert separate_args("a,b,") == ["a", "b", ""]
    assert separate_args("") == []
    assert separate_args("a\\,b,\"c,d\",(e,f),[g,h]") == ["a,b", "c,d", "(e,f)", "[g,h]"]
    assert separate_args("a\\,b,\"c\"", remove_chars=False) == ["a\\,b", '"c"']
    # the last slot takes the rest as it stands
    assert separate_args("a,b\\,c,\"d\"", slots=2) == ["a", "b\\,c,\"d\""]
    assert separate_args("x?Set(A=1:2):Set(B=2)", "?", True, 2) == ["x", "Set(A=1:2):Set(B=2)"]


@pytest.mark.parametrize("text,want", [
    ("4096 / 2", "2048"), ("0 | 5", "5"), ("1 | 5", "1"), ("0 & 5", "0"),
    ("2 + 3 * 4", "14"), ("4095 > 4094", "1"), ('"SUCCESS" = "SUCCESS"', "1"),
    ('"" = "SUCCESS"', "0"), ("0 | 4095 > 4094 | 0", "1"), ("7 - 10", "-3"),
])
def test_expressions(text, want):
    assert evaluate_expression(text) == (want, [])


def test_expression_operators_not_modelled_are_refused():
    with pytest.raises(NotModelled):
        evaluate_expression("a : b")


def test_globals_are_logged_at_verbosity_2_when_loaded(tmp_path):
    (tmp_path / "extensions.conf").write_text(
        "[globals]\n#include \"secret.conf\"\n[t]\nexten => 1,1,NoOp()\n")
    (tmp_path / "secret.conf").write_text("S=hush \\; still hush ; a comment\n")
    plan = Dialplan(str(tmp_path / "extensions.conf"))
    assert plan.globals == {"S": "hush ; still hush"}
    (line,) = plan.load_log
    assert (line.kind, line.level, line.text) == (
        "VERBOSE", 2, "Setting global variable 'S' to 'hush ; still hush'")


def test_each_application_is_logged_at_verbosity_3_with_its_expanded_data(tmp_path):
    plan = dialplan(tmp_path, ["exten => _X.,1,Set(A=${EXTEN}-${MESSAGE(body)})"])
    r = run(plan, "hi", exten="42")
    (line,) = r.lines("VERBOSE")
    assert line.level == 3
    assert line.text == ('Executing [42@t:1] Set("Message/ast_msg_queue", "A=42-hi") '
                         "in new stack")
    assert not line.shown(verbosity=2) and line.shown(verbosity=3)


def test_the_message_channel_keeps_its_uniqueid_and_clears_its_variables(tmp_path):
    plan = dialplan(tmp_path, ["exten => 1,1,Set(SEEN=${LEFT}${UNIQUEID})",
                               " same => n,Set(LEFT=over)"])
    channel = Channel(plan, uniqueid="1733900000.7")
    first = channel.receive(Message("f", "t", "a"), context="t", exten="1")
    second = channel.receive(Message("f", "t", "b"), context="t", exten="1")
    assert first.variables["SEEN"] == second.variables["SEEN"] == "1733900000.7"


def test_gosub_arguments_locals_and_return(tmp_path):
    plan = dialplan(tmp_path, [
        "exten => 1,1,Set(X=outer)",
        " same => n,Gosub(sub,s,1(a\\,b,c))",
        " same => n,Set(AFTER=${X}/${ARG1}/${GOSUB_RETVAL})",
        "[sub]",
        "exten => s,1,Set(LOCAL(X)=inner)",
        " same => n,Set(IN=${X}/${ARG1}/${ARG2})",
        " same => n,Return(done)",
    ])
    got = run(plan).variables
    assert got["IN"] == "inner/a\\,b/c"  # Gosub keeps backslashes
    assert got["AFTER"] == "outer//done"


def test_gotoif_and_execif(tmp_path):
    plan = dialplan(tmp_path, [
        "exten => 1,1,GotoIf(0?no:yes)",
        " same => n(no),Set(WENT=no)",
        " same => n,Hangup()",
        " same => n(yes),Set(WENT=yes)",
        " same => n,GotoIf(1?:skipped)",
        " same => n,ExecIf(1?Set(E=a:b))",
        " same => n,ExecIf(0?Set(F=1):Set(F=0))",
        " same => n,Hangup()",
        " same => n(skipped),Set(WENT=wrong)",
    ])
    got = run(plan).variables
    assert (got["WENT"], got["E"], got["F"]) == ("yes", "a:b", "0")


def test_a_variable_set_to_bytes_that_are_not_utf8_brings_a_warning(tmp_path):
    plan = dialplan(tmp_path, [
        "exten => 1,1,Set(WHOLE=${MESSAGE(body)})",
        " same => n,Set(CUT=${MESSAGE(body):1:1})",
        " same => n,Gosub(sub,s,1)",
        "[sub]",
        "exten => s,1,Set(LOCAL(probe)=${MESSAGE(body):2:1})",
        " same => n,Return()",
    ])
    r = run(plan, "aü")
    assert [line.text for line in r.lines("WARNING")] == [
        f"The contents of variable '{name}' had invalid UTF-8 sequences which were replaced"
        for name in ("CUT", "probe", "LOCAL(probe)")]
    assert r.variables["CUT"] == raw("ü")[0]  # the variable keeps its byte


@pytest.mark.parametrize("pattern, matched, not_matched", [
    ("_X.", ["1001", "12"], ["1", "+4930123", "alice", "h"]),
    ("_X!", ["1", "1001"], ["", "a1"]),
    ("_ZXX", ["100", "999"], ["099", "1000", "10"]),
    ("_NXXX", ["2000"], ["1000", "200"]),
    ("_[+0-9a-zA-Z].", ["1001", "+4930123", "alice", "Bob.Smith", "ab"],
     ["a", "h", "i", "t", "s", "", "-x", "_x"]),
    ("_[a-c7]X", ["a1", "c1", "71"], ["d1", "b", "ab"]),
    ("_.", ["h", "1001", "+4930123"], [""]),
    ("1001", ["1001"], ["1002", "10011"]),
])
def test_extension_patterns_match_as_asterisk_matches_them(tmp_path, pattern, matched,
                                                          not_matched):
    plan = dialplan(tmp_path, [f"exten => {pattern},1,NoOp()"])
    for exten in matched:
        assert plan.extension("t", exten) == pattern, exten
    for exten in not_matched:
        assert plan.extension("t", exten) is None, exten


def test_a_message_no_extension_matches_is_not_routed(tmp_path):
    plan = dialplan(tmp_path, ["exten => _X.,1,AGI(prog)"])
    assert run(plan, exten="1001").agi_calls
    refused = run(plan, exten="alice")
    assert (refused.routed, refused.agi_calls, refused.log) == (False, [], [])
