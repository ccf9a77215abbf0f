"""Redirects as the message API's users meet them: method changes, the limit,
odd Location values, and which header fields travel to which host."""

import pytest

from netbed_servers import route_key
from netbed_support import API_PATH, CONTENT_TYPE, FORM, api_url, check_token_kept, describe

API = "http://api.example.test:8080"
FIRST = api_url(API)


@pytest.mark.parametrize("status, method, body", [
    (301, "GET", b""),
    (302, "GET", b""),
    (303, "GET", b""),
    (307, "POST", FORM),
    (308, "POST", FORM),
])
def test_redirect_status_decides_the_next_method(bed, run_program, status, method, body):
    bed.api.reply(FIRST, status, "moving", location=API + "/moved")
    bed.api.reply(API + "/moved", body="stored after move")
    run = run_program(API)
    assert (run.channel_result, run.result) == ("SUCCESS", "stored after move"), describe(bed, run)
    first, second = bed.api.requests
    assert (first.method, first.body) == ("POST", FORM)
    assert (second.method, second.target, second.body) == (method, "/moved", body)
    if method == "GET":
        assert second.header("Content-Length") in (None, "0")
        assert second.header("Transfer-Encoding") is None
    else:
        assert second.header("Content-Length") == str(len(FORM))
    for request in (first, second):
        assert request.header("Content-Type") == CONTENT_TYPE
        assert request.header("Accept-Encoding") == "gzip"
        assert request.version == "HTTP/1.1" and request.header("Upgrade") is None
    assert second.header("Referer") == FIRST
    check_token_kept(bed, [True, True])


@pytest.mark.parametrize("redirects, location", [
    (9, "/hop{}"),
    (10, "/hop{}"),
    (10, "http://api.example.test:8081/hop{}"),
], ids=["9-then-reply", "10-relative", "10-absolute"])
def test_at_most_ten_requests_per_message(bed, run_program, redirects, location):
    # The first request and then /hop1, /hop2, ...: ten requests either way;
    # the tenth is answered with the final reply or with one redirect too many.
    urls = [FIRST]
    for n in range(1, 11):
        port = 8081 if location.startswith("http:") else 8080
        urls.append(f"http://api.example.test:{port}/hop{n}")
    for n in range(redirects):
        bed.api.reply(urls[n], 307, location=location.format(n + 1))
    bed.api.reply(urls[redirects], body="finally")
    run = run_program(API)
    assert [r.url for r in bed.api.requests] == urls[:10], describe(bed, run)
    if redirects < 10:
        assert (run.channel_result, run.result) == ("SUCCESS", "finally")
    else:
        last = location.format(10)
        assert (run.channel_result, run.result) == \
            ("FAILURE", f'Post "{last}": stopped after 10 redirects')
    # Another port is another origin: the token stays with the first.
    check_token_kept(bed, [True] + [not location.startswith("http:")] * 9)


@pytest.mark.parametrize("status, headers", [
    (301, ()), (302, ()), (303, ()), (307, ()), (308, ()),
    # Only the five redirect statuses are followed; a 300 is a reply like any other.
    (300, (("Location", "/elsewhere"),)),
])
def test_redirect_without_location_is_the_final_reply(bed, run_program, status, headers):
    bed.api.reply(FIRST, status, "no way on", headers=headers)
    run = run_program(API)
    assert (run.channel_result, run.result) == ("SUCCESS", "no way on"), describe(bed, run)
    assert len(bed.api.requests) == 1


@pytest.mark.parametrize("location", ["http://[bad", "http://api.example.test:8080/%zz",
                                      "http://api.example.test:80x/next"])
def test_unreadable_location_fails(bed, run_program, location):
    bed.api.reply(FIRST, 302, "see there", location=location)
    run = run_program(API)
    assert run.channel_result == "FAILURE", describe(bed, run)
    assert run.result.startswith('Post "'), run.result
    assert len(bed.api.requests) == 1, describe(bed, run)


@pytest.mark.parametrize("location, reached, authorized", [
    ("/new", "http://api.example.test:8080/new", True),
    ("new", "http://api.example.test:8080/plugins/tarnwick/menu/new", True),
    ("../x", "http://api.example.test:8080/plugins/tarnwick/x", True),
    ("?page=2", f"http://api.example.test:8080{API_PATH}?page=2", True),
    ("/new#part", "http://api.example.test:8080/new", True),
    ("//sub.api.example.test:8080/p", "http://sub.api.example.test:8080/p", False),
    ("//other.example.test:8080/p", "http://other.example.test:8080/p", False),
    ("https://api.example.test:8443/s", "https://api.example.test:8443/s", False),
])
def test_relative_location_is_resolved_against_the_current_url(bed, run_program, location,
                                                               reached, authorized):
    bed.api.reply(FIRST, 307, location=location)
    bed.api.reply(reached, body="resolved")
    run = run_program(API)
    assert (run.channel_result, run.result) == ("SUCCESS", "resolved"), describe(bed, run)
    assert [r.url for r in bed.api.requests] == [FIRST, reached]
    check_token_kept(bed, [True, authorized])


