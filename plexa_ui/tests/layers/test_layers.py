"""The layer check on the real tree and on small trees that break one rule each."""
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "gui"))  # the shared time limits live there
from harness import limit  # noqa: E402

SOURCE = pathlib.Path(os.environ["PLEXA_SOURCE_DIR"]) / "plexa_ui"
BINARY = pathlib.Path(os.environ["PLEXA_BINARY_DIR"]) / "plexa_ui"
SCRIPT = SOURCE / "cmake" / "check_layers.py"

RULES = (
    "core\tstate;backend/chat/types.hpp\t\tno_imgui\n"
    "backend\tbackend\tcore\tno_imgui\n"
    "widgets\ttheme;ui\tcore\t\n"
    "views\tui/views\tcore;backend;widgets\tpages=frame_context.hpp\n"
)


def check(rules, root, tmp_path):
    rules_file = tmp_path / "rules.txt"
    rules_file.write_text(rules)
    stamp = tmp_path / "ok"
    r = subprocess.run([sys.executable, str(SCRIPT), str(rules_file), str(root), str(stamp)],
                       capture_output=True, text=True, timeout=limit(120))
    return r, stamp


def tree(tmp_path, files):
    root = tmp_path / "src"
    for name, text in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text)
    return root


def test_real_tree_passes(tmp_path):
    r, stamp = check((BINARY / "layers.txt").read_text(), SOURCE / "src", tmp_path)
    assert r.returncode == 0, r.stderr
    assert stamp.exists()


BASE = {
    "state/a.hpp": "#pragma once\n#include <vector>\n",
    "backend/chat/types.hpp": '#include "state/a.hpp"\n',
    "backend/link.cpp": '#include "backend/chat/types.hpp"\n#include "state/a.hpp"\n',
    "theme/theme.hpp": "#include <imgui.h>\n",
    "ui/views/page.cpp": '#include "theme/theme.hpp"\n#include "backend/link.cpp"\n#include "ui/views/page.hpp"\n',
    "ui/views/page.hpp": '#include "generated/fonts.hpp"\n',
    # Allowed includes written other ways, and one that names a file outside the tree.
    "ui/views/list.cpp": '#include "../../state/a.hpp"\n#include <theme/theme.hpp>\n#include "page.hpp"\n'
                         '#include "../../../outside.hpp"\n',
    # Pages: each folder of the views includes of its layer only the frame context and its own folder.
    "ui/views/frame_context.hpp": '#include "theme/theme.hpp"\n',
    "ui/views/a/a.hpp": '#include "ui/views/frame_context.hpp"\n',
    "ui/views/a/part/x.cpp": '#include "ui/views/a/a.hpp"\n#include "../a.hpp"\n#include "../../frame_context.hpp"\n'
                             '#include "state/a.hpp"\n#include "theme/theme.hpp"\n',
    "ui/views/b/b.cpp": '#include "ui/views/frame_context.hpp"\n#include "b.hpp"\n',
    "ui/views/b/b.hpp": "#pragma once\n",
}


def test_downward_includes_pass(tmp_path):
    r, stamp = check(RULES, tree(tmp_path, BASE), tmp_path)
    assert r.returncode == 0, r.stderr
    assert stamp.exists()


@pytest.mark.parametrize("name,text,message", [
    ("theme/colors.hpp", '#include "ui/views/page.hpp"\n',
     "src/theme/colors.hpp:1: layer widgets includes ui/views/page.hpp of layer views; widgets may use core"),
    ("backend/chat/types.hpp", '#include "backend/link.cpp"\n',
     "src/backend/chat/types.hpp:1: layer core includes backend/link.cpp of layer backend; core may use nothing else"),
    ("state/draw.hpp", "#include <imgui_internal.h>\n", "layer core never draws, yet includes <imgui_internal.h>"),
    ("backend/gl.cpp", "  #  include <GLFW/glfw3.h>\n", "layer backend never draws, yet includes <GLFW/glfw3.h>"),
    ("tools/x.cpp", "int x;\n", "src/tools/x.cpp: belongs to no layer"),
    # The same upward include written relative to the file, through the include folder, or beside it.
    ("theme/colors.hpp", '#include "../ui/views/page.hpp"\n',
     "src/theme/colors.hpp:1: layer widgets includes ../ui/views/page.hpp (ui/views/page.hpp) of layer views"),
    ("backend/chat/x.cpp", '#include "../../ui/views/../views/page.hpp"\n',
     "layer backend includes ../../ui/views/../views/page.hpp (ui/views/page.hpp) of layer views"),
    ("theme/colors.hpp", "#include <ui/views/page.hpp>\n",
     "src/theme/colors.hpp:1: layer widgets includes ui/views/page.hpp of layer views"),
    ("backend/chat/types.hpp", '#include "../link.cpp"\n',
     "layer core includes ../link.cpp (backend/link.cpp) of layer backend"),
    ("state/draw.hpp", '#include "imgui.h"\n', 'layer core never draws, yet includes "imgui.h"'),
    # A page that includes another page, however written, or a header of the views' top but the frame context.
    ("ui/views/b/b.cpp", '#include "ui/views/a/a.hpp"\n',
     "src/ui/views/b/b.cpp:1: page ui/views/b includes ui/views/a/a.hpp; a page includes only "
     "ui/views/frame_context.hpp and its own folder"),
    ("ui/views/a/part/x.cpp", '#include "../../b/b.hpp"\n', "page ui/views/a includes ../../b/b.hpp (ui/views/b/b.hpp)"),
    ("ui/views/b/b.cpp", "#include <ui/views/page.hpp>\n", "page ui/views/b includes ui/views/page.hpp"),
])
def test_each_broken_rule_fails_with_its_place(tmp_path, name, text, message):
    files = dict(BASE)
    files[name] = text
    r, stamp = check(RULES, tree(tmp_path, files), tmp_path)
    assert r.returncode == 1
    assert message in r.stderr, r.stderr
    assert not stamp.exists()


