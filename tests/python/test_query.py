"""GraphIndex.search, changed_since and recall_bundle through the module:
scores and labels, filters, row order, limits, dict key orders, Markdown,
and the conversions of their arguments."""

import os

import pytest

import nimbrook._nimbrook as nb
from hooks import Hook
from conftest import write_node

T = 1_700_000_000  # a modification time, in seconds

SEARCH_KEYS = ["id", "type", "relative_path", "score", "matched", "summary", "modified_unix"]
CHANGE_KEYS = ["id", "relative_path", "modified_unix"]
RECALL_KEYS = ["id", "type", "summary", "body_excerpt", "links", "backlinks", "relevance_reason", "metadata",
               "markdown"]


def touch(path, seconds):
    os.utime(path, (seconds, seconds))


def numpy_scalar(name, truth):
    """An object that looks like a numpy scalar of type `name` to the module;
    its truth is `truth`, or raises it when it is an exception."""

    def to_bool(self):
        if isinstance(truth, BaseException):
            raise truth
        return truth

    return type(name, (), {"__module__": "numpy", "__bool__": to_bool})()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def ids(rows):
    return [row["id"] for row in rows]


# --- search: scores and labels -----------------------------------------------

@pytest.mark.parametrize("node, query, expected", [
    (dict(node_id="my-alpha-note"), "Alpha", (30, ["id"])),
    (dict(node_id="x", node_type="Decision"), "decision", (12, ["type"])),
    (dict(node_id="beta-x", links=["beta-1", "Beta-2", "gamma"], body="Beta body"), "BETA",
     (56, ["body", "id", "links"])),
    # Only A to Z are folded: É and é stay apart.
    (dict(node_id="café"), "CAFÉ", None),
    (dict(node_id="café"), "CAFé", (30, ["id"])),
    # Keys and values are tested apart; a mapping's text joins them.
    (dict(node_id="x", extra="status: open"), "open", (4, ["frontmatter"])),
    (dict(node_id="x", extra="status: open"), "status open", None),
    (dict(node_id="x", extra="meta:\n  status: open"), "status open", (4, ["frontmatter"])),
    (dict(node_id="x", extra="review:\n  owner: [ann, bob]\n  level: 3"), "owner ann bob level 3",
     (4, ["frontmatter"])),
    # A key and its value each add their weight, under one label.
    (dict(node_id="x", extra="alpha: alpha"), "alpha", (8, ["frontmatter"])),
    (dict(node_id="x", extra="empty:"), "empty", (4, ["frontmatter"])),
    (dict(node_id="x", extra="pinned: true"), "true", (4, ["frontmatter"])),
    (dict(node_id="x", extra="ratio: 2.0"), "2.0", (4, ["frontmatter"])),
    (dict(node_id="x", extra="ratio: 1.5"), "1.5", (4, ["frontmatter"])),
    (dict(node_id="x", extra="count: -7"), "-7", (4, ["frontmatter"])),
    (dict(node_id="x", extra="odd: .NaN"), ".nan", (4, ["frontmatter"])),
    # The source is not searched; wiki links count as body text only.
    (dict(node_id="x", extra="source: https://zeta.example"), "zeta", None),
    (dict(node_id="x", body="see [[zeta]]"), "zeta", (6, ["body"])),
    (dict(node_id="x", body="nothing"), "absent", None),
])
def test_search_scores_and_labels(tmp_path, node, query, expected):
    write_node(tmp_path, "n.md", **node)
    rows = nb.open_index(str(tmp_path)).search(query)
    if expected is None:
        assert rows == []
    else:
        assert [(r["score"], r["matched"]) for r in rows] == [expected]


