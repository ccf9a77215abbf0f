"""Entering the private network and mount namespace that the multi-host
suites run in: test hosts on documentation addresses on the namespace's own
loopback link, a hosts file naming them, and no way to resolve any other
name, so no request can leave the machine whatever the program does."""

import os
import socket
import subprocess

import pytest

from netbed_support import HOSTS


def sh(*argv):
    done = subprocess.run(argv, timeout=30, capture_output=True, text=True)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()}",
                    pytrace=False)


def _ns(pid, kind):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


def _parent(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("PPid:"):
                return int(line.split()[1])
    return 0


def _refusal():
    """Why this process is not in a private namespace pair, or None."""
    links = [name for _, name in socket.if_nameindex()]
    if links != ["lo"]:
        return f"network links {links}: not a fresh network namespace"
    # Some ancestor started us from the outside world; its mount namespace
    # must differ from ours, or the bind mounts below would change the
    # machine's own /etc.
    pid = os.getpid()
    net, mnt = _ns(pid, "net"), _ns(pid, "mnt")
    while pid > 1:
        pid = _parent(pid)
        try:
            if _ns(pid, "net") != net:
                if _ns(pid, "mnt") == mnt:
                    return "the mount namespace is shared with the outside"
                return None
        except OSError:
            break
    return "no process outside this network namespace found to compare the mount namespace with"


# What the namespace binds over; a minimal root may lack any of them.
BOUND = ("/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf")


def _make_room(tmp):
    """Makes the files in BOUND exist in this mount namespace only: /etc gets
    an overlay whose upper layer, on a tmpfs of its own, takes the missing
    ones, so the machine's own /etc never changes."""
    if all(os.path.exists(path) for path in BOUND):
        return
    layer = os.path.join(tmp, "etc-layer")
    os.makedirs(layer)
    sh("mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", layer)
    for part in ("upper", "work"):
        os.makedirs(os.path.join(layer, part))
    sh("mount", "-t", "overlay", "overlay", "-o",
       f"lowerdir=/etc,upperdir={layer}/upper,workdir={layer}/work", "/etc")
    for path in BOUND:
        if not os.path.exists(path):
            if os.path.islink(path):
                os.unlink(path)  # dangling: opening it would make its target
            open(path, "w").close()


def _bind_over(path, content, tmp):
    stand_in = os.path.join(tmp, os.path.basename(path))
    with open(stand_in, "w") as f:
        f.write(content)
    sh("mount", "--bind", stand_in, path)


def enter(suite, tmp, v4_addresses, v6_addresses=()):
    """Sets the namespace up, or fails the session when `suite` runs outside one."""
    why = _refusal()
    if why:
        pytest.fail(f"{suite} runs only inside `unshare -mn` ({why})", pytrace=False)
    sh("mount", "--make-rprivate", "/")
    sh("ip", "link", "set", "lo", "up")
    for address in v4_addresses:
        sh("ip", "addr", "replace", f"{address}/32", "dev", "lo")
    for address in v6_addresses:
        sh("ip", "-6", "addr", "replace", f"{address}/128", "dev", "lo", "nodad")
    _make_room(tmp)
    hosts = "127.0.0.1 localhost\n::1 localhost\n" + "".join(
        f"{address} {name}\n" for name, address in HOSTS.items())
    _bind_over("/etc/hosts", hosts, tmp)
    # Nothing answers on 127.0.0.1:53, so a name outside the hosts file
    # fails here and now, and never travels.
    _bind_over("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", tmp)
    with open("/etc/nsswitch.conf") as f:
        kept = [line for line in f if not line.startswith("hosts:")]
    _bind_over("/etc/nsswitch.conf", "".join(kept) + "hosts: files\n", tmp)
