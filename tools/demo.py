#!/usr/bin/python3
"""Sends one message through the built program, the way the PBX would run it,
then through the FastAGI server: with ten arguments, as the one-line
dialplan's profile session, and through its outbox while the web
application is down.

A sample message API is started on 127.0.0.1 and the program is run by the
simulated AGI host with ten sample arguments: the AGI exchange, the channel
variables it set and the request the API received are shown whole. Then the
FastAGI server is started on a free loopback port with an outbox, a metrics
endpoint and a profile `demo` (its configuration and token file in a
temporary directory); for each of its sessions the demo shows the outcome
and whether the API received the same form. For the outbox the API answers
HTTP 503 first: the session is QUEUED, and once the API is back the server
delivers the message with the same Idempotency-Key. One line of /metrics is
shown, and the server is stopped with SIGTERM. Nothing outside this machine
is contacted.

    tools/demo.py [build/hollowmere_agi [build/hollowmere_fastagi]]

Exits 0 only when the message arrived intact each time, each session
ended as it should, and the server stopped with exit status 0.
"""

import os
import re
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agi_host  # noqa: E402
from fastagi_process import FastAgiServer, ServerError, free_port  # noqa: E402
from sample_api import API_PATH, Reply, SampleApi, format_request  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PROGRAM = os.path.join(REPO, "build", "hollowmere_agi")
DEFAULT_SERVER = os.path.join(REPO, "build", "hollowmere_fastagi")

TOKEN = "demo-7f3c9a41e2"
MESSAGE = 'Hello, "Front Desk" (room 12) [late check-out], thanks!'
RECIPIENT = "sip:1001@pbx.example.test"
NAMES = ("apipass", "url", "from", "to", "body", "msgqueueid", "context", "channel",
         "astchan", "branch")
# The sample API's answer: nothing in it reads like the outbox's QUEUED.
TAKEN = Reply(body=b'{"status":"sent","id":1}')
DELIVERED = rb"outbox entry 1 delivered on attempt \d+.*"


def heading(text):
    print("\n== %s ==" % text)


def delivered(requests, form=None):
    """Whether the API received the message once, intact, with the token;
    and with `form` the same form as the first time."""
    return (len(requests) == 1 and requests[0].path == API_PATH
            and requests[0].header("Authorization") == "Bearer " + TOKEN
            and requests[0].form.get("body") == MESSAGE and requests[0].form.get("to") == "1001"
            and form in (None, requests[0].form_pairs))


def through_program(program, args, env, api):
    heading("hollowmere_agi, run as Asterisk runs it")
    print(program)
    for name, value in zip(NAMES, args):
        shown = value[:4] + "*" * (len(value) - 4) if name == "apipass" else value
        print("  %-10s %s" % (name, shown))
    try:
        run = agi_host.run_agi(program, args, env=env, timeout=90)
    except agi_host.AgiTimeout as e:
        run = e.run
        print("demo: the program did not finish in time", file=sys.stderr)
    print(agi_host.format_exchange(run))
    print(agi_host.format_result(run))
    heading("The request the sample message API received")
    for request in api.requests:
        print(format_request(request, mask_token=True))
    return run.variables.get("CHANNEL_RESULT") == "SUCCESS" and delivered(api.requests)


def session(server, api, what, expected="SUCCESS", **options):
    """One FastAGI session, told in a line or two; its run and the requests
    the API received meanwhile."""
    before = len(api.requests)
    try:
        run = agi_host.run_fastagi(server.address, timeout=90, **options)
    except agi_host.AgiTimeout as e:
        run = e.run
        print("demo: the server did not close the session in time", file=sys.stderr)
    result = run.variables.get("CHANNEL_RESULT")
    print("%s: CHANNEL_RESULT = %s" % (what, result))
    if expected != "SUCCESS":
        print("  RESULT = %s" % run.variables.get("RESULT"))
    return result == expected, api.requests[before:]


def same_form(requests, form):
    print("  the API received the same form: %s" % ("yes" if delivered(requests, form) else "NO"))
    return delivered(requests, form)