def test_search_without_query_text(tmp_path):
    write_node(tmp_path, "old.md", "old", body="Old first line\nsecond\n")
    write_node(tmp_path, "new.md", "new", node_type="task")
    write_node(tmp_path, "hidden.md", "hidden", extra="suppressed: true")
    touch(tmp_path / "old.md", T)
    touch(tmp_path / "new.md", T + 10)
    touch(tmp_path / "hidden.md", T + 20)
    index = nb.open_index(str(tmp_path))
    rows = index.search()
    assert rows == [
        {"id": "new", "type": "task", "relative_path": "new.md", "score": 1, "matched": ["all"], "summary": "",
         "modified_unix": T + 10},
        {"id": "old", "type": "note", "relative_path": "old.md", "score": 1, "matched": ["all"],
         "summary": "Old first line\nsecond", "modified_unix": T},
    ]
    assert all(list(row) == SEARCH_KEYS for row in rows)
    assert index.search("") == rows
    assert index.search(query="", node_type=None, tags=None, include_suppressed=False, limit=50,
                        modified_since_unix=None) == rows
    assert ids(index.search(include_suppressed=True)) == ["hidden", "new", "old"]


def test_search_of_an_empty_index(tmp_path):
    assert nb.open_index(str(tmp_path)).search() == []
    assert nb.open_index(str(tmp_path)).search("x") == []


# --- search: filters ------------------------------------------------------------

@pytest.fixture
def filter_index(tmp_path):
    write_node(tmp_path, "t1.md", "t1", node_type="task", extra='tags:\n- Research\n- 42\n- "ML"')
    write_node(tmp_path, "t2.md", "t2", node_type="Task", extra="tags: Research")
    write_node(tmp_path, "s1.md", "s1", extra="suppressed: true")
    write_node(tmp_path, "s2.md", "s2", extra='suppressed: "true"')
    write_node(tmp_path, "s3.md", "s3", extra="suppressed: false")
    for i, name in enumerate(["t1", "t2", "s1", "s2", "s3"]):
        touch(tmp_path / f"{name}.md", T + 100 - i)
    return nb.open_index(str(tmp_path))


@pytest.mark.parametrize("kwargs, expected", [
    (dict(), ["t1", "t2", "s2", "s3"]),
    (dict(node_type="task"), ["t1"]),
    (dict(node_type="Task"), ["t2"]),
    (dict(node_type="tas"), []),
    (dict(include_suppressed=True), ["t1", "t2", "s1", "s2", "s3"]),
    (dict(tags=["ml", "RESEARCH"]), ["t1"]),
    (dict(tags=("research",)), ["t1", "t2"]),
    (dict(tags=["42"]), []),
    (dict(tags=["res"]), []),
    (dict(tags=["research", "ml", "missing"]), []),
    (dict(tags=[]), ["t1", "t2", "s2", "s3"]),
    (dict(tags=None), ["t1", "t2", "s2", "s3"]),
    (dict(modified_since_unix=T + 99), ["t1"]),
    (dict(modified_since_unix=T + 98), ["t1", "t2"]),
    (dict(modified_since_unix=-2**63), ["t1", "t2", "s2", "s3"]),
    (dict(modified_since_unix=2**63 - 1), []),
    (dict(node_type="task", tags=["ml"], modified_since_unix=T + 99), ["t1"]),
])
def test_search_filters(filter_index, kwargs, expected):
    assert ids(filter_index.search(**kwargs)) == expected
    # The same filters hold with query text ("t" is in every id or type).
    assert sorted(ids(filter_index.search("t", **kwargs))) == sorted(expected)


def test_search_order_and_limits(tmp_path):
    # Equal scores: newer first, then ids byte-wise ("B" before "a", "a" before "ab").
    for name, seconds in [("ab", T), ("a", T), ("B", T), ("new", T + 1), ("old", T - 1)]:
        touch(write_node(tmp_path, f"{name}.md", name, body="a" if name == "new" else ""), seconds)
    for i in range(50):
        touch(write_node(tmp_path, f"bulk/{i:02d}.md", f"zz-{i:02d}"), T - 1000)
    index = nb.open_index(str(tmp_path))
    assert ids(index.search())[:5] == ["new", "B", "a", "ab", "old"]
    assert len(index.search()) == 50
    assert index.search(limit=0) == index.search()
    assert ids(index.search(limit=1)) == ["new"]
    assert len(index.search(limit=2**64 - 1)) == 55
    # A higher score comes first whatever the times: the id (30) beats the body (6).
    rows = index.search("a")
    assert [(r["id"], r["score"]) for r in rows] == [("a", 30), ("ab", 30), ("new", 6)]


