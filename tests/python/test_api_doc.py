"""docs/api.md against the module: every public name has its own heading,
every heading names something that exists, and every code block on the page
is checked: signatures match the module, examples run, each sample output is
exactly what its example prints, sample files and configurations are the real
thing. The statements at the end hold what the page says against what the
module does."""

import dataclasses
import hashlib
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import textwrap

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node

REPO = pathlib.Path(__file__).resolve().parents[2]
PAGE = REPO / "docs" / "api.md"
TEXT = PAGE.read_text(encoding="utf-8")

# --- The page's code blocks ------------------------------------------------------------
#
# The info string after a block's opening fence says what the block is, and so
# how it is checked:
#   python example       runs as it stands from the repository's root
#   <language> output    exactly what the example block just before it prints
#   python               one signature line, Name.member(parameters) -> result
#   <language> file PATH the whole text of the repository's file PATH
#   toml                 a configuration file that load_config accepts
# A block of any other kind is an error: nothing would check it.

FENCE = re.compile(r"^(`{3,}|~{3,})(.*)$")
HEADING = re.compile(r"^#{1,6} (.+)$")


@dataclasses.dataclass
class Block:
    line: int      # of the opening fence, counted from 1
    info: str
    body: str
    heading: str   # the last heading above the block

    @property
    def kind(self):
        words = self.info.split()
        if words == ["python", "example"]:
            return "example"
        if len(words) == 2 and words[1] == "output":
            return "output"
        if words == ["python"]:
            return "signature"
        if len(words) == 3 and words[1] == "file":
            return "file"
        if words == ["toml"]:
            return "configuration"
        return None


def parse_page():
    """(blocks, headings): the fenced blocks, and the headings outside them."""
    blocks, headings = [], []
    lines = TEXT.splitlines(keepends=True)
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\n")
        opening = FENCE.match(line)
        if opening:
            fence = opening.group(1)
            closing = re.compile(rf"^{re.escape(fence[0])}{{{len(fence)},}}\s*$")
            end = i + 1
            while end < len(lines) and not closing.match(lines[end].rstrip("\n")):
                end += 1
            blocks.append(Block(i + 1, opening.group(2).strip(), "".join(lines[i + 1:end]),
                                headings[-1] if headings else "top"))
            i = end + 1
            continue
        heading = HEADING.match(line)
        if heading:
            headings.append(heading.group(1).strip())
        i += 1
    return blocks, headings


BLOCKS, HEADINGS = parse_page()


def examples():
    """(example block, the output block that follows it or None)."""
    out = []
    for i, block in enumerate(BLOCKS):
        if block.kind != "example":
            continue
        after = BLOCKS[i + 1] if i + 1 < len(BLOCKS) else None
        shown = after if after is not None and after.kind == "output" and after.heading == block.heading else None
        out.append((block, shown))
    return out


def test_every_code_block_is_checked():
    unchecked = [f"line {b.line}: ```{b.info}" for b in BLOCKS if b.kind is None]
    assert unchecked == [], "blocks of no checked kind (see the top of this file)"
    shown = {id(output) for _, output in examples() if output is not None}
    stray = [f"line {b.line}" for b in BLOCKS if b.kind == "output" and id(b) not in shown]
    assert stray == [], "output blocks that do not directly follow an example under the same heading"


def test_outputs_are_shown_in_output_blocks_not_in_comments():
    # A value written as a comment after a print is a sample output no test compares.
    commented = [f"line {block.line}: {line.strip()}" for block, _ in examples()
                 for line in block.body.splitlines() if re.search(r"\bprint\(.*#", line)]
    assert commented == []


# --- Names, headings and signatures ---------------------------------------------------

# A reference heading is a heading whose whole text is one code span naming a
# module attribute or Class.member.
REFERENCE_HEADING = re.compile(r"^`([A-Za-z_][A-Za-z0-9_.]*)`$")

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
    return [m.group(1) for m in map(REFERENCE_HEADING.match, HEADINGS) if m]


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
    anchors = {github_anchor(h) for h in HEADINGS}
    broken = sorted({a for a in re.findall(r"\]\(#([^)]+)\)", TEXT) if a not in anchors})
    assert broken == []


def member(name):
    owner, _, attribute = name.partition(".")
    return getattr(getattr(nb, owner), attribute) if attribute else getattr(nb, owner)


def signatures():
    """{Name.member: its parameters as shown to users} for every callable."""
    out = {}
    for name in public_names():
        signature = getattr(member(name), "__text_signature__", None)
        if signature and not name.rpartition(".")[2].startswith("__"):
            out[name] = re.sub(r"^\(\$(self|cls)(, )?", "(", signature)
    return out


