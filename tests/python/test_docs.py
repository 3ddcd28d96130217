"""The documents show what the code prints: the demo's table in README.md and
its output in docs/replay.md are compared with a replay of the same workload
run here (`./run docs` rewrites them, and docs/replay.png, from the code).

Only the rows our code computes are compared (the adaptive cache, the fixed
split, the single-block splits, GDS and GDSF), with the trace's header lines
and the last line less its replay speed, which no two runs share.
libCacheSim's rows come from a third-party package whose versions may
differ, replay one Python call per request (some 40 s more here for the
1.5 million requests), and are absent where libcachesim is not installed or,
as in the sanitizer run, kept out; so the demo is replayed with
--no-compare, which changes none of our rows, and runs everywhere the
package does.  The plot does not change the table and is not drawn.
"""

import contextlib
import io
import re
from pathlib import Path

import pytest
from adaptive_tessarin_cache.replay.cli import main

ROOT = Path(__file__).resolve().parents[2]
BEGIN = "<!-- written by ./run docs: {} -->\n```\n"
END = "```\n<!-- end of what ./run docs writes -->"


@pytest.fixture(scope="module")
def demo_output():
    """What `./run demo` prints (``replay --plot build/replay.png``), less libCacheSim's rows."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert main(["replay", "--no-compare", "--quiet"]) == 0
    return out.getvalue()


def block(path: str, name: str) -> str:
    text = (ROOT / path).read_text()
    begin = BEGIN.format(name)
    assert text.count(begin) == 1 and END in text, f"{path}: no block {name!r} for ./run docs to write"
    start = text.index(begin) + len(begin)
    return text[start : text.index(END, start)]


def ours(text: str) -> list[str]:
    """The lines our code computes, with the columns' widths (which follow the
    longest row, libCacheSim's among them) and the replay speed left out."""
    lines = []
    for line in text.splitlines():
        if "[libCacheSim]" in line or set(line.strip()) <= {"-", " "}:
            continue
        line = re.sub(r"adaptive replay at [0-9.]+ M requests/s", "adaptive replay at (speed)", line)
        lines.append(re.sub(r" {2,}", " | ", line.strip()))
    return lines


def table(output: str) -> str:
    """The table of the first trace, from its header row to its last row (what README.md shows)."""
    lines = output.splitlines()
    first = next(i for i, line in enumerate(lines) if line.startswith("  policy "))
    return "\n".join(lines[first : lines.index("", first)])


@pytest.mark.parametrize(
    "path, shown",
    [("README.md", table), ("docs/replay.md", lambda output: output)],
    ids=["README.md: the table", "docs/replay.md: the whole output"],
)
def test_the_documents_show_the_demo_the_code_prints(demo_output, path, shown):
    expected = ours(shown(demo_output))
    assert len(expected) >= 7  # the header and six rows at least
    assert ours(block(path, "demo")) == expected, f"{path} is out of date: ./run docs rewrites it"


def test_the_table_of_defaults_is_the_codes():
    """docs/replay.md's table of the default configuration is default_config("replay")'s."""
    from adaptive_tessarin_cache.replay.report import defaults_table

    text = (ROOT / "docs/replay.md").read_text()
    begin = "<!-- written by ./run docs: defaults -->\n"
    start = text.index(begin) + len(begin)
    assert text[start : text.index("<!-- end of what ./run docs writes -->", start)] == defaults_table() + "\n"