def test_search_times_that_cannot_be_read(tmp_path):
    touch(write_node(tmp_path, "kept.md", "kept-x"), T)
    touch(write_node(tmp_path, "ancient.md", "ancient-x"), -100)
    write_node(tmp_path, "gone.md", "gone-x")
    index = nb.open_index(str(tmp_path))
    (tmp_path / "gone.md").unlink()
    rows = index.search("x")
    # Found through the index's copy of their text; no time sorts last.
    assert [(r["id"], r["modified_unix"]) for r in rows] == [("kept-x", T), ("ancient-x", None), ("gone-x", None)]
    assert ids(index.search("x", modified_since_unix=-2**63)) == ["kept-x"]


def test_search_shows_an_invalid_utf8_path_as_replacement(tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/bad\xff.md"
    with open(raw, "w") as f:
        f.write("---\nid: bad\ntype: note\n---\n")
    index = nb.open_index(str(tmp_path))
    assert index.search()[0]["relative_path"] == "bad\ufffd.md"
    assert index.changed_since(0)[0]["relative_path"] == "bad\ufffd.md"


# --- search: conversions --------------------------------------------------------

def test_search_signature():
    assert nb.GraphIndex.search.__text_signature__ == (
        '($self, query="", node_type=None, tags=None, include_suppressed=False, limit=50, '
        "modified_since_unix=None)")
    assert nb.GraphIndex.search.__doc__ is None


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(query=None), TypeError, "argument 'query': 'NoneType' object cannot be cast as 'str'"),
    (dict(query=b"x"), TypeError, "argument 'query': 'bytes' object cannot be cast as 'str'"),
    (dict(node_type=1), TypeError, "argument 'node_type': 'int' object cannot be cast as 'str'"),
    (dict(tags="research"), TypeError, "argument 'tags': expected a list of str, got a single 'str'"),
    (dict(tags={"research"}), TypeError, "argument 'tags': 'set' object cannot be cast as 'Sequence'"),
    (dict(tags=["ok", 1]), TypeError, "argument 'tags': 'int' object cannot be cast as 'str'"),
    (dict(include_suppressed=1), TypeError, "argument 'include_suppressed': 'int' object cannot be cast as 'bool'"),
    (dict(include_suppressed=None), TypeError,
     "argument 'include_suppressed': 'NoneType' object cannot be cast as 'bool'"),
    (dict(include_suppressed=numpy_scalar("float64", True)), TypeError,
     "argument 'include_suppressed': 'float64' object cannot be cast as 'bool'"),
    (dict(include_suppressed=numpy_scalar("bool_", 1)), TypeError,
     "argument 'include_suppressed': 'int' object cannot be cast as 'bool'"),
    (dict(limit=-1), OverflowError, None),
    (dict(limit=2**64), OverflowError, None),
    (dict(limit=1.0), TypeError, "argument 'limit': 'float' object cannot be interpreted as an integer"),
    (dict(limit=None), TypeError, "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
    (dict(modified_since_unix=2**63), OverflowError, None),
    (dict(modified_since_unix=-2**63 - 1), OverflowError, None),
    (dict(modified_since_unix="1"), TypeError,
     "argument 'modified_since_unix': 'str' object cannot be interpreted as an integer"),
    # Conversion runs in parameter order: the first bad argument is reported.
    (dict(tags="x", limit=-1), TypeError, "argument 'tags': expected a list of str, got a single 'str'"),
])
def test_search_conversion_errors(filter_index, kwargs, error, message):
    with pytest.raises(error) as caught:
        filter_index.search(**kwargs)
    assert type(caught.value) is error
    if message:
        assert str(caught.value) == message


