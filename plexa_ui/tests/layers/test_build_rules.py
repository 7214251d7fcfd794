"""The build's own rules, each tried on a small project or tree that breaks it: warnings are errors in
CI, a missing entry point stops the configure step, and scripts/test stops on a missing script."""
import os
import pathlib
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "gui"))  # the shared time limits live there
from harness import limit  # noqa: E402

REPO = pathlib.Path(os.environ["PLEXA_SOURCE_DIR"])
RULES = REPO / "cmake" / "rules.cmake"
CMAKE = shutil.which("cmake") or "cmake"


def project(tmp_path, body, files=None):
    src = tmp_path / "src"
    src.mkdir()
    (src / "CMakeLists.txt").write_text(
        f"cmake_minimum_required(VERSION 3.25)\nproject(rules LANGUAGES CXX)\ninclude({RULES.as_posix()})\n{body}")
    for name, text in (files or {}).items():
        (src / name).write_text(text)
    return src


def configure_and_build(src, build, ci):
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci is not None:
        env["CI"] = ci
    env.pop("CCACHE_DISABLE", None)
    c = subprocess.run([CMAKE, "-S", str(src), "-B", str(build)], capture_output=True, text=True, env=env,
                       timeout=limit(300))
    if c.returncode != 0:
        return c
    return subprocess.run([CMAKE, "--build", str(build)], capture_output=True, text=True, env=env,
                          timeout=limit(300))


WARNS = {"w.cpp": "int f() {\n  int unused = 0;\n  return 1;\n}\n"}


def test_a_warning_fails_the_build_in_ci_only(tmp_path):
    src = project(tmp_path, "add_library(w STATIC w.cpp)\n", WARNS)
    ci = configure_and_build(src, tmp_path / "ci", "true")
    assert ci.returncode != 0, ci.stdout
    assert "unused" in ci.stdout + ci.stderr
    for value in (None, "false"):
        local = configure_and_build(src, tmp_path / f"local-{value}", value)
        assert local.returncode == 0, local.stdout + local.stderr


def test_a_missing_required_file_stops_the_configure_step(tmp_path):
    src = project(tmp_path, 'plexa_require(${CMAKE_CURRENT_SOURCE_DIR}/main.cpp "The entry point")\n')
    r = configure_and_build(src, tmp_path / "b", None)
    assert r.returncode != 0
    said = " ".join(r.stderr.split())  # CMake wraps its messages
    assert f"The entry point is missing: {src / 'main.cpp'}" in said, r.stderr
    (src / "main.cpp").write_text("int main() { return 0; }\n")
    assert configure_and_build(src, tmp_path / "b2", None).returncode == 0


def require_script(path):
    # Sourced, the script only defines its functions.
    return subprocess.run(["bash", "-c", 'source "$1"; require_script "$2"', "bash", str(REPO / "scripts" / "test"),
                           str(path)], capture_output=True, text=True, timeout=limit(60))


def test_scripts_test_stops_on_a_missing_script(tmp_path):
    missing = tmp_path / "cvcore" / "tests" / "tsan.sh"
    r = require_script(missing)
    assert r.returncode != 0
    assert f"scripts/test: {missing} is missing or not executable" in r.stderr, r.stderr
    missing.parent.mkdir(parents=True)
    missing.write_text("#!/bin/sh\n")
    assert require_script(missing).returncode != 0  # present but not executable
    missing.chmod(0o755)
    r = require_script(missing)
    assert r.returncode == 0, r.stderr
