"""The sanitizers' options of a test run, handed on to a program that a
test starts with an environment of its own: a sanitized build then runs
with what its test preset sets (a refused allocation returning null, as in
release, among them), not with the sanitizers' defaults."""

import os

NAMES = ("ASAN_OPTIONS", "UBSAN_OPTIONS")


def with_sanitizer_options(env):
    """`env` and, unless it sets them itself, the run's sanitizer options."""
    env = dict(env)
    for name in NAMES:
        if name in os.environ:
            env.setdefault(name, os.environ[name])
    return env
