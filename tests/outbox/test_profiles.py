"""A profile's queued message keeps the profile's name, never its token:
the token is not on disk, and the retry carries the token the profile has
when it is made (after a rotation and SIGHUP, the new one); with the
profile gone, it is a dead letter until the profile is back and retried."""

from agi_host import Message, run_fastagi
from conftest import stop_checked
from outbox_support import Api, Reply, closed_port, delivered, eventually, listed, queued, send

OLD_TOKEN = "crm-token-5b1e7c0d93"
NEW_TOKEN = "crm-rotated-42a8e6f1"
TEN_ARGUMENT_TOKEN = "ten-argument-token-8c31"


def write_config(path, url, token_file, name="crm"):
    path.write_text("[%s]\nurl = %s\ntoken-file = %s\nchannel = pjsip\nbranch = main\n"
                    % (name, url, token_file))
    return str(path)


def reload(server, names):
    mark = server.mark()
    server.send_signal(1)
    server.wait_for(rb"configuration reloaded from \S+: profiles %s\n" % names.encode(),
                    since=mark)


def profile_session(server, message=None):
    run = run_fastagi(server.address, [], script="crm", message=message or Message(),
                      values={"agi_uniqueid": "1733900000.7"}, timeout=60)
    return run.variables


def test_a_retry_carries_the_token_the_profile_has_then(start_server, tool, stored, tmp_path):
    token_file = tmp_path / "crm.token"
    token_file.write_text(OLD_TOKEN + "\n")
    with Api(replies=[Reply(503)]).start() as api:
        config = write_config(tmp_path / "hollowmere_fastagi.conf", api.url, token_file)
        # No retry comes by itself: the operator's retry is the one.
        server = start_server("--config", config, "--retry-min", "60", "--retry-max", "60")
        message = Message(body="Your table is ready")
        entry, why = queued(profile_session(server, message))
        assert why == "the API answered HTTP 503"
        # A ten-argument message's entry holds its token: the search below finds a token.
        dead_url = "http://127.0.0.1:%d" % closed_port()
        queued(send(server, dead_url, "8", apipass=TEN_ARGUMENT_TOKEN))
        held = stored()
        assert TEN_ARGUMENT_TOKEN.encode() in held
        assert OLD_TOKEN.encode() not in held
        kept = listed(tool)[0]
        assert (kept["id"], kept["profile"], kept["url"]) == (entry, "crm", api.url)
        shown = tool("show", str(entry))
        assert b"\ntoken: the profile crm's, when it is sent\n" in shown.stdout
        assert OLD_TOKEN.encode() not in shown.stdout

        token_file.write_text(NEW_TOKEN + "\n")
        reload(server, "crm")
        assert tool("retry", str(entry)).returncode == 0
        delivered(server, entry)
        stop_checked(server)
    first, retry = api.requests
    assert first.header("Authorization") == "Bearer " + OLD_TOKEN
    assert retry.header("Authorization") == "Bearer " + NEW_TOKEN
    assert retry.header("Idempotency-Key") == first.header("Idempotency-Key") == kept["key"]
    assert retry.body == first.body and retry.form["body"] == message.body
    for token in (OLD_TOKEN, NEW_TOKEN):
        assert token.encode() not in server.log()


def test_with_its_profile_gone_a_message_is_a_dead_letter_until_it_is_back(start_server, tool,
                                                                           tmp_path):
    token_file = tmp_path / "crm.token"
    token_file.write_text(OLD_TOKEN + "\n")
    config = tmp_path / "hollowmere_fastagi.conf"
    with Api() as api:
        write_config(config, api.url, token_file)
        server = start_server("--config", str(config), "--retry-min", "60", "--retry-max", "60")
        entry, _ = queued(profile_session(server))
        write_config(config, api.url, token_file, name="sales")
        reload(server, "sales")
        assert tool("retry", str(entry)).returncode == 0
        server.wait_for(rb'ERROR: outbox entry %d moved to the dead letters: no profile "crm" in '
                        rb"the server's configuration\n" % entry)
        # The line comes as the move goes to the store, not once it is there.
        (dead,) = eventually(lambda: listed(tool, "dead"), "the entry among the dead letters")
        assert (dead["id"], dead["profile"]) == (entry, "crm")
        write_config(config, api.url, token_file)
        reload(server, "crm")
        api.start()
        assert tool("retry", str(entry)).returncode == 0
        delivered(server, entry)
        stop_checked(server)
    (request,) = api.requests
    assert request.header("Authorization") == "Bearer " + OLD_TOKEN
    assert request.header("Idempotency-Key") == dead["key"]
