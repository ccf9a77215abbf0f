"""The namespace the suites run in, on a root that lacks the files it binds
over: a minimal root has no /etc/hosts, and the test hosts must resolve all
the same, without the machine's own /etc gaining a file."""

import os
import subprocess
import sys

from netbed_support import HOSTS

HERE = os.path.dirname(os.path.abspath(__file__))

# Runs in a namespace of its own: hides /etc/hosts behind an overlay whose
# upper layer holds a whiteout for it, then enters the suites' namespace.
CHILD = r"""
import os, socket, stat, subprocess, sys
sys.path.insert(0, sys.argv[1])
import namespace
tmp = sys.argv[2]
hidden = os.path.join(tmp, "hidden")
os.makedirs(hidden)
subprocess.run(["mount", "--make-rprivate", "/"], check=True)
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", hidden], check=True)
os.makedirs(hidden + "/upper")
os.makedirs(hidden + "/work")
os.mknod(hidden + "/upper/hosts", stat.S_IFCHR | 0o600, os.makedev(0, 0))
subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                f"lowerdir=/etc,upperdir={hidden}/upper,workdir={hidden}/work", "/etc"], check=True)
print("hosts before:", os.path.exists("/etc/hosts"))
namespace.enter("a root without /etc/hosts", tmp, [sys.argv[3]])
print("resolves to:", socket.getaddrinfo("api.example.test", 80, socket.AF_INET)[0][4][0])
print("below, still hidden:", stat.S_ISCHR(os.lstat(hidden + "/upper/hosts").st_mode),
      sorted(os.listdir(hidden + "/upper")))
"""


def test_a_root_without_a_hosts_file_still_gets_the_test_hosts(tmp_path):
    done = subprocess.run(["unshare", "-mn", sys.executable, "-c", CHILD, HERE, str(tmp_path),
                           HOSTS["api.example.test"]],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "hosts before: False",
        f"resolves to: {HOSTS['api.example.test']}",
        # The root below is unchanged: the new file went into the
        # namespace's own layer, and the whiteout hiding it is still there.
        "below, still hidden: True ['hosts']",
    ], done.stderr
