"""Fixtures for the dialplan model's tests: the example dialplan, its two
earlier versions and the current one, loaded into the model."""

import shutil

import pytest

from dialplan_model import Dialplan
from dialplan_support import EXAMPLE, OLD_EXAMPLE, PROBE_EXAMPLE, TOKEN


@pytest.fixture(scope="session")
def example():
    return Dialplan(EXAMPLE)


@pytest.fixture(scope="session")
def probe_example():
    """The example before its byte probes were mended."""
    return Dialplan(PROBE_EXAMPLE)


@pytest.fixture
def old_example(tmp_path):
    """The example as it was, with its secrets file holding TOKEN."""
    shutil.copy(OLD_EXAMPLE, tmp_path / "extensions.conf")
    (tmp_path / "hollowmere_agi-secrets.conf").write_text(f"HOLLOWMERE_API_TOKEN={TOKEN}\n")
    return Dialplan(str(tmp_path / "extensions.conf"))
