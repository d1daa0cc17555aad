"""The black-box tables of cases.py, a case a row: the program's reply to one
request each, and the faults that take more than one run or another user."""

import pytest

from hosts import described, run_case


def check(case, host, wrapper, folder, program):
    problems = run_case(case, host, wrapper, folder, program)
    if problems:
        pytest.fail(described(problems), pytrace=False)


@pytest.mark.rows("blackbox")
def test_reply(case, host, wrapper, folder, program):
    check(case, host, wrapper, folder, program)


@pytest.mark.rows("faults")
def test_fault(case, host, wrapper, folder, program):
    check(case, host, wrapper, folder, program)