def test_signature_blocks_show_each_callable_as_the_module_has_it():
    expected = signatures()
    shown = {}
    for block in BLOCKS:
        if block.kind != "signature":
            continue
        match = re.fullmatch(r"([A-Za-z_][\w.]*)(\(.*\)) -> \S.*\n", block.body)
        assert match, f"line {block.line}: not one signature line: {block.body!r}"
        name, params = match.groups()
        assert name not in shown, f"line {block.line}: {name} shown twice"
        shown[name] = params
    assert shown == expected


# --- Examples and their outputs ---------------------------------------------------------


def tree_digest(root):
    digest = hashlib.sha256()
    for path in sorted(root.rglob("*")):
        digest.update(str(path.relative_to(root)).encode())
        if path.is_file():
            digest.update(path.read_bytes())
    return digest.hexdigest()


def test_the_page_has_examples_for_the_main_calls():
    code = "\n".join(block.body for block, _ in examples())
    for call in ["open_index(", "load_config(", ".search(", ".hybrid_search(", ".create_memory_node(",
                 ".apply_memory_batch(", ".recall_bundle(", ".traverse(", "_async(", ".read_node("]:
        assert call in code, f"no example calls {call}"


@pytest.mark.parametrize("block,output", examples(), ids=[f"line {b.line}-{b.heading}" for b, _ in examples()])
def test_example_runs_and_prints_what_the_page_shows(block, output, tmp_path, monkeypatch, capsys):
    # Each example runs from a directory holding a copy of examples/, as it
    # would from the repository's root, so none can touch the real sample.
    shutil.copytree(REPO / "examples", tmp_path / "examples")
    before = tree_digest(REPO / "examples" / "sample-graph")
    monkeypatch.chdir(tmp_path)
    exec(compile(block.body, f"docs/api.md example at line {block.line}", "exec"), {"__name__": "__doc_example__"})
    assert tree_digest(REPO / "examples" / "sample-graph") == before
    printed = capsys.readouterr().out
    if output is None:
        assert printed == "", "the example prints, but no output block follows it"
    else:
        assert printed == output.body


def test_file_blocks_are_the_files_they_name():
    files = [block for block in BLOCKS if block.kind == "file"]
    assert files
    for block in files:
        path = block.info.split()[2]
        assert block.body == (REPO / path).read_text(encoding="utf-8"), f"line {block.line}: {path}"


def test_configuration_blocks_load(tmp_path):
    configurations = [block for block in BLOCKS if block.kind == "configuration"]
    assert configurations
    for block in configurations:
        (tmp_path / "main.toml").write_text(block.body, encoding="utf-8")
        nb.load_config(str(tmp_path / "main.toml"))


# --- What the page says, against what the module does ------------------------------------


def flat(text):
    return " ".join(text.split())


def assert_page_says(sentence):
    assert flat(sentence) in flat(TEXT), f"docs/api.md does not say: {sentence}"


def parameters(method):
    """[(name, default text or "")] of a callable, as its signature shows them."""
    return [param.partition("=")[::2] for param in signatures()[method].strip("()").split(", ") if param]


def integer_parameters():
    """{parameter: [methods]} for every integer parameter: those whose default
    is an integer, and the times (named *_unix)."""
    out = {}
    for method in signatures():
        for name, default in parameters(method):
            if re.fullmatch(r"-?\d+", default) or name.endswith("_unix"):
                out.setdefault(name, []).append(method.partition(".")[2])
    return out


def documented_ranges():
    """{parameter: ([methods], lowest, highest)} from the page's table of integer parameters."""
    table = re.search(r"^ *\| Integer parameter \| Of \| Range \|\n *\|[-|]+\|\n((?: *\|.*\|\n)+)", TEXT,
                      re.MULTILINE)
    assert table, "docs/api.md has no table of integer parameters"
    out = {}
    for row in table.group(1).splitlines():
        name, methods, accepted = [cell.strip() for cell in row.strip().strip("|").split("|")]
        lowest, highest = map(int, re.findall(r"-?\d+", accepted)[:2])
        out[name.strip("`")] = (re.findall(r"`(\w+)`", methods), lowest, highest)
    return out


def test_integer_parameters_take_the_range_the_page_gives():
    graph = nb.open_index(str(REPO / "examples" / "sample-graph"))
    required = {"node_id": "nimbus", "from_id": "index", "since_unix": 0}
    ranges = documented_ranges()
    assert {name: methods for name, (methods, _, _) in ranges.items()} == integer_parameters()

    def accepts(method, param, value):
        arguments = {name: required[name] for name, _ in parameters(f"GraphIndex.{method}") if name in required}
        try:
            getattr(graph, method)(**{**arguments, param: value})
        except OverflowError:
            return False
        except RuntimeError:  # an awaitable outside an event loop: the argument passed
            pass
        return True

    for param, (methods, lowest, highest) in ranges.items():
        for method in methods:
            assert [accepts(method, param, value) for value in (lowest - 1, lowest, highest, highest + 1)] == [
                False, True, True, False], f"{method}({param}=...)"


