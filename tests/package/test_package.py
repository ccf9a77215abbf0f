"""The Debian package and the install rules, checked on what they produce.

The package is built from the CMake build directory named by
HOLLOWMERE_BUILD_DIR (ctest sets it) into a scratch directory, unpacked into
a scratch root with dpkg-deb, and the programs in it are run from there;
nothing is installed on the machine. Its maintainer scripts run under dpkg
in a scratch root of their own.
"""

import gzip
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools"))

from sample_api import Reply, SampleApi, closed_port  # noqa: E402

AGI_PATH = "var/lib/asterisk/agi-bin/hollowmere_agi"
SERVER_PATH = "usr/sbin/hollowmere_fastagi"
UNIT_DIR = "lib/systemd/system"
SERVICE = "hollowmere_fastagi.service"
SOCKET = "hollowmere_fastagi.socket"
DEFAULT_FILE = "etc/default/hollowmere_fastagi"
CONFIG_FILE = "etc/hollowmere/hollowmere_fastagi.conf"
MAN_PAGES = [("usr/share/man/man1", "hollowmere_agi.1.gz", b".TH HOLLOWMERE_AGI 1 "),
             ("usr/share/man/man8", "hollowmere_fastagi.8.gz", b".TH HOLLOWMERE_FASTAGI 8 ")]

# Asterisk's environment block, then one reply line for each of the two
# commands the program writes.
AGI_INPUT = (b"agi_request: hollowmere_agi\n"
             b"agi_channel: PJSIP/100-00000001\n"
             b"\n"
             b"200 result=1\n"
             b"200 result=1\n")
TOO_FEW_ARGUMENTS_OUTPUT = (b"SET VARIABLE CHANNEL_RESULT FAILURE\n"
                            b"SET VARIABLE RESULT \"Not enough arguments provided\"\n")


def run(*command, **options):
    options.setdefault("timeout", 300)
    result = subprocess.run(command, capture_output=True, **options)
    # CPack and dpkg explain their failures on their own output; show it.
    assert result.returncode == 0, "%s failed (%d):\n%s\n%s" % (
        " ".join(command), result.returncode, result.stdout, result.stderr)
    return result


@pytest.fixture(scope="module")
def build_dir():
    path = os.environ.get("HOLLOWMERE_BUILD_DIR")
    if not path or not os.path.isfile(os.path.join(path, "CPackConfig.cmake")):
        pytest.fail("HOLLOWMERE_BUILD_DIR must name a configured and built CMake build "
                    "directory (got %r)" % path)
    return path


@pytest.fixture(scope="module")
def package(build_dir, tmp_path_factory):
    """(path of the .deb, root it was unpacked into)."""
    out = tmp_path_factory.mktemp("cpack")
    # -B keeps the package and CPack's staging tree out of the build tree.
    run(os.environ.get("HOLLOWMERE_CPACK", "cpack"), "-G", "DEB",
        "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", str(out))
    debs = sorted(out.glob("*.deb"))
    assert len(debs) == 1, debs
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(debs[0]), str(root))
    return debs[0], root


def test_package_puts_programs_man_pages_and_root_only_default_file_in_place(package):
    _, root = package
    for program in (root / AGI_PATH, root / SERVER_PATH):
        assert program.is_file() and os.access(program, os.X_OK)
    for directory, name, header in MAN_PAGES:
        assert sorted(p.name for p in (root / directory).iterdir()) == [name]
        page = gzip.decompress((root / directory / name).read_bytes())
        assert page.startswith(header)
        # -ww turns every formatting problem into a message on standard error.
        rendered = subprocess.run(["groff", "-man", "-ww", "-z"], input=page,
                                  capture_output=True, timeout=60)
        assert (name, rendered.returncode, rendered.stderr) == (name, 0, b"")
    # It may come to hold a proxy password.
    assert stat.S_IMODE((root / DEFAULT_FILE).stat().st_mode) == 0o600
    # The profiles name where the tokens are; no token comes with the package.
    assert stat.S_IMODE((root / CONFIG_FILE).stat().st_mode) == 0o640
    assert sorted(p.name for p in (root / "etc/hollowmere").iterdir()) == [
        "hollowmere_fastagi.conf"]
    # As shipped, all commented out, it serves the ten-argument form alone;
    # so does the empty credential the unit passes when the file is gone.
    empty = root / "empty.conf"
    empty.write_text("\n")
    for config in (root / CONFIG_FILE, empty):
        checked = run(str(root / SERVER_PATH), "--config", str(config), "--check-config")
        assert checked.stdout == b"%s: good; profiles: none\n" % bytes(config)