NAMES = SOURCE / "cmake" / "check_namespaces.py"
REPO = SOURCE.parent


def check_names(tmp_path, *trees):
    stamp = tmp_path / "names.ok"
    r = subprocess.run([sys.executable, str(NAMES), "--stamp", str(stamp), *trees],
                       capture_output=True, text=True, timeout=limit(120))
    return r, stamp


def test_real_trees_follow_their_folders(tmp_path):
    r, stamp = check_names(tmp_path, f"{SOURCE / 'src'}=plexa",
                           f"{REPO / 'tavrin/tavrin-core/include/tavrin'}=tavrin",
                           f"{REPO / 'tavrin/tavrin-core/src'}=tavrin",
                           f"{REPO / 'tavrin/tavrin-py/src'}=tavrin_py", f"{REPO / 'cvcore/src'}=cv")
    assert r.returncode == 0, r.stderr
    assert stamp.exists()


# Files that follow their folder, each in a way the scanner could mistake.
NAMED = {
    "main.cpp": "int main() { return 0; }\n",
    "util/embed.hpp": "#define EMBED(s) extern \"C\" const char s[];\n",
    "a/b/c.hpp": "namespace plexa::a::b {\nstruct S {};\n}\n"
                 "namespace plexa::a::b::c {\nvoid f();\nnamespace detail { int g(); }\n}\n",
    "a/b/nested.cpp": "namespace plexa {\nnamespace a {\nnamespace b {\nnamespace {\nint x = 1'000;\n}\n"
                      "void h() { char c = '{'; (void)c; }\n}  // namespace b\n}  // namespace a\n}  // namespace plexa\n",
    # Re-exports, aliases, other libraries' namespaces and text that only looks like code.
    "a/export.hpp": "namespace plexa::a { int v(); }\nnamespace plexa { using a::v; using namespace std; }\n"
                    "namespace fmt { template <> struct formatter<int>; }\n"
                    "namespace plexa::a { namespace w = plexa::x::y; }\n"
                    "namespace plexa::ui { class FlowRow; enum class Mode : int; }\n",
    "a/text.cpp": "namespace plexa::a {\n// namespace plexa::q { int bad; }\n/* namespace plexa { int bad; } */\n"
                  "const char* s = \"namespace plexa { }\";\nconst char* r = R\"x(namespace plexa { int z; } )\" )x\";\n"
                  "#define OPEN namespace plexa {\n}\n",
}


def test_files_that_follow_their_folder_pass(tmp_path):
    r, stamp = check_names(tmp_path, f"{tree(tmp_path, NAMED)}=plexa")
    assert r.returncode == 0, r.stderr
    assert stamp.exists()


@pytest.mark.parametrize("name,text,message", [
    ("a/b/c.hpp", "namespace plexa::a {\nvoid f();\n}\n", "c.hpp:2: declares in plexa::a, outside plexa::a::b"),
    # A sibling whose name starts with the folder's is still another module.
    ("a/b/c.cpp", "namespace plexa::a::bb { int f(); }\n", "declares in plexa::a::bb, outside plexa::a::b"),
    ("a/b/c.cpp", "namespace plexa {\nnamespace z {\nint f();\n}\n}\n", "c.cpp:3: declares in plexa::z"),
    # An anonymous namespace belongs to the wrong one around it.
    ("a/b/c.cpp", "namespace plexa::x {\nnamespace {\nint f() { return 0; }\n}\n}\n", "c.cpp:3: declares in plexa::x,"),
    # A type alias declares a name of its own; so does a declaration after a correct block closes.
    ("a/b/c.hpp", "namespace plexa { using T = int; }\n", "declares in plexa, outside plexa::a::b"),
    ("a/b/c.hpp", "namespace plexa {\nnamespace a::b { int f(); }\nint g();\n}\n", "c.hpp:3: declares in plexa,"),
    ("a/b/c.hpp", "namespace plexa {\ninline namespace a { int f(); }\n}\n", "declares in plexa::a, outside"),
    # A type defined, not only named, belongs to the namespace it sits in.
    ("a/b/c.hpp", "namespace plexa::ui {\nclass FlowRow;\nstruct Row { int n; };\n}\n", "c.hpp:3: declares in plexa::ui,"),
])
def test_a_namespace_outside_its_folder_fails_with_its_place(tmp_path, name, text, message):
    files = dict(NAMED)
    files[name] = text
    r, stamp = check_names(tmp_path, f"{tree(tmp_path, files)}=plexa")
    assert r.returncode == 1
    assert message in r.stderr, r.stderr
    assert not stamp.exists()
