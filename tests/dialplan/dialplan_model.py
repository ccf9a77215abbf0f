"""A model of how Asterisk runs an extensions.conf dialplan, as far as the
example dialplan needs it: load the file (contexts, exten/same lines,
priorities and labels, #include, [globals]) and run one out-of-call message
through a context up to and through the AGI() step, recording the arguments
AGI() hands over and every log and verbose line with the level at which
Asterisk would print it.

It models behaviour, not Asterisk's code. The rules come from what a real
Asterisk was seen to do (how it passes arguments from the dialplan, and how
it treats out-of-call messages and dialplan functions); where that is
silent, from reading Asterisk's source and
documentation, without running it: the rules of that kind that are
uncertain, or that a test's conclusion rests on, are marked GUESS. Whatever
the example does not use raises NotModelled instead of being guessed.

Asterisk's strings are C strings of bytes. Inside the model every string is
a Python str with one character per byte (latin-1), so that len() and
slicing count bytes exactly as Asterisk's cuts do; raw() and as_bytes()
convert at the edges.

The rules, each in one place:
  substitute()           ${...} and $[...] in application data and in the
                         text of a ${...} or $[...], and the cuts
  parse_variable_name()  how the substituted text of a ${...} is read again:
                         parentheses counted, ":offset:length"
  substring()            ${V:offset:length}
  separate_args()        how applications and functions split their
                         arguments: commas, quotes, backslashes, (), []
  evaluate_expression()  $[...]
  check_condition()      GotoIf() and ExecIf() conditions
"""

import datetime
import os
import re
from dataclasses import dataclass, field

EXPANSION_MAX = 4095  # bytes that one ${...} yields; also the most of the
#                       substituted text inside one ${...} or $[...]
DATA_MAX = 8191  # bytes of an application's substituted data
INT_MAX = 2**31 - 1
AGI_MAX_ARGS = 128  # the script and its arguments
GOSUB_MAX_ARGS = 100
MAX_STEPS = 200_000
LOG_KINDS = ("ERROR", "WARNING", "NOTICE", "DEBUG", "VERBOSE", "DTMF")


class NotModelled(Exception):
    """The dialplan uses something this model does not know."""


def raw(value):
    """The model's string for `value` (str, taken as UTF-8, or bytes)."""
    data = value if isinstance(value, bytes) else value.encode("utf-8")
    if b"\0" in data:
        raise ValueError("an Asterisk string cannot hold a NUL byte")
    return data.decode("latin-1")


def as_bytes(text):
    return text.encode("latin-1")


@dataclass(frozen=True)
class LogLine:
    kind: str  # VERBOSE, DEBUG, or one of the log levels
    level: int  # the verbosity (VERBOSE) or debug level (DEBUG) from
    #             which the line is printed; 0 for the log levels
    text: str

    def shown(self, verbosity=0, debug=0):
        """Whether Asterisk prints this line at that verbosity and debug level."""
        if self.kind == "VERBOSE":
            return verbosity >= self.level
        if self.kind == "DEBUG":
            return debug >= max(self.level, 1)
        return True


# ---------------------------------------------------------------- the rules

def parse_variable_name(text):
    """Read the substituted text of a ${...}: (name, offset, length, is_function).

    Parentheses are counted; a backslash does not protect them. The first
    ':' outside parentheses ends the name and starts ':offset:length'."""
    parens = 0
    is_function = False
    for i, c in enumerate(text):
        if c == "(":
            is_function = True
            parens += 1
        elif c == ")":
            parens -= 1  # GUESS: not held at zero, as in the source
        elif c == ":" and parens == 0:
            offset, length = _scan_offset_length(text[i + 1:])
            return text[:i], offset, length, is_function
    return text, 0, INT_MAX, is_function


def _scan_offset_length(text):
    """sscanf("%d:%d"): what does not read as a number keeps its default."""
    number = re.compile(r"[ \t\n\r\f\v]*([+-]?\d{1,30})")
    m = number.match(text)
    if not m:
        return 0, INT_MAX
    offset = _clamp(int(m.group(1)))
    rest = text[m.end():]
    if not rest.startswith(":"):
        return offset, INT_MAX
    m = number.match(rest, 1)
    return offset, (_clamp(int(m.group(1))) if m else INT_MAX)


def _clamp(n):
    return max(-INT_MAX - 1, min(INT_MAX, n))


def substring(value, offset, length):
    """${V:offset:length}, applied to a value already cut to EXPANSION_MAX."""
    size = len(value)
    if offset == 0 and length >= size:
        return value
    if offset < 0:
        offset = max(size + offset, 0)
    if offset >= size:
        return ""
    if 0 <= length < size - offset:
        return value[offset:offset + length]
    if length < 0:
        return value[offset:size + length] if size > offset - length else ""
    return value[offset:]


