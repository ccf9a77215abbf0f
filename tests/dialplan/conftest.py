"""Fixtures for the dialplan model's tests: the example dialplan, old and
new, loaded into the model."""

import shutil

import pytest

from dialplan_model import Dialplan
from dialplan_support import EXAMPLE, OLD_EXAMPLE, TOKEN


@pytest.fixture(scope="session")
def example():
    return Dialplan(EXAMPLE)


@pytest.fixture
def old_example(tmp_path):
    """The example as it was, with its secrets file holding TOKEN."""
    shutil.copy(OLD_EXAMPLE, tmp_path / "extensions.conf")
    (tmp_path / "hollowmere_agi-secrets.conf").write_text(f"HOLLOWMERE_API_TOKEN={TOKEN}\n")
    return Dialplan(str(tmp_path / "extensions.conf"))