def lakehouse(tmp_path, cache, sizes):
    """A lakehouse graph with one node per (name, size): a text file of that many bytes."""
    lake = tmp_path / "lake"
    lake.mkdir()
    for name, size in sizes:
        (lake / f"{name}.txt").write_text("x" * size)
        write_node(tmp_path / "graph", f"{name}.md", name, extra=f"source: {name}.txt")
    (tmp_path / "nimbrook.toml").write_text(
        f'[storage]\nmode = "lakehouse"\nroot_path = "graph"\n[[lakehouse.remote_sources]]\n'
        f'uri = "file://{lake}"\nformat = "csv"\n[lakehouse.cache]\n{cache}\n')
    config = nb.load_config(str(tmp_path / "nimbrook.toml"))
    return config.open_index(), config.open_lakehouse_reader()


def test_a_content_over_the_whole_budget_leaves_the_cache_empty(tmp_path):
    assert_page_says("A content heavier than the whole budget first evicts every entry and is then not stored, "
                     "so the cache ends empty: with `max_bytes = 100`, caching 60, 30 and then 20 bytes evicts "
                     "the 60 (50 bytes stay cached), and a content of 150 bytes then evicts the other two and "
                     "is not stored.")
    graph, reader = lakehouse(tmp_path, "max_bytes = 100", [("a", 60), ("b", 30), ("c", 20), ("d", 150)])
    held = []
    for name in "abcd":
        reader.read_node(graph, name)
        held.append((reader.cache_len(), reader.cache_bytes()))
    assert held == [(1, 60), (2, 90), (2, 50), (0, 0)]


def test_a_rollback_restores_permission_bits_only(tmp_path):
    assert_page_says("its permission bits (read, write and execute for owner, group and others; never the "
                     "set-user-ID, set-group-ID or sticky bit)")
    root = tmp_path / "g"
    write_node(root, "a.md", "a", body="alpha\n")
    write_node(root, "c.md", "c", body="gamma\n")
    graph = nb.open_index(str(root))
    os.chmod(root / "a.md", 0o7755)
    # The update of c fails after a was rewritten: c's id changed on disk.
    write_node(root, "c.md", "renamed", body="gamma\n")
    with pytest.raises(nb.NimBrookError, match="^node renamed not found$"):
        graph.apply_memory_batch([{"op": "update", "id": "a", "body": "x"}, {"op": "update", "id": "c", "body": "x"}])
    assert (root / "a.md").read_text().endswith("alpha\n")
    assert stat.S_IMODE(os.stat(root / "a.md").st_mode) == 0o755


def test_an_unusable_worker_count_makes_every_awaitable_raise_panic_exception(tmp_path):
    assert_page_says("an unusable `TOKIO_WORKER_THREADS` value (see [Awaitable methods](#awaitable-methods)) "
                     "also raises it, from every awaitable call of the process.")
    assert_page_says("No module holds `PanicException`, so it cannot be imported: to catch it, catch "
                     "`BaseException` and look at the type's name (`except BaseException as error:`, then "
                     '`if type(error).__name__ != "PanicException": raise`).')
    script = textwrap.dedent("""
        import asyncio, sys
        import nimbrook._nimbrook as nb
        graph = nb.open_index(sys.argv[1])
        async def main():
            for call in (lambda: graph.read_node_async("a"), lambda: graph.traverse_async("a")):
                try:
                    call()
                except BaseException as error:
                    if type(error).__name__ != "PanicException":
                        raise
                    print(type(error).__name__, isinstance(error, Exception))
        asyncio.run(main())
        print(graph.read_node("a").id)
    """)
    write_node(tmp_path / "g", "a.md", "a")
    run = subprocess.run([sys.executable, "-c", script, str(tmp_path / "g")], capture_output=True, text=True,
                         timeout=120, env={**os.environ, "TOKIO_WORKER_THREADS": "0"})
    assert run.stdout.splitlines() == ["PanicException False", "PanicException False", "a"], run.stderr


