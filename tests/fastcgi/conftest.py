"""The responder suite's shared state: the fixture documents and one
responder that the cases share, checked after every case that uses it."""

import os
import shutil

import pytest

from harness.oracle import Oracle
from harness.shared_responder import SharedResponder
from responder_facts import FOLDER, make_fixtures, variables


@pytest.fixture(scope="session")
def folder():
    os.mkdir(FOLDER)
    try:
        make_fixtures(FOLDER)
        yield FOLDER
    finally:
        shutil.rmtree(FOLDER)


@pytest.fixture(scope="session")
def oracle(program, folder, wrapper):
    return Oracle(program, folder, wrapper=wrapper)


@pytest.fixture(scope="session")
def probe(folder):
    """The request asked after every case: a span of 1,000 bytes."""
    return variables(folder, ";bytes=8000-8999")


@pytest.fixture(scope="session")
def shared_responder(program, folder, wrapper, probe, oracle):
    shared = SharedResponder(program, folder, probe, wrapper=wrapper, oracle=oracle)
    yield shared
    problems = shared.finish()
    assert not problems, "the shared responder's end: " + "; ".join(problems)


@pytest.fixture
def shared(shared_responder):
    """The responder the cases share. After the case: the same process,
    answering the next request exactly, with the descriptors it had, and
    nothing on its standard error that the case did not take (new_report)."""
    yield shared_responder
    problems = shared_responder.after_case()
    assert not problems, "after the case: " + "; ".join(problems)