def separate_args(text, delim=",", remove_chars=True, slots=AGI_MAX_ARGS):
    """Split application or function arguments as Asterisk does.

    At `delim` outside parentheses, brackets and double quotes. A double
    quote toggles quoting; a backslash makes the next character literal
    (no delimiter, quote, parenthesis or bracket). With remove_chars the
    quotes and backslashes are dropped, otherwise kept. The last of `slots`
    arguments takes the rest of the text as it stands."""
    args = []
    i, n = 0, len(text)
    paren = bracket = 0
    quote = False
    ended_on_delim = False
    while i < n and len(args) < slots - 1:
        arg = []
        ended_on_delim = False
        while i < n:
            c = text[i]
            if c == "(":
                paren += 1
            elif c == ")":
                paren = paren - 1 if paren else 0
            elif c == "[":
                bracket += 1
            elif c == "]":
                bracket = bracket - 1 if bracket else 0
            elif c == '"' and delim != '"':
                quote = not quote
                if remove_chars:
                    i += 1
                    continue
            elif c == "\\":
                if not remove_chars:
                    arg.append(c)
                i += 1
                if i < n:
                    arg.append(text[i])
                    i += 1
                continue
            elif c == delim and not paren and not quote and not bracket:
                i += 1
                ended_on_delim = True
                break
            arg.append(c)
            i += 1
        args.append("".join(arg))
    if i < n:
        args.append(text[i:])
    elif ended_on_delim:
        args.append("")
    return args


def check_condition(text):
    """GotoIf()'s and ExecIf()'s test: empty is false, a number is its value,
    any other text is true."""
    if not text:
        return False
    m = re.match(r"[ \t\n\r\f\v]*([+-]?\d{1,30})", text)
    if m:
        return int(m.group(1)) != 0
    return True


# $[...]: the operators the example can meet. ?: :: : =~ ~~ and the comma
# are Asterisk operators the model does not know: NotModelled.
_EXPR_TOKENS = re.compile(r"""
    (?P<space>[ \t\r\n]+)
  | (?P<op>\|\||&&|==|!=|>=|<=|=~|~~|::|[|&=<>+\-*/%!?:(),])
  | (?P<quoted>"[^"]*")
  | (?P<word>[^ \t\r\n|&=<>+\-*/%!?:(),"]+)
  | (?P<open>".*)
""", re.X | re.S)
_NUMBER = re.compile(r"[+-]?\d+(\.\d+)?\Z")


class ExpressionSyntaxError(Exception):
    pass


def evaluate_expression(text):
    """$[text] -> (result, warnings).

    A syntax error gives a warning and the result "0". GUESS: a real Asterisk
    was seen only to say that the expression "fails with a syntax-error warning"; "0" is what
    the source writes when the parser returns no value, and it matches the
    two warnings seen for the old example's `Great :) see you at 10:30` (an
    empty result would have broken every later sum with another warning)."""
    tokens = []
    for m in _EXPR_TOKENS.finditer(text):
        kind = m.lastgroup
        if kind == "space":
            continue
        if kind == "open":
            raise NotModelled("an unterminated quote in $[...]")
        tokens.append((kind, m.group()))
    if not tokens:
        return "", []
    parser = _ExpressionParser(tokens)
    try:
        value = parser.parse()
    except ExpressionSyntaxError as error:
        return "0", [f"ast_yyerror(): syntax error: {error}; Input:\n{text}"] + parser.warnings
    return _expr_text(value), parser.warnings