# From the first request's URL to the redirect target: does Authorization go
# along, and does Referer name the first URL? The token goes to the first
# request's origin alone: the same scheme, host and port.
@pytest.mark.parametrize("first, target, authorized, referer", [
    ("http://api.example.test:8080", "http://api.example.test:8080/n", True, True),
    ("https://api.example.test:8443", "https://api.example.test:8443/n", True, True),
    ("http://198.51.100.7:8080", "http://198.51.100.7:8080/n", True, True),
    ("http://api.example.test:8080", "http://api.example.test:8081/n", False, True),
    ("http://api.example.test:8080", "http://api.example.test/n", False, True),
    ("http://api.example.test:8080", "https://api.example.test:8443/n", False, True),
    ("https://api.example.test:8443", "https://api.example.test/n", False, True),
    ("http://api.example.test:8080", "http://sub.api.example.test:8080/n", False, True),
    ("http://sub.api.example.test:8080", "http://api.example.test:8080/n", False, True),
    ("http://api.example.test:8080", "http://other.example.test:8080/n", False, True),
    ("https://api.example.test:8443", "https://other.example.test/n", False, True),
    ("http://198.51.100.7:8080", "http://198.51.100.7:8081/n", False, True),
    ("http://198.51.100.7:8080", "http://api.example.test:8080/n", False, True),
    ("http://api.example.test:8080", "http://198.51.100.7:8080/n", False, True),
    ("http://[2001:db8::7]:8080", "http://[2001:db8::7]:8081/n", False, True),
    ("http://[2001:db8::7]:8080", "http://api.example.test:8080/n", False, True),
    # After the caller chose TLS the token never crosses in the clear, even
    # to the very same host; nor does the https URL leak through Referer.
    ("https://api.example.test:8443", "http://api.example.test:8080/n", False, False),
    ("https://api.example.test:8443", "http://sub.api.example.test:8080/n", False, False),
])
def test_authorization_and_referer_on_redirect(bed, run_program, first, target, authorized,
                                               referer):
    bed.api.reply(api_url(first), 302, location=target)
    bed.api.reply(target, body="after redirect")
    run = run_program(first)
    assert (run.channel_result, run.result) == ("SUCCESS", "after redirect"), describe(bed, run)
    check_token_kept(bed, [True, authorized])
    second = bed.api.requests[1]
    assert second.header("Content-Type") == CONTENT_TYPE
    assert second.header("Referer") == (api_url(first) if referer else None), describe(bed)


# A chain of 303s, each turning the request into a GET: Authorization goes
# by the first request's origin alone, whatever lies in between; Referer
# always names the hop before.
@pytest.mark.parametrize("chain, authorized", [
    (["http://api.example.test:8080", "http://api.example.test:8081/a"], [True, False]),
    (["http://api.example.test:8080", "http://other.example.test:8080/a",
      "http://api.example.test:8080/b"], [True, False, True]),
    (["http://api.example.test:8080", "http://other.example.test:8080/a",
      "http://sub.api.example.test:8080/b"], [True, False, False]),
    (["http://sub.api.example.test:8080", "http://api.example.test:8080/a",
      "http://sub.api.example.test:8080/b"], [True, False, True]),
    (["https://api.example.test:8443", "http://api.example.test:8080/a",
      "https://api.example.test:8443/b"], [True, False, True]),
])
def test_authorization_through_a_chain(bed, run_program, chain, authorized):
    urls = [api_url(chain[0])] + chain[1:]
    for here, there in zip(urls, urls[1:]):
        bed.api.reply(here, 303, location=there)
    bed.api.reply(urls[-1], body="end of chain")
    run = run_program(chain[0])
    assert (run.channel_result, run.result) == ("SUCCESS", "end of chain"), describe(bed, run)
    assert [r.url for r in bed.api.requests] == [route_key(u) for u in urls]
    check_token_kept(bed, authorized)
    for before, request in zip(urls, bed.api.requests[1:]):
        downgrade = before.startswith("https:") and request.scheme == "http"
        assert request.header("Referer") == (None if downgrade else before), describe(bed)
        assert request.header("Content-Type") == CONTENT_TYPE


def test_referer_and_requests_never_show_user_information(bed, run_program):
    base = "http://joe:hunter2@api.example.test:8080"
    bed.api.reply(FIRST, 307, location="http://api.example.test:8080/b")
    bed.api.reply("http://api.example.test:8080/b", 302, location="/c")
    bed.api.reply("http://api.example.test:8080/c", body="done")
    run = run_program(base)
    assert (run.channel_result, run.result) == ("SUCCESS", "done"), describe(bed, run)
    assert [r.header("Referer") for r in bed.api.requests] == \
        [None, FIRST, "http://api.example.test:8080/b"]
    check_token_kept(bed, [True, True, True])
    for request in bed.api.requests:
        assert b"hunter2" not in request.raw and b"joe" not in request.raw
