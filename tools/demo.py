#!/usr/bin/python3
"""Sends one message through the built program, the way the PBX would run it,
then the same message through the FastAGI server, with ten arguments and
as the one-line dialplan's profile session.

A sample message API is started on 127.0.0.1, the program is run by the
simulated AGI host with ten sample arguments, and both sides are shown: the
AGI exchange with the channel variables it set, and the request the API
received. Then the FastAGI server is started on a free loopback port with a
profile `demo` in its configuration (written to a temporary directory with
its token file), the host sends it the same message as a ten-argument
FastAGI session and then as AGI(agi://.../demo), where the server reads
the message from the channel, both sides are shown again, and the server is
stopped with SIGTERM. Nothing outside this machine is contacted.

    tools/demo.py [build/hollowmere_agi [build/hollowmere_fastagi]]

Exits 0 only when the message arrived intact each time, each reported
SUCCESS, and the server stopped with exit status 0.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import agi_host  # noqa: E402
from fastagi_process import FastAgiServer, ServerError  # noqa: E402
from sample_api import API_PATH, SampleApi, format_request  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PROGRAM = os.path.join(REPO, "build", "hollowmere_agi")
DEFAULT_SERVER = os.path.join(REPO, "build", "hollowmere_fastagi")

TOKEN = "demo-7f3c9a41e2"
MESSAGE = 'Hello, "Front Desk" (room 12) [late check-out], thanks!'
RECIPIENT = "sip:1001@pbx.example.test"
NAMES = ("apipass", "url", "from", "to", "body", "msgqueueid", "context", "channel",
         "astchan", "branch")


def heading(text):
    print()
    print("== %s ==" % text)


def show_arguments(program, args):
    heading("AGI program and arguments")
    print(program)
    for name, value in zip(NAMES, args):
        if name == "apipass":
            value = value[:4] + "*" * (len(value) - 4)
        print("  %-10s %s" % (name, value))


def show_run(exchange, run, requests):
    heading(exchange)
    print(agi_host.format_exchange(run))
    heading("Outcome")
    print(agi_host.format_result(run))
    heading("Request received by the sample message API")
    if not requests:
        print("(none)")
    for request in requests:
        print(format_request(request, mask_token=True))


def delivered(run, requests):
    return (
        run.agi_status == "SUCCESS"
        and run.variables.get("CHANNEL_RESULT") == "SUCCESS"
        and len(requests) == 1
        and requests[0].path == API_PATH
        and requests[0].header("Authorization") == "Bearer " + TOKEN
        and requests[0].form.get("body") == MESSAGE
        and requests[0].form.get("to") == "1001"
    )


def through_program(program, args, env, api):
    show_arguments(program, args)
    before = len(api.requests)
    try:
        run = agi_host.run_agi(program, args, env=env, timeout=90)
    except agi_host.AgiTimeout as e:
        run = e.run
        print("demo: the program did not finish in time", file=sys.stderr)
    requests = api.requests[before:]
    show_run("AGI exchange (program's command lines, host's replies)", run, requests)
    return delivered(run, requests)


def stop(server):
    """Stops the server as an administrator would; ServerError unless it
    exits 0."""
    heading("FastAGI server stopped with SIGTERM")
    server.stop()
    print("exit status 0; its log:")
    for line in server.log().decode("utf-8", "backslashreplace").splitlines():
        print("  " + line)


def write_profile(directory, api):
    """The server's configuration: the profile `demo`, its token in a file
    of its own that only this user can read."""
    token = os.path.join(directory, "demo.token")
    with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(TOKEN + "\n")
    config = os.path.join(directory, "hollowmere_fastagi.conf")
    with open(config, "w") as f:
        f.write("[demo]\nurl = %s\ntoken-file = %s\nchannel = pjsip\nbranch = main\n"
                % (api.url, token))
    return config


def session(server, api, heading_text, **options):
    """One FastAGI session shown; whether its message got through."""
    before = len(api.requests)
    try:
        run = agi_host.run_fastagi(server.address, timeout=90, **options)
    except agi_host.AgiTimeout as e:
        run = e.run
        print("demo: the server did not close the session in time", file=sys.stderr)
    requests = api.requests[before:]
    show_run(heading_text, run, requests)
    return delivered(run, requests)


def through_server(server_program, args, env, api):
    """Whether the message got through as ten arguments and as a profile
    session, each False too when the server did not stop cleanly on
    SIGTERM."""
    heading("FastAGI server")
    with tempfile.TemporaryDirectory(prefix="hollowmere-demo-") as directory:
        config = write_profile(directory, api)
        server = FastAgiServer(server_program, os.path.join(directory, "server.log"),
                               ["--config", config], env=env)
        try:
            server.start()
            where = "%s:%d" % server.address
            print("%s --config %s listening on %s" % (server_program, config, where))
            print("the same ten arguments, sent as AGI(agi://%s/hollowmere,...)" % where)
            with_arguments = session(server, api, "FastAGI exchange (server's command lines, "
                                     "host's replies)", args=args)
            heading("FastAGI server: the one-line dialplan's profile session")
            print("AGI(agi://%s/demo) with no arguments; the channel carries the message, and "
                  "the profile [demo] the URL and the token" % where)
            message = agi_host.Message(sender=args[2], to=RECIPIENT, body=MESSAGE,
                                       data={"Call-ID": args[5]})
            profile = session(server, api, "FastAGI exchange, profile session", args=[],
                              script="demo", message=message)
            stop(server)
        except ServerError as e:
            print("demo: %s" % e, file=sys.stderr)
            return False, False
        finally:
            server.kill()
    return with_arguments, profile


def main(argv):
    program = argv[1] if len(argv) > 1 else DEFAULT_PROGRAM
    server_program = argv[2] if len(argv) > 2 else DEFAULT_SERVER
    for path in (program, server_program):
        if not os.access(path, os.X_OK):
            print("demo: nothing to run at %s; build it first "
                  "(cmake -S . -B build && cmake --build build)" % path, file=sys.stderr)
            return 2

    env = {"PATH": "/usr/bin:/bin", "TZ": os.environ.get("TZ", "UTC")}
    with SampleApi() as api:
        args = [TOKEN, api.url, "100", RECIPIENT, MESSAGE, "42", "sms", "pjsip",
                "PJSIP/100-00000001", "main"]
        outcomes = {"hollowmere_agi": through_program(program, args, env, api)}
        (outcomes["hollowmere_fastagi"],
         outcomes["hollowmere_fastagi, profile"]) = through_server(server_program, args, env,
                                                                   api)

    print()
    width = max(map(len, outcomes)) + 1
    for name, ok in outcomes.items():
        print("through %-*s message %s" % (width, name + ":", "delivered" if ok else "NOT delivered"))
    return 0 if all(outcomes.values()) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
