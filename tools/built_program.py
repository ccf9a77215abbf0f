"""Where the test suites find the programs under test."""

import os

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def built_program(variable, relative=None):
    """The program the environment variable `variable` names (CMake sets it
    for ctest), else `relative` below build/ when given; fails the test run
    when there is none."""
    path = os.environ.get(variable)
    if not path and relative:
        path = os.path.join(REPO, "build", relative)
    if not path or not os.access(path, os.X_OK):
        pytest.fail("no program at %s: build it, or set %s to it" % (path, variable),
                    pytrace=False)
    return os.path.abspath(path)