def test_search_accepted_conversions(filter_index):
    everyone = ["t1", "t2", "s1", "s2", "s3"]
    assert ids(filter_index.search(include_suppressed=numpy_scalar("bool_", True))) == everyone
    assert ids(filter_index.search(include_suppressed=numpy_scalar("bool", True))) == everyone
    assert "s1" not in ids(filter_index.search(include_suppressed=numpy_scalar("bool_", False)))
    assert ids(filter_index.search(limit=Index(2))) == ["t1", "t2"]
    assert ids(filter_index.search(limit=True)) == ["t1"]
    assert ids(filter_index.search(modified_since_unix=Index(T + 99))) == ["t1"]
    # By position, in the signature's order.
    assert ids(filter_index.search("", "task", ["ml"], True, 5, T)) == ["t1"]
    # An error of the scalar's own truth conversion passes unchanged.
    with pytest.raises(ValueError, match="^numpy says no$"):
        filter_index.search(include_suppressed=numpy_scalar("bool_", ValueError("numpy says no")))


# --- changed_since --------------------------------------------------------------

def test_changed_since(tmp_path):
    for name, seconds in [("b", T), ("a", T), ("later", T + 5), ("ancient", -100), ("gone", T + 9)]:
        touch(write_node(tmp_path, f"dir/{name}.md", name), seconds)
    write_node(tmp_path, "hidden.md", "hidden", extra="suppressed: true")
    touch(tmp_path / "hidden.md", T + 1)
    index = nb.open_index(str(tmp_path))
    (tmp_path / "dir/gone.md").unlink()

    rows = index.changed_since(T - 1)
    assert rows == [
        {"id": "later", "relative_path": "dir/later.md", "modified_unix": T + 5},
        {"id": "hidden", "relative_path": "hidden.md", "modified_unix": T + 1},
        {"id": "a", "relative_path": "dir/a.md", "modified_unix": T},
        {"id": "b", "relative_path": "dir/b.md", "modified_unix": T},
    ]
    assert all(list(row) == CHANGE_KEYS for row in rows)
    assert ids(index.changed_since(T)) == ["later", "hidden"]
    assert ids(index.changed_since(since_unix=T + 5)) == []
    assert ids(index.changed_since(-2**63)) == ["later", "hidden", "a", "b"]
    assert ids(index.changed_since(Index(T + 4))) == ["later"]


@pytest.mark.parametrize("call, error, message", [
    (lambda i: i.changed_since(), TypeError,
     "GraphIndex.changed_since() missing 1 required positional argument: 'since_unix'"),
    (lambda i: i.changed_since(None), TypeError,
     "argument 'since_unix': 'NoneType' object cannot be interpreted as an integer"),
    (lambda i: i.changed_since(1.5), TypeError,
     "argument 'since_unix': 'float' object cannot be interpreted as an integer"),
    (lambda i: i.changed_since(2**63), OverflowError, None),
    (lambda i: i.changed_since(0, 1), TypeError,
     "GraphIndex.changed_since() takes 1 positional arguments but 2 were given"),
])
def test_changed_since_errors(index, call, error, message):
    with pytest.raises(error) as caught:
        call(index)
    assert type(caught.value) is error
    if message:
        assert str(caught.value) == message
    assert nb.GraphIndex.changed_since.__text_signature__ == "($self, since_unix)"


# --- recall_bundle --------------------------------------------------------------