class _ExpressionParser:
    LEVELS = [("|", "||"), ("&", "&&"), ("=", "==", "!=", "<", ">", "<=", ">="),
              ("+", "-"), ("*", "/", "%")]

    def __init__(self, tokens):
        self.tokens = tokens
        self.pos = 0
        self.warnings = []

    def peek(self):
        return self.tokens[self.pos] if self.pos < len(self.tokens) else (None, None)

    def parse(self):
        value = self.binary(0)
        kind, tok = self.peek()
        if kind is not None:
            self.unexpected(tok)
        return value

    def unexpected(self, tok):
        if tok in ("?", "::", ":", "=~", "~~", ","):
            raise NotModelled(f"the operator {tok!r} in $[...]")
        raise ExpressionSyntaxError(
            f"syntax error, unexpected '{tok}'" if tok is not None
            else "syntax error, unexpected $end")

    def binary(self, level):
        if level == len(self.LEVELS):
            return self.unary()
        value = self.binary(level + 1)
        while True:
            kind, tok = self.peek()
            if kind != "op" or tok not in self.LEVELS[level]:
                return value
            self.pos += 1
            value = self.apply(tok, value, self.binary(level + 1))

    def unary(self):
        kind, tok = self.peek()
        if kind == "op" and tok in ("!", "-"):
            self.pos += 1
            operand = self.unary()
            if tok == "!":
                return ("num", 1 if _is_zero_or_null(operand) else 0)
            number = _to_number(operand)
            if number is None:
                self.warnings.append("non-numeric argument")
                return ("num", 0)
            return ("num", -number)
        if kind == "op" and tok == "(":
            self.pos += 1
            value = self.binary(0)
            kind, tok = self.peek()
            if tok != ")":
                self.unexpected(tok)
            self.pos += 1
            return value
        if kind in ("word", "quoted"):
            self.pos += 1
            if kind == "word" and _NUMBER.match(tok):
                return ("numstr", tok)
            return ("str", tok)
        self.unexpected(tok)

    def apply(self, op, a, b):
        if op in ("|", "||"):
            return b if _is_zero_or_null(a) else a
        if op in ("&", "&&"):
            return ("num", 0) if _is_zero_or_null(a) or _is_zero_or_null(b) else a
        if op in ("=", "==", "!=", "<", ">", "<=", ">="):
            if a[0] == "str" or b[0] == "str":
                x, y = _strip_quotes(_expr_text(a)), _strip_quotes(_expr_text(b))
            else:
                x, y = _to_number(a), _to_number(b)
            result = {"=": x == y, "==": x == y, "!=": x != y, "<": x < y, ">": x > y,
                      "<=": x <= y, ">=": x >= y}[op]
            return ("num", int(result))
        x, y = _to_number(a), _to_number(b)
        if x is None or y is None:
            # GUESS: as in the source, the numeric side survives.
            self.warnings.append("non-numeric argument")
            if x is None and y is None:
                return ("num", 0)
            return b if x is None else a
        if op == "+":
            return ("num", x + y)
        if op == "-":
            return ("num", x - y)
        if op == "*":
            return ("num", x * y)
        if y == 0:
            raise NotModelled("division by zero in $[...]")
        if op == "/":
            return ("num", x // y if isinstance(x, int) and isinstance(y, int) and x % y == 0
                    else x / y)
        return ("num", x % y)


def _strip_quotes(s):
    # GUESS: comparisons see a quoted string without its quotes.
    return s[1:-1] if len(s) >= 2 and s[0] == s[-1] == '"' else s


def _to_number(value):
    kind, v = value
    if kind == "num":
        return v
    s = _strip_quotes(v)
    if not _NUMBER.match(s):
        return None
    return float(s) if "." in s else int(s)


def _is_zero_or_null(value):
    kind, v = value
    if kind == "num":
        return v == 0
    s = _strip_quotes(v)
    return s == "" or (_NUMBER.match(s) is not None and _to_number(value) == 0)


def _expr_text(value):
    kind, v = value
    if kind != "num":
        return v
    if isinstance(v, int) or float(v).is_integer():
        return str(int(v))
    return "%.18g" % v  # GUESS: Asterisk prints a long double with %.18Lg


# ------------------------------------------------------------- the dialplan

def read_config(path):
    """[(section, name, value, where)] of an Asterisk configuration file.

    ';' starts a comment unless written '\\;' (which stands for ';'); names
    and values are trimmed; 'name => value' is 'name = value'; #include
    reads another file (relative to this file's directory) in place."""
    entries = []
    _read_config(path, entries, [None])
    return entries


def _read_config(path, entries, section):
    with open(path, "rb") as f:
        content = f.read().decode("latin-1")
    for number, line in enumerate(content.split("\n"), 1):
        where = f"{os.path.basename(path)}:{number}"
        line = _strip_comment(line, where).strip()
        if not line:
            continue
        if line.startswith("#"):
            m = re.fullmatch(r"#\s*include\s+(.+)", line)
            if not m:
                raise NotModelled(f"{where}: {line}")
            name = m.group(1).strip()
            if name[:1] in "\"<" and len(name) > 1:
                name = name[1:-1]
            _read_config(os.path.join(os.path.dirname(path), name), entries, section)
        elif line.startswith("["):
            m = re.fullmatch(r"\[([^\]]+)\]", line)
            if not m:
                raise NotModelled(f"{where}: section options in {line}")
            section[0] = m.group(1)
        elif "=" in line:
            name, value = line.split("=", 1)
            if value.startswith(">"):
                value = value[1:]
            entries.append((section[0], name.strip(), value.strip(), where))
        else:
            raise NotModelled(f"{where}: {line}")


def _strip_comment(line, where):
    out = []
    i = 0
    while i < len(line):
        c = line[i]
        if c == ";":
            if out and out[-1] == "\\":
                out[-1] = ";"
                i += 1
                continue
            if line.startswith(";--", i):
                raise NotModelled(f"{where}: block comments")
            break
        out.append(c)
        i += 1
    return "".join(out)


@dataclass
class Step:
    app: str
    data: str
    label: str
    where: str


