"""The README's Python examples run as they stand: the script under python3,
the pytest file under pytest with the plugin, against the simulator."""

import os
import re
import subprocess
import sys

README = os.environ.get(
    "TOLVANE_README",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md"),
)


def examples():
    with open(README) as f:
        text = f.read()
    section = text[text.index("## Python and pytest"):]
    section = section[: section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_script_runs(tmp_path):
    script = examples()[0]
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                            timeout=60, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "'HELLO.TXT'" in result.stdout and "b'hello'" in result.stdout, result.stdout


def test_the_pytest_example_passes(tmp_path):
    example = examples()[1]
    assert example.startswith("# test_board.py\n")
    (tmp_path / "test_board.py").write_text(example)
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", "test_board.py"],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "2 passed" in result.stdout, result.stdout
