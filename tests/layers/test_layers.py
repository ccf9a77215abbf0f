"""The layers under src/ hold (tools/check_layers.py): includes name the
folder, and none comes from a layer above the file's own."""

import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = [os.path.join(REPO, "tools", "check_layers.py")]


def check(*src):
    return subprocess.run(CHECK + list(src), capture_output=True, text=True, timeout=60)


def test_the_sources_keep_their_layers():
    run = check()
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


CRAFTED = {
    "util/log.h": "",
    "ops/metrics.h": '#include "util/log.h"\n#include <vector>\n',
    "http/transfer.h": '#include "ops/metrics.h"\n'
                       '// #include "server/fastagi_server.h" is only a comment\n',
    "agi/script.cc": '#include "http/transfer.h"\n#include "agi/script.cc"\n',
    "outbox/outbox.h": '#include "agi/script.cc"\n',
    "server/server.cc": '#include "outbox/outbox.h"\n#include "util/log.h"\n',
    # The faults:
    "util/trim.cc": '#include "util/log.h"\n  # include "outbox/outbox.h"\n',
    "ops/journal.cc": '#include "log.h"\n#include "util/../ops/metrics.h"\n',
    "http/form.cc": '#include "vendor/x.h"\n#include "agi/script.cc"\n',
    "stray.cc": "",
    "misc/other.h": "",
}
OUTSIDE = "not in a layer's folder (util, ops, http, agi, outbox, server)"
NOT_A_HEADER = "does not name a header in a layer's folder"


def test_each_fault_is_named_with_its_file_and_line(tmp_path):
    for name, text in CRAFTED.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    run = check(str(tmp_path))
    assert run.returncode == 1
    assert run.stdout.splitlines() == [
        'http/form.cc:1: "vendor/x.h" ' + NOT_A_HEADER,
        'http/form.cc:2: "agi/script.cc" is from agi/, a layer above http/',
        "misc/other.h: " + OUTSIDE,
        'ops/journal.cc:1: "log.h" ' + NOT_A_HEADER,
        'ops/journal.cc:2: "util/../ops/metrics.h" ' + NOT_A_HEADER,
        "stray.cc: " + OUTSIDE,
        'util/trim.cc:2: "outbox/outbox.h" is from outbox/, a layer above util/',
    ]