class Dialplan:
    """The contexts of an extensions.conf and its globals, as loaded."""

    def __init__(self, path):
        self.path = path
        self.contexts = {}  # context -> {extension: {priority: Step}}
        self.globals = {}
        self.load_log = []
        self._load()

    def _load(self):
        last_exten = None
        last_priority = 0
        for section, name, value, where in read_config(self.path):
            if section is None:
                raise NotModelled(f"{where}: a variable outside a section")
            if section == "general":
                continue
            if section == "globals":
                if "$" in value:
                    raise NotModelled(f"{where}: substitution in a global")
                self.globals[name] = value
                self.load_log.append(LogLine(
                    "VERBOSE", 2, f"Setting global variable '{name}' to '{value}'"))
                continue
            context = self.contexts.setdefault(section, {})
            if name == "exten":
                exten, _, rest = value.partition(",")
                last_exten = exten.strip()
            elif name == "same":
                if last_exten is None:
                    raise NotModelled(f"{where}: 'same' without an extension before it")
                rest = value
            else:
                raise NotModelled(f"{where}: '{name}' in a context")
            priority, _, application = rest.partition(",")
            priority = priority.strip()
            label = None
            m = re.fullmatch(r"([^(]*)\(([^)]*)\)", priority)
            if m:
                priority, label = m.group(1), m.group(2)
            if priority == "n":
                number = last_priority + 1
            elif priority.isdigit():
                number = int(priority)
            else:
                raise NotModelled(f"{where}: priority {priority!r}")
            last_priority = number
            # The application's data runs from its first '(' to the last ')'.
            if "(" in application:
                app, _, data = application.partition("(")
                close = data.rfind(")")
                if close < 0:
                    raise NotModelled(f"{where}: no closing parenthesis")
                data = data[:close]
            elif "," in application:
                raise NotModelled(f"{where}: the App,arguments form")
            else:
                app, data = application, ""
            steps = context.setdefault(last_exten, {})
            if number in steps:
                raise NotModelled(f"{where}: priority {number} twice")
            steps[number] = Step(app.strip(), data, label, where)

    def extension(self, context, exten):
        """The name of the extension in `context` that `exten` runs."""
        extensions = self.contexts.get(context, {})
        if exten in extensions:
            return exten
        for name in extensions:  # GUESS: the first pattern that matches
            if name.startswith("_") and _pattern_matches(name[1:], exten):
                return name
        return None

    def step(self, context, exten, priority):
        name = self.extension(context, exten)
        return self.contexts[context][name].get(priority) if name else None

    def label(self, context, exten, label):
        name = self.extension(context, exten)
        if name:
            for number, step in self.contexts[context][name].items():
                if step.label == label:
                    return number
        return None


def _pattern_matches(pattern, exten):
    """Whether `exten` matches the pattern written after "_": X is a digit,
    Z one from 1 to 9, N one from 2 to 9, [...] one of the characters listed
    (a-z a range), "." one or more characters of any kind and "!" zero or
    more; every other character stands for itself. Letters are matched as
    written (GUESS: the patterns' own letters X, Z and N in capitals only, as
    the documentation writes them)."""
    regex = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if c == "X":
            regex.append("[0-9]")
        elif c == "Z":
            regex.append("[1-9]")
        elif c == "N":
            regex.append("[2-9]")
        elif c == ".":
            regex.append(".+")
        elif c == "!":
            regex.append(".*")
        elif c == "[":
            close = pattern.find("]", i)
            if close < 0:
                raise NotModelled(f"an unclosed [ in the pattern _{pattern}")
            regex.append("[" + _character_class(pattern[i + 1:close]) + "]")
            i = close
        else:
            regex.append(re.escape(c))
        i += 1
    return re.fullmatch("".join(regex), exten, re.S) is not None


def _character_class(listed):
    """A [...] of a pattern as a regular expression's: "a-z" a range, every
    other character itself."""
    out = []
    i = 0
    while i < len(listed):
        if i + 2 < len(listed) and listed[i + 1] == "-":
            low, high = listed[i], listed[i + 2]
            if low > high:
                raise NotModelled(f"the backward range [{low}-{high}]")
            out.append(re.escape(low) + "-" + re.escape(high))
            i += 3
        else:
            out.append(re.escape(listed[i]))
            i += 1
    return "".join(out)


# --------------------------------------------------------------- a message

@dataclass
class Message:
    """An out-of-call message as the message core hands it to the dialplan.
    `data` is MESSAGE_DATA(): for PJSIP every header of the SIP MESSAGE."""
    sender: str = ""
    to: str = ""
    body: str = ""
    data: dict = field(default_factory=dict)


@dataclass
class AgiCall:
    target: str  # the program or the agi:// URL
    args: list  # what the program receives, after splitting and unescaping
    data: str  # AGI()'s substituted data


