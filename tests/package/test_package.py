"""The Debian package and the install rules, checked on what they produce.

The package is built from the CMake build directory named by
HOLLOWMERE_BUILD_DIR (ctest sets it) into a scratch directory, unpacked into
a scratch root with dpkg-deb, and the program is run from there; nothing is
installed on the machine.
"""

import gzip
import os
import re
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGI_PATH = "var/lib/asterisk/agi-bin/hollowmere_agi"
MAN_DIR = "usr/share/man/man1"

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


def test_package_puts_program_in_agi_directory_and_man_page_in_man1(package):
    _, root = package
    program = root / AGI_PATH
    assert program.is_file() and os.access(program, os.X_OK)
    assert sorted(p.name for p in (root / MAN_DIR).iterdir()) == ["hollowmere_agi.1.gz"]
    page = gzip.decompress((root / MAN_DIR / "hollowmere_agi.1.gz").read_bytes())
    assert page.startswith(b".TH HOLLOWMERE_AGI 1 ")
    # -ww turns every formatting problem into a message on standard error.
    rendered = subprocess.run(["groff", "-man", "-ww", "-z"], input=page,
                              capture_output=True, timeout=60)
    assert (rendered.returncode, rendered.stderr) == (0, b"")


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


def test_depends_names_exactly_the_packages_of_the_linked_libraries(package):
    deb, root = package
    program = str(root / AGI_PATH)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        run("readelf", "-d", program, text=True).stdout)
    listing = run("ldd", program, text=True).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", listing, re.MULTILINE))
    # The dynamic loader is listed by its path alone.
    resolved.update((os.path.basename(path), path)
                    for path in re.findall(r"^\s*(/\S+) \(", listing, re.MULTILINE))
    expected = {owning_package(resolved[soname]) for soname in needed}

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
    assert run(str(root / AGI_PATH), "--version").stdout == b"hollowmere_agi %s\n" % version.encode()


def test_cmake_install_stages_agi_directory_and_prefix_below_destdir(build_dir, tmp_path):
    stage = tmp_path / "stage"
    prefix = tmp_path / "prefix"
    run(os.environ.get("HOLLOWMERE_CMAKE", "cmake"), "--install", build_dir,
        "--prefix", str(prefix), env={**os.environ, "DESTDIR": str(stage)})
    assert os.access(stage / AGI_PATH, os.X_OK)
    assert (stage / str(prefix).lstrip("/") / "share/man/man1/hollowmere_agi.1.gz").is_file()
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
