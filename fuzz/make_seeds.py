#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/<target>/ (run it after changing
a target's input format; the files are kept in the repository).

Targets that use FuzzedDataProvider read strings from the front of the
input and numbers and booleans from its end; Provider below builds inputs
in that layout.
"""

import gzip
import os
import shutil
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


class Provider:
    """Builds an input the way FuzzedDataProvider takes it apart."""

    def __init__(self):
        self.front = b""
        self.back = b""  # consumed from the last byte backwards

    def string(self, text):
        if isinstance(text, str):
            text = text.encode()
        # A backslash and any other byte end the string; two backslashes
        # stand for one.
        self.front += text.replace(b"\\", b"\\\\") + b"\\Z"
        return self

    def rest(self, text):
        if isinstance(text, str):
            text = text.encode()
        self.front += text
        return self

    def byte(self, value):
        self.back = bytes([value]) + self.back
        return self

    def build(self):
        return self.front + self.back


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def run_of_x(count):
    """agi_input_fuzzer's short form of `count` bytes of 'x'."""
    return b"\xfe" + count.to_bytes(2, "big")


def agi_input():
    block = (b"agi_request: hollowmere_agi\nagi_channel: PJSIP/100-00000001\n"
             b"agi_language: en\nagi_arg_1: tok\nagi_arg_2: http://127.0.0.1:8080\n\n")
    replies = b"200 result=1\n200 result=1\n"
    write("agi_input_fuzzer", "block_and_replies", b"\x00" + block + replies)
    write("agi_input_fuzzer", "crlf_through_pipe", b"\x01" + (block + replies).replace(b"\n", b"\r\n"))
    write("agi_input_fuzzer", "blank_line_in_argument", b"\x03" + block.replace(
        b"agi_arg_1: tok\n", b"agi_arg_1: first\n\nsecond paragraph\n") + replies)
    write("agi_input_fuzzer", "ends_without_empty_line", b"\x00agi_request: x\nagi_channel: PJSIP/1")
    write("agi_input_fuzzer", "unicode_spaces_and_bad_utf8",
          b"\x00\xc2\xa0 agi_x\xe3\x80\x80: \xe2\x80\xa8v:w\xc2\x85\r\n\xff\xfe\x00\x00: \xc2\n"
          b"no colon\n   \nagi_x: later\n\n\x00reply\n")
    write("agi_input_fuzzer", "longest_line", b"\x00a: " + run_of_x(65532) + b"\n\n200\n")
    write("agi_input_fuzzer", "line_one_too_long", b"\x00a: " + run_of_x(65533) + b"\n\n")
    write("agi_input_fuzzer", "longest_line_with_cr", b"\x81a: " + run_of_x(65531) + b"\r\n\n")
    write("agi_input_fuzzer", "longest_last_line", b"\x00" + run_of_x(65535))
    write("agi_input_fuzzer", "long_reply", b"\x02\n" + run_of_x(40000) + run_of_x(30000) + b"\n")


def set_variable():
    def seed(name, tail, count=0, filler=b"a"):
        write("set_variable_fuzzer", name, count.to_bytes(2, "little") + filler + tail)

    seed("plain", b"queued")
    seed("json", b'{"status": "queued", "path": "C:\\\\dir"}')
    seed("line_breaks", b"first\r\nsecond\rthird\n")
    seed("unicode_white_space", b"\xe2\x80\x83 \xc2\x85value\t\xe3\x80\x80\n")
    seed("empty", b"")
    seed("only_white_space", b" \t\r\n\xc2\xa0")
    seed("invalid_utf8", b"\xff\xc3 \xe2\x82 \xf0\x9f\x98")
    seed("cut_in_quotes", b'""""\\\\', 8164, b"a")
    seed("cut_in_multibyte", "€€€€".encode(), 8160, b" ")
    seed("cut_unquoted", b"abcdefgh", 8164, b"b")
    seed("all_quotes", b"", 5000, b'"')
    seed("all_backslashes", b"x", 4090, b"\\")
    # The host reads the line as a C string: a value that starts with NUL
    # once left it "SET VARIABLE RESULT" with no value at all.
    seed("regression_leading_nul", b"\x00ok")


def form_encoding():
    p = Provider()
    for name, value in [("action", "send"), ("body", "Hi there!"), ("to", "sip:1001@host"),
                        ("astchan", "PJSIP/100-00000001"), ("body", "a&b=c+d%e")]:
        p.string(name).string(value)
    write("form_encoding_fuzzer", "fields", p.byte(5).build())
    p = Provider().string("").string("").string("\x00\xff").string("é ü\r\n")
    write("form_encoding_fuzzer", "empty_and_binary", p.byte(2).build())


def request_url():
    def seed(name, password, https, rest, location):
        p = Provider().byte(1).string(password).byte(1 if https else 0)
        write("request_url_fuzzer", name, p.string(rest).rest(location).build())

    def plain(name, purl, location):
        write("request_url_fuzzer", name, Provider().byte(0).string(purl).rest(location).build())

    seed("secret_path_redirect", "", False, "host.example:8080/prefix", "/elsewhere?x=1")
    seed("secret_https_to_http", "%41b", True, "api.example", "http://api.example/")
    seed("secret_other_host", ":more", True, "a.example/", "//b.example:444/p#f")
    seed("secret_ipv6", "p", False, "[::1]:80/", "../x")
    seed("secret_query_fragment", "p", False, "h/?q=1#frag", "")
    plain("plain_base", "http://127.0.0.1:8080", "https://sub.127.0.0.1/")
    plain("userinfo_no_password", "https://user@example.com/base/", "?only=query")
    plain("no_scheme", "example.com:8080/path", "")
    plain("control_bytes", b"http://h/\x01\x7f\xff\"\\", "")
    # A password with a byte a URL can't hold made the parse error quote
    # the whole URL, password and all.
    seed("regression_password_in_parse_error", " x", False, "host", "")
    # A second at-sign: the parser took the host before it and left
    # "@127.0.0.2:8081/" as the path, so the redirect policy judged one host
    # while the URL without user information went to another, token and all.
    plain("regression_second_at_sign_moves_host", "http://127.0.0.1:8080",
          "http://x@127.0.0.1@127.0.0.2:8081/next")