def outbox_scene(server, api, args, form):
    heading("The outbox: the API down, then back")
    api.reply = Reply(503, b"down for maintenance")
    mark = server.mark()
    queued, first = session(server, api, "the API answering HTTP 503", expected="QUEUED", args=args)
    api.reply = TAKEN
    print("the API back: %s" % server.wait_for(DELIVERED, since=mark).group(0).decode())
    keys = {request.header("Idempotency-Key") for request in first + api.requests[-1:]}
    print("  Idempotency-Key on both attempts: %s" % " ".join(sorted(map(str, keys))))
    return queued and len(first) == 1 and len(keys) == 1 and same_form(api.requests[-1:], form)


def through_server(server_program, args, env, api, form):
    """Whether the message got through as ten arguments, as a profile
    session and through the outbox, each False too when the server did not
    stop cleanly on SIGTERM."""
    heading("hollowmere_fastagi")
    with tempfile.TemporaryDirectory(prefix="hollowmere-demo-") as directory:
        token = os.path.join(directory, "demo.token")
        with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(TOKEN + "\n")
        config = os.path.join(directory, "hollowmere_fastagi.conf")
        with open(config, "w") as f:
            f.write("[demo]\nurl = %s\ntoken-file = %s\nchannel = pjsip\nbranch = main\n"
                    % (api.url, token))
        metrics = "127.0.0.1:%d" % free_port("127.0.0.1")
        options = ["--config", config, "--outbox", os.path.join(directory, "outbox"),
                   "--retry-min", "1", "--retry-max", "1", "--metrics", metrics]
        server = FastAgiServer(server_program, os.path.join(directory, "server.log"), options,
                               env=env)
        try:
            server.start()
            where = "%s:%d" % server.address
            print("%s %s\nlistening on %s" % (server_program, " ".join(options), where))
            ok, requests = session(server, api, "ten arguments, AGI(agi://%s/hollowmere,...)"
                                   % where, args=args)
            with_arguments = ok and same_form(requests, form)
            message = agi_host.Message(sender=args[2], to=RECIPIENT, body=MESSAGE,
                                       data={"Call-ID": args[5]})
            ok, requests = session(server, api, "the profile session, AGI(agi://%s/demo)" % where,
                                   args=[], script="demo", message=message)
            profile = ok and same_form(requests, form)
            outbox = outbox_scene(server, api, args, form)
            heading("One line of http://%s/metrics" % metrics)
            with urllib.request.urlopen("http://%s/metrics" % metrics, timeout=30) as page:
                print(re.search(r'(?m)^\S*outbox_redeliveries_total\{result="delivered"\}.*$',
                                page.read().decode()).group(0))
            heading("hollowmere_fastagi stopped with SIGTERM")
            server.stop()
            print("exit status 0: %s" % server.log().decode(errors="replace").splitlines()[-1])
        except ServerError as e:
            print("demo: %s" % e, file=sys.stderr)
            return False, False, False
        finally:
            server.kill()
    return with_arguments, profile, outbox


def main(argv):
    program = argv[1] if len(argv) > 1 else DEFAULT_PROGRAM
    server_program = argv[2] if len(argv) > 2 else DEFAULT_SERVER
    for path in (program, server_program):
        if not os.access(path, os.X_OK):
            print("demo: nothing to run at %s; build it first "
                  "(cmake -S . -B build && cmake --build build)" % path, file=sys.stderr)
            return 2

    env = {"PATH": "/usr/bin:/bin", "TZ": os.environ.get("TZ", "UTC")}
    with SampleApi(TAKEN) as api:
        args = [TOKEN, api.url, "100", RECIPIENT, MESSAGE, "42", "sms", "pjsip",
                "PJSIP/100-00000001", "main"]
        outcomes = {"hollowmere_agi": through_program(program, args, env, api)}
        form = api.requests[0].form_pairs if api.requests else None
        (outcomes["hollowmere_fastagi"], outcomes["hollowmere_fastagi, profile"],
         outcomes["hollowmere_fastagi, outbox"]) = through_server(server_program, args, env,
                                                                  api, form)

    print()
    width = max(map(len, outcomes)) + 1
    for name, ok in outcomes.items():
        print("through %-*s message %s" % (width, name + ":", "delivered" if ok else "NOT delivered"))
    return 0 if all(outcomes.values()) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