def test_units_name_the_packaged_server_and_verify_clean(package):
    _, root = package
    service = (root / UNIT_DIR / SERVICE).read_text()
    assert ("\nExecStart=/%s --config ${CREDENTIALS_DIRECTORY}/hollowmere_fastagi.conf "
            "--outbox /var/lib/hollowmere $HOLLOWMERE_FASTAGI_OPTIONS\n" % SERVER_PATH) in service
    # The outbox: a directory systemd makes for the dynamic user and keeps,
    # closed to others, as its entries can hold tokens.
    assert "\nStateDirectory=hollowmere\nStateDirectoryMode=0700\n" in service
    assert "\nEnvironmentFile=-/%s\n" % DEFAULT_FILE in service
    # The profiles and the token reach the sandboxed server as credentials,
    # and a missing file is no failure of its own.
    for credential, path in (("hollowmere_fastagi.conf", "/" + CONFIG_FILE),
                             ("token", "/etc/hollowmere/token")):
        assert "\nLoadCredential=%s:%s\nSetCredential=%s:\\n\n" % (
            credential, path, credential) in service
    units = ["/%s/%s" % (UNIT_DIR, unit) for unit in (SERVICE, SOCKET)]
    # The scratch root has no system units: errors in the targets the units
    # hook into are not ours to report. Pages are looked for below instead
    # of with man, which a build machine may lack.
    verified = subprocess.run(
        ["systemd-analyze", "verify", "--recursive-errors=no", "--man=no",
         "--root", str(root), *units], capture_output=True, text=True, timeout=60)
    assert (verified.returncode, verified.stderr) == (0, "")
    for unit in units:
        pages = re.findall(r"^Documentation=man:(\S+)\((\d)\)$",
                           (root / unit.lstrip("/")).read_text(), re.MULTILINE)
        assert pages and all(
            (root / ("usr/share/man/man%s/%s.%s.gz" % (section, name, section))).is_file()
            for name, section in pages), (unit, pages)
    # Exposure 1.2 ("OK") at most: the sandbox must not lose a setting.
    security = subprocess.run(
        ["systemd-analyze", "security", "--offline=yes", "--threshold=12",
         "--root", str(root), SERVICE], capture_output=True, text=True, timeout=60)
    assert security.returncode == 0, security.stdout


def owning_package(library):
    """The Debian package that ships `library` (a path as ldd prints it)."""
    # With merged /usr a library can be reached as /lib/... or /usr/lib/...,
    # but dpkg knows each file under one of the two only.
    candidates = []
    for path in (library, os.path.realpath(library)):
        candidates.append(path)
        candidates.append(path[4:] if path.startswith("/usr/") else "/usr" + path)
    for path in candidates:
        found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0]
    raise AssertionError("no installed package ships %s" % library)