def proxy_choice():
    def seed(name, cgi, http_proxy, https_proxy, no_proxy, scheme, target, host="", port=""):
        p = Provider().byte(cgi).string(http_proxy).string(https_proxy).string(no_proxy)
        p.byte(scheme).string(target).string(host).string(port).string("other.example")
        write("proxy_choice_fuzzer", name, p.build())

    seed("https_via_socks", 0, "proxy:3128", "socks5://s:1080", "", 1, "api.example/")
    seed("no_proxy_list", 0, "http://p:3128", "https://p:3128",
         ".example.com, 10.0.0.0/8,[::1]:443,*.corp,host:8080", 0, "a.example.com:80/",
         "host", "8080")
    seed("cgi_refusal", 1, "p:3128", "", "*", 0, "localhost/")
    seed("loopback_v6", 0, "p", "p", "", 1, "[::ffff:127.0.0.1]/", "::1", "443")
    seed("cidr", 0, "p", "p", "192.168.0.0/16,2001:db8::/32", 1, "192.168.4.4",
         "2001:db8::1", "")
    seed("unsupported_scheme", 0, "ftp://p", "HTTPS://P:1", "", 2, "http://x/")


def gzip_decoder():
    def seed(name, body, piece_seed=0):
        write("gzip_decoder_fuzzer", name, bytes([piece_seed]) + body)

    hello = gzip.compress(b'{"status":"queued"}\n', mtime=0)
    seed("member", hello)
    seed("member_in_pieces", hello, 7)
    seed("two_members", hello + gzip.compress(b"second", mtime=0), 3)
    seed("empty_member", gzip.compress(b"", mtime=0))
    seed("large_output", gzip.compress(b"\0" * 40000, mtime=0), 1)
    seed("truncated", hello[:-5])
    seed("trailing_garbage", hello + b"garbage", 2)
    # FEXTRA, FNAME, FCOMMENT and FHCRC in one header.
    header = (b"\x1f\x8b\x08\x1e\0\0\0\0\0\xff" + b"\x04\0abcd" + b"name\0" + b"comment\0")
    header += (zlib.crc32(header) & 0xFFFF).to_bytes(2, "little")
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = b"with every header field"
    deflated = compressor.compress(data) + compressor.flush()
    trailer = zlib.crc32(data).to_bytes(4, "little") + len(data).to_bytes(4, "little")
    seed("header_fields", header + deflated + trailer, 5)


def fastagi_session():
    block = (b"agi_network: yes\nagi_uniqueid: 1\nagi_arg_1: t\nagi_arg_2: http://h\n"
             b"agi_arg_3: f\nagi_arg_4: sip:1@h\nagi_arg_5: a\n\nb\nagi_arg_6: 6\n"
             b"agi_arg_7: 7\nagi_arg_8: 8\nagi_arg_9: 9\nagi_arg_10: 10\n\n")
    replies = b"HANGUP\n200 result=1\n520-x\ny\n520 z\n"
    write("fastagi_session_fuzzer", "block_and_replies", b"\x05\x00" + block + replies)
    values = [b"tok", b"http://h", b"100", b"sip:1001@pbx", b"line one\n\nline three\n",
              b"7", b"sms", b"pjsip", b"PJSIP/1", b"main"]
    write("fastagi_session_fuzzer", "arguments_with_blank_lines", b"\x07\x01" + b"\xff".join(values))
    message = [b'"Al" <sip:al@h>', b"pjsip:1001@h", b"1) Agenda:\n\n200 result=1 (x)\nHANGUP",
               b"id@h", b"34", b'"Al" <sip:al@h:5060>;tag=1']
    write("fastagi_session_fuzzer", "profile_message", b"\x05\x03" + b"\xff".join(message))
    dropped = [b'"Zo     rsted" <sip:100@h>', b"pjsip:1001@h", b"", b"id@h", b"1024",
               '"Zoë Ørsted" <sip:100@h>;tag=1'.encode()]
    write("fastagi_session_fuzzer", "profile_dropped_body_utf8_name",
          b"\x05\x03" + b"\xff".join(dropped))
    write("fastagi_session_fuzzer", "profile_fetch_reply",
          b"\x05\x03HANGUP\n200 result=1 (a\x01b\x01c\nd\x01\x01\x01\x01)\n")


def outbox_record():
    def record(profile, values):
        body = bytes([1])
        for field in [profile] + values:
            body += len(field).to_bytes(4, "little") + field
        return body + zlib.crc32(body).to_bytes(4, "little")
    values = [b"tok", b"http://h", b"100", b"1001", b"line one\n\x1b[2J\xff", b"id@h", b"sms",
              b"pjsip", b"PJSIP/1", b"main"]
    write("outbox_record_fuzzer", "ten_arguments", record(b"", values))
    write("outbox_record_fuzzer", "profile", record(b"sales", [b""] + values[1:]))
    write("outbox_record_fuzzer", "empty_values", record(b"", [b""] * 10))


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)
    agi_input()
    set_variable()
    form_encoding()
    request_url()
    proxy_choice()
    gzip_decoder()
    fastagi_session()
    outbox_record()


if __name__ == "__main__":
    main()