def test_recall_bundle_dict_and_markdown(tmp_path):
    write_node(tmp_path, "a.md", "a", links=["b", "c"], body="One line")
    write_node(tmp_path, "z.md", "z", links=["a"])
    write_node(tmp_path, "m.md", "m", body="see [[a]]")
    index = nb.open_index(str(tmp_path))
    bundle = index.recall_bundle("a", "because")
    assert list(bundle) == RECALL_KEYS
    assert bundle == {
        "id": "a", "type": "note", "summary": "One line", "body_excerpt": "One line", "links": ["b", "c"],
        "backlinks": ["m", "z"], "relevance_reason": "because", "metadata": {},
        "markdown": "## `a` (note)\n\n- **Reason:** because\n- **Links:** b, c\n- **Backlinks:** m, z\n\n"
                    "**Summary:** One line\n\n```markdown\nOne line\n```\n",
    }


@pytest.mark.parametrize("body, reason, markdown", [
    # No reason, links, backlinks, summary or body: the heading and three line feeds.
    ("", "", "## `e` (note)\n\n\n"),
    # An excerpt ending with a line feed meets the fence directly.
    ("x\n", "", "## `e` (note)\n\n\n**Summary:** x\n\n```markdown\nx\n```\n"),
    # Nothing is escaped: a fence or a line feed goes in unchanged.
    ("```\n", "two\nlines", "## `e` (note)\n\n- **Reason:** two\nlines\n\n**Summary:** ```\n\n"
                            "```markdown\n```\n```\n"),
    # A blank body has an excerpt but no summary.
    ("  \n", "", "## `e` (note)\n\n\n```markdown\n  \n```\n"),
])
def test_recall_markdown_parts(tmp_path, body, reason, markdown):
    write_node(tmp_path, "e.md", "e", body=body)
    assert nb.open_index(str(tmp_path)).recall_bundle("e", reason)["markdown"] == markdown


@pytest.mark.parametrize("body, chars, excerpt", [
    ("abcdef", 0, "a"),
    ("abcdef", 1, "a"),
    ("abcdef", 4, "abcd"),
    ("0123456789", 1200, "0123456789"),
    ("0123456789", 2**64 - 1, "0123456789"),
    ("日本語のテキスト", 3, "日本語"),
    ("é😀x", 2, "é😀"),
    ("a\r\nb", 2, "a\r"),
    ("", 5, ""),
])
def test_recall_excerpt_counts_characters(tmp_path, body, chars, excerpt):
    write_node(tmp_path, "e.md", "e", body=body)
    assert nb.open_index(str(tmp_path)).recall_bundle("e", body_chars=chars)["body_excerpt"] == excerpt


def test_recall_default_excerpt_is_1200_characters(tmp_path):
    write_node(tmp_path, "e.md", "e", body="é" * 1500)
    assert nb.open_index(str(tmp_path)).recall_bundle("e")["body_excerpt"] == "é" * 1200


def test_recall_metadata(tmp_path):
    write_node(tmp_path, "n.md", "n", links=["x"], extra=(
        "zeta: last\nsource: s3://bucket/key\nalpha: 1\nbeta: [x, 2.5, null, false]\n"
        "nested:\n  z: 1\n  a: true\nneg: -3\nbig: 18446744073709551615\nempty: ''"))
    metadata = nb.open_index(str(tmp_path)).recall_bundle("n")["metadata"]
    assert list(metadata) == ["alpha", "beta", "big", "empty", "neg", "nested", "zeta"]
    assert metadata == {"alpha": 1, "beta": ["x", 2.5, None, False], "big": 2**64 - 1, "empty": "", "neg": -3,
                        "nested": {"z": 1, "a": True}, "zeta": "last"}
    assert list(metadata["nested"]) == ["z", "a"]  # nested mappings keep the file's order