@dataclass
class Run:
    """What one message did: whether it was routed (PJSIP answers 404 to one
    that no extension of the context matches, and the dialplan never runs),
    the AGI() calls, the log, the channel's variables at the end, and the
    texts that Asterisk read again as a function's arguments or as an
    expression (after substitution)."""
    routed: bool = True
    agi_calls: list = field(default_factory=list)
    log: list = field(default_factory=list)
    variables: dict = field(default_factory=dict)
    function_texts: list = field(default_factory=list)
    expression_texts: list = field(default_factory=list)

    def lines(self, kind=None):
        return [line for line in self.log if kind is None or line.kind == kind]


def hollowmere_agi(call):
    """A stand-in for the program: what it sets, given its arguments."""
    if len(call.args) < 10:
        return {"AGISTATUS": "SUCCESS", "CHANNEL_RESULT": "FAILURE",
                "RESULT": "Not enough arguments provided"}
    return {"AGISTATUS": "SUCCESS", "CHANNEL_RESULT": "SUCCESS",
            "RESULT": '{"status":"queued"}'}


_MISSING = object()


@dataclass
class _Frame:
    return_to: tuple
    saved: dict = field(default_factory=dict)  # LOCAL name -> value before


class _Hangup(Exception):
    pass


class Channel:
    """The message core's channel. Made once per thread of its queue and
    reused for every later message: receive() clears its variables, not its
    UNIQUEID.

    files: path -> content (str or bytes) that FILE() can read.
    agi: AgiCall -> the variables the AGI step sets (AGISTATUS, and what the
    program sets: CHANNEL_RESULT, RESULT).
    now: the time that STRFTIME() and EPOCH read (UTC); set it per message."""

    def __init__(self, dialplan, *, name="Message/ast_msg_queue",
                 uniqueid="1733900000.7", files=None, agi=hollowmere_agi, now=None):
        self.dialplan = dialplan
        self.name = name
        self.uniqueid = uniqueid
        self.files = {path: raw(content) for path, content in (files or {}).items()}
        self.agi = agi
        self.now = now or datetime.datetime(2025, 3, 9, 14, 5, 7, 250000,
                                            tzinfo=datetime.timezone.utc)

    # --- running

    def receive(self, message, context="messages", exten="1001"):
        """Run `context` for one message, from priority 1 of `exten`."""
        self.message = Message(raw(message.sender), raw(message.to), raw(message.body),
                               {raw(k): raw(v) for k, v in message.data.items()})
        self.vars = {}
        self.stack = []
        self.run = Run()
        self.context, self.exten, self.priority = context, raw(exten), 1
        if self.dialplan.extension(context, self.exten) is None:
            self.run.routed = False
            return self.run
        try:
            for _ in range(MAX_STEPS):
                step = self.dialplan.step(self.context, self.exten, self.priority)
                if step is None:
                    break  # the end of the extension: the channel hangs up
                data = self.substitute(step.data, DATA_MAX)
                self.verbose(3, f"Executing [{self.exten}@{self.context}:{self.priority}] "
                                f"{step.app}(\"{self.name}\", \"{data}\") in new stack")
                self.jumped = False
                if self.execute(step.app, data) == -1:
                    break
                if not self.jumped:
                    self.priority += 1
            else:
                raise NotModelled("the dialplan does not end")
        except _Hangup:
            pass
        self.run.variables = dict(self.vars)
        return self.run

    def execute(self, app, data):
        handler = APPLICATIONS.get(app.lower())
        if handler is None:
            raise NotModelled(f"the application {app}")
        return handler(self, data)

    def jump(self, context, exten, priority):
        self.context, self.exten, self.priority = context, exten, priority
        self.jumped = True

    def parse_goto(self, text):
        """[[context,]extension,]priority-or-label -> a place, or None."""
        parts = [p.strip() for p in text.split(",")]
        if len(parts) == 1:
            context, exten, priority = self.context, self.exten, parts[0]
        elif len(parts) == 2:
            context, (exten, priority) = self.context, parts
        elif len(parts) == 3:
            context, exten, priority = parts
        else:
            raise NotModelled(f"the place {text!r}")
        if priority.isdigit():
            number = int(priority)
        elif priority[:1] in "+-":
            raise NotModelled("relative priorities")
        else:
            number = self.dialplan.label(context, exten, priority)
            if number is None:
                self.warning(f"Priority '{priority}' must be a number > 0, or valid label")
                return None
        return context, exten, number

    # --- logging

    def verbose(self, level, text):
        self.run.log.append(LogLine("VERBOSE", level, text))

    def debug(self, level, text):
        self.run.log.append(LogLine("DEBUG", level, text))

    def warning(self, text):
        self.run.log.append(LogLine("WARNING", 0, text))

    def error(self, text):
        self.run.log.append(LogLine("ERROR", 0, text))

    # --- variables

    def lookup(self, name):
        """A variable's value, or None: the channel's own first, then the
        channel's variables, then the globals."""
        builtin = {"EXTEN": self.exten, "CONTEXT": self.context,
                   "PRIORITY": str(self.priority), "CHANNEL": self.name,
                   "UNIQUEID": self.uniqueid}
        if name in builtin:
            return builtin[name]
        if name == "EPOCH":
            return str(int(self.now.timestamp()))
        if name in self.vars:
            return self.vars[name]
        return self.dialplan.globals.get(name)

    def set_variable(self, name, value):
        if name.endswith(")"):
            self.write_function(name, value)
        else:
            self.vars[name] = value
            self.published(name, value)

    def set_local(self, name, value):
        """LOCAL(name)=value, and Gosub's arguments (GUESS: set the same way,
        so with the same two events)."""
        frame = self.stack[-1]
        if name not in frame.saved:
            frame.saved[name] = self.vars.get(name, _MISSING)
        self.vars[name] = value
        self.published(name, value)
        self.published(f"LOCAL({name})", value)

    def published(self, name, value):
        """Every variable set on the channel is announced inside Asterisk
        (since 18.17, 20.2 and 21), which warns, at every verbosity, when the
        value is not valid UTF-8. The variable keeps its bytes. A LOCAL()
        write is announced twice, as the name and as LOCAL(name)."""
        try:
            as_bytes(value).decode("utf-8")
        except UnicodeDecodeError:
            self.warning(f"The contents of variable '{name}' had invalid UTF-8 sequences "
                         "which were replaced")

    # --- substitution

    def substitute(self, text, room):
        """Text with each ${...} and $[...] replaced, cut at `room` bytes.

        The text of a ${...} or $[...] is found in the dialplan's own text
        (counting braces or brackets), then substituted (cut at
        EXPANSION_MAX) and read again: as a variable or function
        (parse_variable_name), or as an expression. Substituted values are
        never scanned for ${...} again. Each ${...} yields at most
        EXPANSION_MAX bytes."""
        out = []
        i, n = 0, len(text)
        while i < n and room > 0:
            dollar = text.find("$", i)
            kind = None
            if dollar < 0:
                pos = n - i
            else:
                pos = dollar - i
                kind = text[dollar + 1:dollar + 2]
                if kind not in ("{", "["):
                    kind = None
                    pos += 1
            if pos:
                piece = text[i:i + min(pos, room)]
                out.append(piece)
                room -= len(piece)
                i += len(piece)
                if room <= 0:
                    break
            if kind is None:
                continue
            start = i + 2
            k, depth, needsub = start, 1, False
            opening, closing = ("{", "}") if kind == "{" else ("[", "]")
            while depth and k < n:
                if text.startswith("$" + opening, k):
                    needsub, depth, k = True, depth + 1, k + 1
                elif text[k] == opening:
                    depth += 1
                elif text[k] == closing:
                    depth -= 1
                elif text[k] == "$" and text[k + 1:k + 2] in ("{", "["):
                    needsub, k = True, k + 1
                k += 1
            if depth:
                self.warning(f"Error in extension logic (missing '{closing}')")
            inner = text[start:k - 1]
            i = k
            if needsub:
                inner = self.substitute(inner, EXPANSION_MAX)
            if kind == "{":
                value = self.expand(inner)
                if value is not None:
                    piece = value[:room]
                else:
                    piece = ""
            else:
                self.run.expression_texts.append(inner)
                result, warnings = evaluate_expression(inner)
                for w in warnings:
                    self.warning(w)
                self.debug(1, f"Expression result is '{result}'")
                piece = result[:max(room - 1, 0)]  # GUESS: one byte short at the limit
            out.append(piece)
            room -= len(piece)
        return "".join(out)

    def expand(self, text):
        """The value of one ${text} (text already substituted), or None."""
        name, offset, length, is_function = parse_variable_name(text)
        if is_function:
            value = self.read_function(name)
            # GUESS: debug level 2, as read in the source.
            self.debug(2, f"Function {name} result is "
                          f"'{value if value is not None else '(null)'}'")
        else:
            value = self.lookup(name)
        if value is None:
            return None
        return substring(value[:EXPANSION_MAX], offset, length)

    def _function_call(self, text):
        self.run.function_texts.append(text)
        open_ = text.find("(")
        if open_ < 0:
            self.warning(f"Function '{text}' doesn't contain parentheses.  "
                         "Assuming null argument.")
            return text, None
        name, args = text[:open_], text[open_ + 1:]
        close = args.rfind(")")
        if close < 0:
            self.warning(f"Can't find trailing parenthesis for function '{name}({args}'?")
        else:
            args = args[:close]
        return name, args

    def read_function(self, text):
        name, args = self._function_call(text)
        function = FUNCTIONS.get(name)
        if function is None:
            self.error(f"Function {name} not registered")
            return None
        return function(self, args)

    def write_function(self, text, value):
        name, args = self._function_call(text)
        if name != "LOCAL":
            raise NotModelled(f"writing {name}()")
        if not self.stack:
            self.error("LOCAL() outside a Gosub")  # GUESS: the text
            return
        self.set_local(args, value)