@pytest.mark.parametrize("closing,body", [
    ("---\n", "text\n"),
    ("----\n", "-\ntext\n"),
    ("---\r\n", "\r\ntext\n"),
    ("--- not examined\n", " not examined\ntext\n"),
    ("---", "text\n"),  # no line feed after the hyphens: nothing dropped
], ids=["plain", "four hyphens", "carriage return", "more on the line", "no line feed"])
def test_the_frontmatter_ends_at_the_first_line_feed_followed_by_three_hyphens(tmp_path, closing, body):
    assert_page_says("the frontmatter is what follows those three hyphens up to the first line feed followed by "
                     "`---` (wherever that is, inside a quoted YAML value too), with white space trimmed at both "
                     "ends. The rest of that closing line is not examined: one line feed directly after the three "
                     "hyphens is dropped, and the body is everything after them, exactly as written. So a closing "
                     "`----` gives a body that starts with `-`, and a closing `---` followed by a carriage return (a "
                     "file with Windows line ends) a body that starts with a carriage return and a line feed.")
    text = "---\nid: n\ntype: note\n" + closing + "text\n"
    (tmp_path / "n.md").write_bytes(text.encode())
    assert nb.open_index(str(tmp_path)).read_node("n").body == body


def test_the_closing_delimiter_is_found_inside_a_quoted_value(tmp_path):
    (tmp_path / "n.md").write_text('---\nid: n\ntype: note\nquote: "a\n---b"\n---\nbody\n')
    with pytest.raises(nb.NimBrookError, match="invalid YAML frontmatter"):
        nb.open_index(str(tmp_path))


def test_a_rollback_rewrites_a_hard_linked_file_and_leaves_a_linked_one(tmp_path):
    assert_page_says("One with more than one hard link is rewritten, which breaks the link (its other names keep "
                     "the file and its time as they were); a node file that is a symbolic link to a file holding "
                     "the backed-up bytes and permission bits stays a link and gets no time back (nothing is "
                     "changed through a link).")
    root, outside = tmp_path / "g", tmp_path / "outside"
    write_node(root, "c.md", "c", body="gamma\n")
    write_node(outside, "a.md", "a", body="alpha\n")
    write_node(outside, "b.md", "b", body="beta\n")
    os.link(outside / "a.md", root / "a.md")
    os.symlink(outside / "b.md", root / "b.md")
    for path in (outside / "a.md", outside / "b.md"):
        os.utime(path, (1000, 1000))
    graph = nb.open_index(str(root))
    # The first operation fails (c's id changed on disk): a and b are backed up, never written.
    write_node(root, "c.md", "renamed", body="gamma\n")
    with pytest.raises(nb.NimBrookError, match="^node renamed not found$"):
        graph.apply_memory_batch([{"op": "update", "id": "c", "body": "x"}, {"op": "update", "id": "a", "body": "x"},
                                  {"op": "update", "id": "b", "body": "x"}])
    assert not os.path.samefile(root / "a.md", outside / "a.md")
    assert (root / "a.md").read_text() == (outside / "a.md").read_text()
    assert os.stat(root / "a.md").st_mtime == os.stat(outside / "a.md").st_mtime == 1000
    assert os.readlink(root / "b.md") == str(outside / "b.md")
    assert os.stat(outside / "b.md").st_mtime == 1000


def test_temporary_files_left_by_a_killed_write_are_never_indexed(tmp_path):
    assert_page_says("A process killed while writing can leave that temporary file behind: it has no `.md` "
                     "extension, so it is never indexed, and nimbrook never removes it.")
    root = tmp_path / "g"
    write_node(root, "a.md", "a")
    for left in (".tmpAb12Cd", "sub/.tmpZz09yX"):
        write_node(root, left, "left")
    graph = nb.open_index(str(root))
    assert graph.list_nodes() == ["a"]
    assert graph.update_file("sub/.tmpZz09yX") is None
    assert sorted(p.name for p in root.rglob(".tmp*")) == [".tmpAb12Cd", ".tmpZz09yX"]


def test_times_are_read_through_a_directory_that_became_a_link(tmp_path):
    assert_page_says("Modification times are the one thing read through symbolic links")
    root, elsewhere = tmp_path / "g", tmp_path / "elsewhere"
    write_node(root, "sub/n.md", "n")
    os.utime(root / "sub" / "n.md", (1000, 1000))
    graph = nb.open_index(str(root))
    write_node(elsewhere, "n.md", "other")
    os.utime(elsewhere / "n.md", (2000, 2000))
    os.rename(root / "sub", root / "old")
    os.symlink(elsewhere, root / "sub")
    assert graph.changed_since(0) == [{"id": "n", "relative_path": "sub/n.md", "modified_unix": 2000}]
    assert [row["modified_unix"] for row in graph.search()] == [2000]
    with pytest.raises(nb.NimBrookError, match="leaves the graph root through a symbolic link$"):
        graph.read_node("n")
    assert graph.update_file("sub/n.md") is None and graph.list_nodes() == []
