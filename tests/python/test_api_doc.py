"""docs/api.md against the module: every public name has its own heading,
every heading names something that exists, signatures match, and every
example block runs."""

import hashlib
import os
import pathlib
import re
import shutil

import pytest

import nimbrook._nimbrook as nb

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGE = REPO / "docs" / "api.md"
TEXT = PAGE.read_text(encoding="utf-8")

# A reference heading is a heading whose whole text is one code span naming a
# module attribute or Class.member.
REFERENCE_HEADING = re.compile(r"^#{2,4} `([A-Za-z_][A-Za-z0-9_.]*)`\s*$", re.MULTILINE)
EXAMPLE_BLOCK = re.compile(r"^```python example\n(.*?)^```$", re.MULTILINE | re.DOTALL)

# Special methods a class defines for users (len(), repr()); the others in a
# class's __dict__ (__new__, __doc__, __module__) are the interpreter's.
USER_SPECIALS = ("__len__", "__repr__")


def public_names():
    """Every name the module exposes, in order: each `__all__` name, and for
    each class its members as Class.member."""
    names = []
    for name in nb.__all__:
        names.append(name)
        value = getattr(nb, name)
        if isinstance(value, type) and not issubclass(value, BaseException):
            names += [f"{name}.{member}" for member in vars(value)
                      if not member.startswith("_") or member in USER_SPECIALS]
    return names


def headings():
    return REFERENCE_HEADING.findall(TEXT)


def test_every_public_name_has_its_own_heading():
    documented = set(headings())
    missing = [name for name in public_names() if name not in documented]
    assert missing == [], f"names without a heading in docs/api.md: {missing}"


def test_every_reference_heading_names_something_that_exists_once():
    found = headings()
    exposed = set(public_names())
    assert [name for name in found if name not in exposed] == []
    assert sorted({name for name in found if found.count(name) > 1}) == []


def test_module_names_come_in_the_module_order():
    top_level = [name for name in headings() if "." not in name]
    assert top_level == list(nb.__all__)


def github_anchor(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def test_links_within_the_page_lead_to_headings():
    anchors = {github_anchor(h) for h in re.findall(r"^#{1,6} (.+)$", TEXT, re.MULTILINE)}
    broken = sorted({a for a in re.findall(r"\]\(#([^)]+)\)", TEXT) if a not in anchors})
    assert broken == []


def callables():
    for name in public_names():
        owner, _, member = name.partition(".")
        value = getattr(getattr(nb, owner), member) if member else getattr(nb, owner)
        signature = getattr(value, "__text_signature__", None)
        if signature and not member.startswith("__"):
            yield name, signature


@pytest.mark.parametrize("name,signature", list(callables()))
def test_signature_is_shown_as_the_module_has_it(name, signature):
    params = re.sub(r"^\(\$(self|cls)(, )?", "(", signature)
    shown = f"{name}{params}"
    assert shown in TEXT, f"docs/api.md does not show the signature {shown}"


def examples():
    """(heading above the block, code) for every example block."""
    out = []
    for match in EXAMPLE_BLOCK.finditer(TEXT):
        above = re.findall(r"^#{2,4} (.+)$", TEXT[:match.start()], re.MULTILINE)
        out.append((above[-1] if above else "top", match.group(1)))
    return out


def tree_digest(root):
    digest = hashlib.sha256()
    for path in sorted(root.rglob("*")):
        digest.update(str(path.relative_to(root)).encode())
        if path.is_file():
            digest.update(path.read_bytes())
    return digest.hexdigest()


def test_the_page_has_examples_for_the_main_calls():
    code = "\n".join(block for _, block in examples())
    for call in ["open_index(", "load_config(", ".search(", ".hybrid_search(", ".create_memory_node(",
                 ".apply_memory_batch(", ".recall_bundle(", ".traverse(", "_async(", ".read_node("]:
        assert call in code, f"no example calls {call}"


@pytest.mark.parametrize("heading,code", examples(), ids=[f"{i}-{h}" for i, (h, _) in enumerate(examples())])
def test_example_runs(heading, code, tmp_path, monkeypatch, capsys):
    # Each example runs from a directory holding a copy of examples/, as it
    # would from the repository's root, so none can touch the real sample.
    shutil.copytree(REPO / "examples", tmp_path / "examples")
    before = tree_digest(REPO / "examples" / "sample-graph")
    monkeypatch.chdir(tmp_path)
    exec(compile(code, f"docs/api.md example under {heading}", "exec"), {"__name__": "__doc_example__"})
    assert tree_digest(REPO / "examples" / "sample-graph") == before