# -------------------------------------------------------------- functions

def _fn_len(ch, args):
    return str(len(args or ""))


def _fn_strreplace(ch, args):
    a = separate_args(args or "", slots=5)
    if len(a) < 2:
        ch.error("Usage: STRREPLACE(<varname>,<search-string>[,<replace-string>,"
                 "[<max-replacements>]])")
        return None
    if not a[0]:
        return None
    if not a[1]:
        ch.error("No <find-string> specified")
        return None
    if ":" in a[0] or "(" in a[0]:
        raise NotModelled("STRREPLACE() of anything but a plain variable")
    # GUESS: STRREPLACE reads ${varname} whole, without the 4,095-byte cut
    # (it uses the ast_str substitution); the example never holds more.
    value = ch.lookup(a[0]) or ""
    replacement = a[2] if len(a) > 2 else ""
    most = int(a[3]) if len(a) > 3 and re.fullmatch(r"\d+", a[3]) else 0
    return value.replace(a[1], replacement, most if most > 0 else -1)


def _fn_message(ch, args):
    field_ = (args or "").lower()
    if field_ == "from":
        return ch.message.sender
    if field_ == "to":
        return ch.message.to
    if field_ == "body":
        return ch.message.body
    raise NotModelled(f"MESSAGE({args})")