def linked_packages(program):
    """(sonames the program needs, the packages that ship them)."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        run("readelf", "-d", program, text=True).stdout)
    listing = run("ldd", program, text=True).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", listing, re.MULTILINE))
    # The dynamic loader is listed by its path alone.
    resolved.update((os.path.basename(path), path)
                    for path in re.findall(r"^\s*(/\S+) \(", listing, re.MULTILINE))
    return set(needed), {owning_package(resolved[soname]) for soname in needed}


def test_depends_names_exactly_the_packages_of_the_linked_libraries(package):
    deb, root = package
    needed, expected = set(), set()
    for program in (AGI_PATH, SERVER_PATH):
        sonames, packages = linked_packages(str(root / program))
        needed |= sonames
        expected |= packages

    depends = run("dpkg-deb", "-f", str(deb), "Depends", text=True).stdout
    # "libc6 (>= 2.34), libfoo1 | libfoo1t64" -> package names only
    listed = {re.sub(r"[\s(].*", "", alternative.strip())
              for field in depends.split(",") for alternative in field.split("|")}
    assert "libc6" in listed
    # A static libcurl must not drag in Debian's shared one, and a shared one
    # must be declared.
    assert ("libcurl4" in listed) == ("libcurl.so.4" in needed)
    assert listed == expected


def test_unpacked_program_runs_and_tells_the_package_version(package):
    deb, root = package
    result = subprocess.run([str(root / AGI_PATH), "only", "three", "arguments"],
                            input=AGI_INPUT, capture_output=True, timeout=30,
                            env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
    assert (result.returncode, result.stdout) == (0, TOO_FEW_ARGUMENTS_OUTPUT)
    version = run("dpkg-deb", "-f", str(deb), "Version", text=True).stdout.strip()
    upstream = version.rpartition("-")[0]  # without the packaging's revision
    shown = run(str(root / AGI_PATH), "--version").stdout
    assert shown == b"hollowmere_agi %s\n" % upstream.encode()


def test_package_has_what_debian_asks_and_passes_lintian(package):
    deb, root = package
    doc = root / "usr/share/doc/hollowmere-agi"
    copyright = (doc / "copyright").read_text()
    assert copyright.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert re.search(r"^Files: \*\nCopyright: .+\nLicense: \S+", copyright, re.M), copyright
    # The changelog's latest entry is the package's version.
    top = gzip.decompress((doc / "changelog.Debian.gz").read_bytes()).decode().splitlines()[0]
    version = run("dpkg-deb", "-f", str(deb), "Version", text=True).stdout.strip()
    assert top.startswith("hollowmere-agi (%s) " % version), top
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    # Errors and warnings fail; each tag that stays is overridden with its reason.
    checked = subprocess.run(["lintian", "--fail-on", "error,warning", str(deb)],
                             capture_output=True, text=True, timeout=300)
    assert (checked.returncode, checked.stdout) == (0, ""), checked.stdout + checked.stderr


def connect(port, timeout=30):
    """A connection to `port` on loopback once something listens there."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=timeout)
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


TOKEN = "package-test-token"
BODY = "first line\nsecond line"


def fastagi_session(port, url):
    """One session as Asterisk holds it: the network header and the block,
    one write per line and values raw, then a reply to each command until
    the server closes. Returns the commands."""
    arguments = [TOKEN, url, "100", "sip:1001@pbx.example.test", BODY, "42",
                 "messages", "pjsip", "Message/ast_msg_queue", "main"]
    lines = ["agi_network: yes", "agi_network_script: hollowmere",
             "agi_request: agi://127.0.0.1/hollowmere",
             "agi_channel: Message/ast_msg_queue", "agi_uniqueid: 1700000000.7"]
    lines += ["agi_arg_%d: %s" % (n, value) for n, value in enumerate(arguments, 1)]
    commands = []
    with connect(port) as connection:
        for line in lines + [""]:
            connection.sendall(line.encode() + b"\n")
        for command in connection.makefile("rb"):
            commands.append(command)
            connection.sendall(b"200 result=1\n")
    return commands


