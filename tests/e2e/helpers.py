import re

API_PATH = "/plugins/tarnwick/menu/api.php"
TOKEN = "tok-3f9a1c"
NAMES = ("apipass", "url", "from", "to", "body", "msgqueueid", "context", "channel",
         "astchan", "branch")
DEFAULTS = {"apipass": TOKEN, "from": "100", "to": "1001", "body": "hello",
            "msgqueueid": "7", "context": "sms", "channel": "pjsip",
            "astchan": "PJSIP/100-00000001", "branch": "main"}

# The date-and-time prefix of every dated log line, with its space.
DATED = rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

SUCCESS_LINE = b"SET VARIABLE CHANNEL_RESULT SUCCESS\n"
FAILURE_LINE = b"SET VARIABLE CHANNEL_RESULT FAILURE\n"


def ten_args(url, **values):
    """The ten script arguments in order; `values` replaces defaults by name."""
    merged = dict(DEFAULTS, url=url, **values)
    return [merged[name] for name in NAMES]


def failed_send_cause(stderr):
    """The error text of the two-line failed-send log entry, which must be all of stderr."""
    m = re.fullmatch(DATED + rb"Error on response\.\n\[ERROR\] - (.*)\n", stderr)
    assert m, "not a failed-send log entry: %r" % stderr
    return m.group(1).decode("utf-8", "surrogateescape")