def _fn_message_data(ch, args):
    for name, value in ch.message.data.items():
        if name.lower() == (args or "").lower():  # GUESS: names without regard to case
            return value
    return ""


def _fn_file(ch, args):
    a = separate_args(args or "", slots=5)
    if len(a) != 1:
        raise NotModelled("FILE() with more than a file name")
    # GUESS: without offset and length FILE() reads the whole file as it is,
    # line feeds included (func_env's byte mode).
    if a[0] not in ch.files:
        ch.warning(f"Cannot open file '{a[0]}' for reading: No such file or directory")
        return None
    return ch.files[a[0]]


def _fn_uridecode(ch, args):
    # GUESS: %XX only; a '+' stays as it is.
    return re.sub(r"%([0-9A-Fa-f]{2})", lambda m: chr(int(m.group(1), 16)), args or "")


def _fn_strftime(ch, args):
    epoch, zone, form = (separate_args(args or "", slots=3) + ["", "", ""])[:3]
    if epoch:
        raise NotModelled("STRFTIME() of a given time")
    if zone not in ("", "UTC", "GMT"):
        raise NotModelled(f"the time zone {zone!r}")  # GUESS: local time is UTC
    if not form:
        raise NotModelled("STRFTIME()'s default format")
    out = []
    i = 0
    fields = {"Y": "%Y", "m": "%m", "d": "%d", "H": "%H", "M": "%M", "S": "%S"}
    while i < len(form):
        c = form[i]
        if c != "%":
            out.append(c)
            i += 1
            continue
        m = re.match(r"%([1-6]?)q", form[i:])
        if m:  # GUESS: %[n]q, fractions of a second in n digits (3 when not
            #        given), as STRFTIME's documentation describes it
            digits = int(m.group(1) or 3)
            out.append(f"{ch.now.microsecond:06d}"[:digits])
            i += m.end()
            continue
        letter = form[i + 1:i + 2]
        if letter in fields:
            out.append(ch.now.strftime(fields[letter]))
        elif letter == "s":
            out.append(str(int(ch.now.timestamp())))
        elif letter == "%":
            out.append("%")
        else:
            raise NotModelled(f"STRFTIME() format %{letter}")
        i += 2
    return "".join(out)


def _fn_quote(ch, args):
    if not args:
        ch.warning("No argument specified!")
        return '""'
    out = ['"']
    size = 1
    for c in args:
        if size >= 4096 - 3:  # it writes into the 4,096-byte workspace
            break
        if c in '\\"':
            out.append("\\" + c)
            size += 2
        else:
            out.append(c)
            size += 1
    out.append('"')
    return "".join(out)


def _fn_local(ch, args):
    return ch.lookup(args or "")


FUNCTIONS = {
    "LEN": _fn_len,
    "STRREPLACE": _fn_strreplace,
    "MESSAGE": _fn_message,
    "MESSAGE_DATA": _fn_message_data,
    "FILE": _fn_file,
    "URIDECODE": _fn_uridecode,
    "STRFTIME": _fn_strftime,
    "QUOTE": _fn_quote,
    "LOCAL": _fn_local,
}


