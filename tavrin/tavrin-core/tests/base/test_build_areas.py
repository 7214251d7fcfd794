"""A library area whose sources are missing stops the configure with a message, never drops out."""
import os
import pathlib
import subprocess

import pytest

AREAS = pathlib.Path(os.environ.get("PLEXA_SOURCE_DIR", pathlib.Path(__file__).parents[4])) / \
    "tavrin/tavrin-core/cmake/areas.cmake"


def configure(tmp_path, call):
    script = tmp_path / "areas_test.cmake"
    script.write_text(f'include("{AREAS}")\nset(TAVRIN_SRC "{tmp_path / "src"}")\n{call}\n'
                      'message(STATUS "sources: ${out}")\n')
    return subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True, timeout=120)


@pytest.fixture
def tree(tmp_path):
    src = tmp_path / "src"
    (src / "util").mkdir(parents=True)
    (src / "util" / "a.cpp").write_text("")
    (src / "headers").mkdir()
    (src / "headers" / "a.hpp").write_text("")
    (src / "error.cpp").write_text("")
    return tmp_path


@pytest.mark.parametrize("call,message", [
    ("tavrin_area_sources(out base DIRS util FILES error.cpp)", None),
    ("tavrin_area_sources(out dsp DIRS util filter)", "tavrin area dsp: the directory src/filter is missing"),
    ("tavrin_area_sources(out dsp DIRS headers)", "tavrin area dsp: the directory src/headers holds no .cpp file"),
    ("tavrin_area_sources(out rules FILES build_rules/module.cpp)",
     "tavrin area rules: the file src/build_rules/module.cpp is missing"),
    ("tavrin_area_sources(out rules FILES util)", "tavrin area rules: the file src/util is missing"),
    ("tavrin_area_sources(out none)", "tavrin area none: no directory or file is named"),
])
def test_a_missing_or_empty_area_stops_the_configure(tree, call, message):
    r = configure(tree, call)
    if message is None:
        assert r.returncode == 0, r.stderr
        assert "a.cpp" in r.stdout and "error.cpp" in r.stdout
    else:
        assert r.returncode != 0, r.stdout
        assert message in " ".join(r.stderr.split()), r.stderr


def test_the_library_takes_every_area_through_the_check():
    lists = (AREAS.parents[1] / "CMakeLists.txt").read_text()
    assert "tavrin_area_sources(srcs ${name}" in lists