@pytest.mark.parametrize("activated", [False, True], ids=["own-listener", "socket-activated"])
def test_packaged_server_serves_a_session_tells_systemd_and_stops_on_sigterm(
        package, tmp_path, activated):
    _, root = package
    server = str(root / SERVER_PATH)
    port = closed_port()
    notify_path = str(tmp_path / "notify")
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC", "NOTIFY_SOCKET": notify_path}
    if activated:
        # As systemd does it: listen, start the server at the first
        # connection and pass it the socket (LISTEN_FDS). -E passes variables.
        command = ["systemd-socket-activate", "-l", "127.0.0.1:%d" % port,
                   "-E", "NOTIFY_SOCKET", "-E", "TZ", server]
    else:
        command = [server, "--listen", "127.0.0.1:%d" % port]
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    with SampleApi(Reply(body=b"queued")) as api, notify:
        notify.bind(notify_path)
        notify.settimeout(30)
        process = subprocess.Popen(command, env=env, stderr=subprocess.PIPE)
        try:
            commands = fastagi_session(port, api.url)
            assert notify.recv(4096).startswith(b"READY=1\n")
            # Socket activation execs the server in place: same process.
            process.send_signal(signal.SIGTERM)
            assert notify.recv(4096) == b"STOPPING=1"
            _, log = process.communicate(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    assert process.returncode == 0, log
    assert commands == [b"SET VARIABLE CHANNEL_RESULT SUCCESS\n", b"SET VARIABLE RESULT queued\n"]
    [request] = api.requests
    assert request.header("Authorization") == "Bearer " + TOKEN
    assert request.form["body"] == BODY
    assert log.endswith(b" stopped after 1 sessions; 0 cut short\n"), log


@pytest.fixture
def dpkg_root(tmp_path):
    """(a scratch root with an empty dpkg database, dpkg working on it).

    The maintainer scripts run from the host with DPKG_ROOT set, which
    deb-systemd-helper honours. The libraries the package depends on are
    not in that database, hence --force-depends."""
    root = tmp_path / "dpkg-root"
    for directory in ("info", "updates", "triggers"):
        (root / "var/lib/dpkg" / directory).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()

    def dpkg(*args):
        return run("dpkg", "--root", str(root), "--force-script-chrootless", "--force-depends",
                   "--log=/dev/null", *args, text=True)
    return root, dpkg


def unit_links(root):
    """Every link below /etc/systemd/system of `root`, with its target."""
    base = root / "etc/systemd/system"
    return {str(link.relative_to(base)): os.readlink(link)
            for link in base.rglob("*") if link.is_symlink()}


SOCKET_ENABLED = {"sockets.target.wants/" + SOCKET: "/%s/%s" % (UNIT_DIR, SOCKET)}
SERVICE_ENABLED = {"multi-user.target.wants/" + SERVICE: "/%s/%s" % (UNIT_DIR, SERVICE)}


def test_maintainer_scripts_enable_the_socket_mask_on_removal_and_purge_every_trace(
        package, dpkg_root):
    deb, _ = package
    root, dpkg = dpkg_root
    dpkg("-i", str(deb))
    assert unit_links(root) == SOCKET_ENABLED
    # The outbox as systemd lays out a DynamicUser= service's state directory.
    outbox = root / "var/lib/private/hollowmere"
    outbox.mkdir(parents=True)
    (outbox / "outbox.db").write_bytes(b"entries")
    (root / "var/lib/hollowmere").symlink_to("private/hollowmere")
    status = dpkg("-s", "hollowmere-agi").stdout
    assert "\nConffiles:\n /%s " % DEFAULT_FILE in status
    assert "\n /%s " % CONFIG_FILE in status
    dpkg("-r", "hollowmere-agi")
    # Links and the default file stay until purge; masks keep the links from
    # starting anything meanwhile.
    assert unit_links(root) == {**SOCKET_ENABLED, SOCKET: "/dev/null", SERVICE: "/dev/null"}
    assert (root / DEFAULT_FILE).is_file()
    # Removal keeps the messages still to deliver; purge takes them.
    assert (root / "var/lib/hollowmere/outbox.db").read_bytes() == b"entries"
    dpkg("-i", str(deb))
    assert unit_links(root) == SOCKET_ENABLED
    dpkg("-P", "hollowmere-agi")
    assert list(root.rglob("*hollowmere*")) == []


def test_upgrade_keeps_the_administrators_choice_and_purge_removes_its_links(
        package, dpkg_root):
    deb, _ = package
    root, dpkg = dpkg_root
    dpkg("-i", str(deb))
    # The server on its own instead of socket-activated.
    run("systemctl", "--root", str(root), "disable", SOCKET)
    run("systemctl", "--root", str(root), "enable", SERVICE)
    # The same version again runs postinst as an upgrade does.
    dpkg("-i", str(deb))
    assert unit_links(root) == SERVICE_ENABLED
    dpkg("-P", "hollowmere-agi")
    assert unit_links(root) == {}


def test_cmake_install_keeps_every_path_below_destdir_and_the_prefix(build_dir, tmp_path):
    stage = tmp_path / "stage"
    prefix = tmp_path / "prefix"

    def install():
        run(os.environ.get("HOLLOWMERE_CMAKE", "cmake"), "--install", build_dir,
            "--prefix", str(prefix), env={**os.environ, "DESTDIR": str(stage)})
    install()
    staged = stage / str(prefix).lstrip("/")
    assert os.access(stage / AGI_PATH, os.X_OK)
    assert os.access(staged / "sbin/hollowmere_fastagi", os.X_OK)
    for directory, name, _ in MAN_PAGES:
        assert (staged / "share" / os.path.relpath(directory, "usr/share") / name).is_file()
    # Below any prefix but /usr the units and the default file stay below
    # it too, clear of the package's, and name the server installed there.
    service = (staged / UNIT_DIR / SERVICE).read_text()
    assert "\nExecStart=%s/sbin/hollowmere_fastagi " % prefix in service
    assert "\nEnvironmentFile=-%s/%s\n" % (prefix, DEFAULT_FILE) in service
    assert (staged / UNIT_DIR / SOCKET).is_file()
    assert "\nLoadCredential=token:%s/etc/hollowmere/token\n" % prefix in service
    default = staged / DEFAULT_FILE
    assert stat.S_IMODE(default.stat().st_mode) == 0o600
    config = staged / CONFIG_FILE
    assert stat.S_IMODE(config.stat().st_mode) == 0o640
    # The default file and the profiles are the administrator's once there.
    default.write_text("HOLLOWMERE_FASTAGI_OPTIONS=--threads=1\n")
    config.write_text("[crm]\n")
    install()
    assert default.read_text() == "HOLLOWMERE_FASTAGI_OPTIONS=--threads=1\n"
    assert config.read_text() == "[crm]\n"
    # Nothing may bypass DESTDIR.
    assert not prefix.exists()


def test_packagers_build_needs_no_test_tool(tmp_path):
    # Debian's shared libcurl keeps this to a configure step of seconds; the
    # lean one would be built first.
    build = tmp_path / "build"
    run(os.environ.get("HOLLOWMERE_CMAKE", "cmake"), "-S", REPO, "-B", str(build),
        "-DBUILD_TESTING=OFF", "-DHOLLOWMERE_LEAN_CURL=OFF",
        "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")
    cache = (build / "CMakeCache.txt").read_text()
    assert not re.search(r"^(PYTHON3|UNSHARE)[:-]", cache, re.MULTILINE)
    targets = run(os.environ.get("HOLLOWMERE_CMAKE", "cmake"), "--build", str(build),
                  "--target", "help", text=True).stdout
    assert re.search(r"^\.\.\. hollowmere_agi$", targets, re.MULTILINE)
    assert re.search(r"^\.\.\. package$", targets, re.MULTILINE)
    assert "unit_tests" not in targets