# ----------------------------------------------------------- applications

def _app_set(ch, data):
    if not data:
        ch.warning("Set requires one variable name/value pair.")
        return 0
    name, equals, value = data.partition("=")
    if not equals:
        ch.warning("Set requires an '=' to be a valid assignment.")
        return 0
    if " " in name:
        ch.warning(f"Please avoid unnecessary spaces on variables as it may lead to "
                   f"unexpected results ('{name}' set to '{value}').")
    ch.set_variable(name, value)
    return 0


def _goto(ch, text):
    place = ch.parse_goto(text)
    if place is None:
        return -1
    ch.jump(*place)
    return 0


def _app_goto(ch, data):
    return _goto(ch, data)


def _app_gotoif(ch, data):
    if not data:
        ch.warning("Ignoring, since there is no variable to check")
        return 0
    condition, question, rest = data.partition("?")
    if question:
        first, colon, second = rest.partition(":")
        if not colon:
            second = None
    else:
        first = second = None
    branch = first if check_condition(condition) else second
    if not branch:
        return 0
    return _goto(ch, branch)


def _app_execif(ch, data):
    colon, question = data.find(":"), data.find("?")
    if colon >= 0 and (question < 0 or colon < question):
        raise NotModelled("ExecIf()'s old syntax")
    expr = separate_args(data, "?", True, 2)
    if len(expr) < 2 or not expr[1]:
        ch.error("Usage: ExecIf(<expr>?<appiftrue>(<args>)[:<appiffalse>(<args)])")
        return -1
    apps = separate_args(expr[1], ":", True, 2)
    chosen = apps[0] if check_condition(expr[0]) else (apps[1] if len(apps) > 1 else "")
    if not chosen:
        return 0
    app, _, args = chosen.partition("(")
    close = args.rfind(")")
    if close >= 0:
        args = args[:close]
    return ch.execute(app, args)  # no "Executing" line of its own


def _app_gosub(ch, data):
    label, paren, rest = data.partition("(")
    args = []
    if paren:
        close = rest.rfind(")")
        if close < 0:
            ch.warning(f"Ouch.  No closing paren: '{data}'?")
        else:
            rest = rest[:close]
        args = separate_args(rest, ",", False, GOSUB_MAX_ARGS)
    place = ch.parse_goto(label)
    if place is None:
        ch.error(f"Gosub address is invalid: '{data}'")
        return -1
    previous = 0
    while ch.lookup(f"ARG{previous + 1}") is not None:
        previous += 1
    ch.stack.append(_Frame((ch.context, ch.exten, ch.priority + 1)))
    for i in range(max(len(args), previous)):
        ch.set_local(f"ARG{i + 1}", args[i] if i < len(args) else "")
    ch.jump(*place)
    return 0


def _app_return(ch, data):
    if not ch.stack:
        ch.warning("Return without Gosub: stack is empty")
        return -1
    frame = ch.stack.pop()
    for name, value in frame.saved.items():
        if value is _MISSING:
            ch.vars.pop(name, None)
        else:
            ch.vars[name] = value
    ch.vars["GOSUB_RETVAL"] = data
    ch.published("GOSUB_RETVAL", data)
    ch.jump(*frame.return_to)
    return 0


def _app_log(ch, data):
    if not data:
        return 0
    args = separate_args(data, ",", True, 2)
    level, text = args[0], args[1] if len(args) > 1 else ""
    if level not in LOG_KINDS or level in ("DEBUG", "VERBOSE", "DTMF"):
        raise NotModelled(f"Log({level},...)")
    ch.run.log.append(LogLine(level, 0, text))
    return 0


def _app_verbose(ch, data):
    args = separate_args(data, ",", True, 2)
    if len(args) == 1:
        level, text = "0", args[0]
    else:
        level, text = args
    if not level.isdigit():
        raise NotModelled(f"Verbose level {level!r}")
    ch.verbose(int(level), text)
    return 0


def _app_noop(ch, data):
    return 0


def _app_hangup(ch, data):
    raise _Hangup()


def _app_agi(ch, data):
    if not data:
        ch.warning("AGI requires an argument (script)")
        return -1
    argv = separate_args(data, ",", True, AGI_MAX_ARGS)
    call = AgiCall(argv[0], argv[1:], data)
    ch.run.agi_calls.append(call)
    for name, value in ch.agi(call).items():
        ch.vars[name] = raw(value)
        ch.published(name, ch.vars[name])
    return 0


APPLICATIONS = {
    "set": _app_set,
    "goto": _app_goto,
    "gotoif": _app_gotoif,
    "execif": _app_execif,
    "gosub": _app_gosub,
    "return": _app_return,
    "log": _app_log,
    "verbose": _app_verbose,
    "noop": _app_noop,
    "hangup": _app_hangup,
    "agi": _app_agi,
}