def test_recall_reads_the_file_now_and_backlinks_from_the_index(tmp_path):
    write_node(tmp_path, "a.md", "a", body="old body")
    write_node(tmp_path, "b.md", "b", links=["a"])
    index = nb.open_index(str(tmp_path))
    write_node(tmp_path, "a.md", "a", links=["c"], body="new body", extra="status: edited")
    write_node(tmp_path, "b.md", "b")  # b no longer links to a, but the index has not seen it
    bundle = index.recall_bundle("a")
    assert (bundle["summary"], bundle["body_excerpt"], bundle["links"], bundle["metadata"], bundle["backlinks"]) == (
        "new body", "new body", ["c"], {"status": "edited"}, ["b"])
    index.update_file("b.md")
    assert index.recall_bundle("a")["backlinks"] == []


def test_recall_errors(tmp_path):
    write_node(tmp_path, "a.md", "a")
    write_node(tmp_path, "gone.md", "gone")
    write_node(tmp_path, "broken.md", "broken")
    index = nb.open_index(str(tmp_path))
    (tmp_path / "gone.md").unlink()
    (tmp_path / "broken.md").write_text("no frontmatter here\n")
    with pytest.raises(nb.NimBrookError) as caught:
        index.recall_bundle("missing-id")
    assert str(caught.value) == "node missing-id not found"
    assert caught.value.args == ("node missing-id not found",)
    for node_id in ["gone", "broken"]:
        with pytest.raises(nb.NimBrookError):
            index.recall_bundle(node_id)
    assert index.list_nodes() == ["a", "broken", "gone"]


@pytest.mark.parametrize("call, error, message", [
    (lambda i: i.recall_bundle(), TypeError,
     "GraphIndex.recall_bundle() missing 1 required positional argument: 'node_id'"),
    (lambda i: i.recall_bundle(None), TypeError, "argument 'node_id': 'NoneType' object cannot be cast as 'str'"),
    (lambda i: i.recall_bundle("a", None), TypeError, "argument 'reason': 'NoneType' object cannot be cast as 'str'"),
    (lambda i: i.recall_bundle("a", body_chars=-1), OverflowError, None),
    (lambda i: i.recall_bundle("a", body_chars=2**64), OverflowError, None),
    (lambda i: i.recall_bundle("a", body_chars="5"), TypeError,
     "argument 'body_chars': 'str' object cannot be interpreted as an integer"),
    # Arguments are converted before the node is looked up.
    (lambda i: i.recall_bundle("missing-id", body_chars=-1), OverflowError, None),
])
def test_recall_conversion_errors(index, call, error, message):
    with pytest.raises(error) as caught:
        call(index)
    assert type(caught.value) is error
    if message:
        assert str(caught.value) == message
    assert nb.GraphIndex.recall_bundle.__text_signature__ == '($self, node_id, reason="", body_chars=1200)'


def test_recall_keyword_arguments(index):
    by_keyword = index.recall_bundle(body_chars=Index(3), reason="r", node_id="a")
    assert by_keyword["body_excerpt"] == "See"
    assert by_keyword == index.recall_bundle("a", "r", 3)


# --- borrows --------------------------------------------------------------------

def test_query_methods_hold_a_shared_borrow(index):
    seen = []
    rows = index.search(tags=Hook(lambda: seen.append((index.list_nodes(), len(index.search())))))
    assert len(rows) == 4 and seen == [(["a", "b", "c", "d"], 4)]
    for call in [
        lambda hook: index.search(tags=hook),
        lambda hook: index.hybrid_search(seed_ids=hook),
    ]:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            call(Hook(lambda: index.delete_node("d")))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.changed_since(type("I", (), {"__index__": lambda self: index.delete_node("d")})())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.recall_bundle("a", body_chars=type("I", (), {"__index__": lambda self: index.delete_node("d")})())
    # Every refusal released the borrow.
    index.delete_node("d")
    assert index.list_nodes() == ["a", "b", "c"]


def test_reading_queries_inside_a_mutation_are_refused(index, graph_root):
    for read in [lambda: index.search(), lambda: index.changed_since(0), lambda: index.recall_bundle("a"),
                 lambda: index.hybrid_search("a")]:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            index.create_node("new", links=Hook(read))
    assert not (graph_root / "new.md").exists()
