#!/usr/bin/python3
"""Sends one message through the built program, the way the PBX would run it.

A sample message API is started on 127.0.0.1, the program is run by the
simulated AGI host with ten sample arguments, and both sides are shown: the
AGI exchange with the channel variables it set, and the request the API
received.  Nothing outside this machine is contacted.

    tools/demo.py [build/hollowmere_agi]

Exits 0 only when the message arrived intact and the program reported
SUCCESS.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agi_host  # noqa: E402
from sample_api import API_PATH, SampleApi, format_request  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PROGRAM = os.path.join(REPO, "build", "hollowmere_agi")

TOKEN = "demo-7f3c9a41e2"
MESSAGE = 'Hello, "Front Desk" (room 12) [late check-out], thanks!'
RECIPIENT = "sip:1001@pbx.example.test"


def heading(text):
    print()
    print("== %s ==" % text)


def main(argv):
    program = argv[1] if len(argv) > 1 else DEFAULT_PROGRAM
    if not os.access(program, os.X_OK):
        print("demo: no program at %s; build it first "
              "(cmake -S . -B build && cmake --build build)" % program, file=sys.stderr)
        return 2

    with SampleApi() as api:
        args = [TOKEN, api.url, "100", RECIPIENT, MESSAGE, "42", "sms", "pjsip",
                "PJSIP/100-00000001", "main"]
        heading("AGI program and arguments")
        print(program)
        for name, value in zip(("apipass", "url", "from", "to", "body", "msgqueueid",
                                "context", "channel", "astchan", "branch"), args):
            if name == "apipass":
                value = value[:4] + "*" * (len(value) - 4)
            print("  %-10s %s" % (name, value))

        env = {"PATH": "/usr/bin:/bin", "TZ": os.environ.get("TZ", "UTC")}
        try:
            run = agi_host.run_agi(program, args, env=env, timeout=90)
        except agi_host.AgiTimeout as e:
            run = e.run
            print("demo: the program did not finish in time", file=sys.stderr)

        heading("AGI exchange (program's command lines, host's replies)")
        print(agi_host.format_exchange(run))
        heading("Outcome")
        print(agi_host.format_result(run))

        heading("Request received by the sample message API")
        if not api.requests:
            print("(none)")
        for request in api.requests:
            print(format_request(request, mask_token=True))

    delivered = (
        run.returncode == 0
        and run.variables.get("CHANNEL_RESULT") == "SUCCESS"
        and len(api.requests) == 1
        and api.requests[0].path == API_PATH
        and api.requests[0].header("Authorization") == "Bearer " + TOKEN
        and api.requests[0].form.get("body") == MESSAGE
        and api.requests[0].form.get("to") == "1001"
    )
    print()
    print("message delivered" if delivered else "message NOT delivered")
    return 0 if delivered else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
