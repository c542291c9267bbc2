"""The pytest plugin, as pytest finds it through the package's entry point:
its options, its fixtures and the trace of a failed test in the report.
Each case is a pytest run of its own on cases/case_plugin.py."""

import os
import re
import subprocess
import sys

import tolvane

CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases", "case_plugin.py")


def run_pytest(*args, cwd):
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", "-o",
         "python_files=case_*.py", CASES, *args],
        cwd=cwd, capture_output=True, text=True, timeout=120,
    )
    return result.returncode, result.stdout + result.stderr


def outcomes(output):
    return dict(re.findall(r"case_plugin\.py::(\S+) (PASSED|FAILED|ERROR)", output))


def test_without_ports_the_device_is_a_simulator(tmp_path):
    code, output = run_pytest(cwd=tmp_path)
    assert code == 1, output
    assert outcomes(output) == {
        "test_device_answers[simulator]": "PASSED",
        "test_refused_mount_is_caught": "PASSED",
        "test_fails_on_purpose[simulator]": "FAILED",
    }, output
    # The failed test's report carries its device's trace, to the CARD
    # STATUS that showed the card unmounted.
    section = output[output.index("tolvane trace"):]
    assert "FIRMWARE VERSION" in section and "CARD STATUS" in section, output
    assert "not mounted" in output


def test_each_port_given_runs_the_device_tests_once(tmp_path):
    with tolvane.Simulator() as a, tolvane.Simulator(options=["--baud", "115200"]) as b:
        code, output = run_pytest(
            "--tolvane-port", a.port, "--tolvane-port", b.port, "--tolvane-baud", "115200",
            cwd=tmp_path,
        )
        # --tolvane-baud 115200 switched a's device up; b's was there already.
        assert "BAUD" in a.log and "BAUD" not in b.log, (a.log, b.log)
    results = outcomes(output)
    assert results["test_device_answers[" + a.port + "]"] == "PASSED", output
    assert results["test_device_answers[" + b.port + "]"] == "PASSED", output
    assert results["test_fails_on_purpose[" + a.port + "]"] == "FAILED", output
    assert len(results) == 5, output


def test_the_options_are_in_the_help(tmp_path):
    code, output = run_pytest("--help", cwd=tmp_path)
    assert code == 0
    assert "--tolvane-port=PORT" in output and "--tolvane-baud=BAUD" in output
