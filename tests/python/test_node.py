"""The Node class and the conversion of frontmatter values to Python."""

import math

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node

RICH_FRONTMATTER = """\
source: s3://bucket/key
zeta: 1
alpha:
  second: 2
  first: 1
body: frontmatter body
relative_path: elsewhere
big: 18446744073709551615
low: -9223372036854775808
half: 1.5
inf: .inf
minus_inf: -.inf
nan: .nan
flags: [true, false, null, "text", [1, [2]]]
keys:
  true: t
  3: three
  2.5: two and a half
  1.0: one point oh
  1e20: big float
  null: dropped
  [1, 2]: dropped too
  -7: minus seven
  ? {a: 1}
  : dropped as well
collide:
  1: integer
  "1": string
empty_map: {}
empty_list: []
"""


@pytest.fixture
def rich(tmp_path):
    write_node(tmp_path, "notes/rich.md", "rich", node_type="note", links=["a", "b", "a"],
               body="Rich body\n", extra=RICH_FRONTMATTER)
    write_node(tmp_path, "plain.md", "plain", node_type="memo")
    write_node(tmp_path, "quoted.md", '"say \\"hi\\"\\tnow"', node_type="t\u0301")
    return nb.open_index(str(tmp_path))


def test_attributes(rich):
    node = rich.read_node("rich")
    assert node.id == "rich"
    assert node.node_type == "note"
    assert node.source == "s3://bucket/key"
    assert node.links == ["a", "b", "a"]
    assert node.body == "Rich body\n"
    assert node.relative_path == "notes/rich.md"
    plain = rich.read_node("plain")
    assert plain.source is None and plain.links == [] and plain.body == ""


def test_getters_build_new_objects(rich):
    node = rich.read_node("rich")
    first, second = node.links, node.links
    assert first == second and first is not second
    first.append("changed")
    assert node.links == ["a", "b", "a"]
    assert node.to_dict() is not node.to_dict()


def test_to_dict_key_order_and_values(rich):
    d = rich.read_node("rich").to_dict()
    assert list(d) == ["id", "type", "source", "links", "alpha", "big", "body", "collide", "empty_list",
                       "empty_map", "flags", "half", "inf", "keys", "low", "minus_inf", "nan",
                       "relative_path", "zeta"]
    # The node's own body and path win over frontmatter keys of those names,
    # which keep their sorted place.
    assert d["body"] == "Rich body\n"
    assert d["relative_path"] == "notes/rich.md"
    assert d["alpha"] == {"second": 2, "first": 1} and list(d["alpha"]) == ["second", "first"]
    assert d["big"] == 18446744073709551615 and type(d["big"]) is int
    assert d["low"] == -9223372036854775808
    assert d["half"] == 1.5 and type(d["half"]) is float
    assert d["inf"] == math.inf and d["minus_inf"] == -math.inf and math.isnan(d["nan"])
    assert d["flags"] == [True, False, None, "text", [1, [2]]]
    assert d["zeta"] == 1
    assert d["empty_map"] == {} and d["empty_list"] == []


def test_mapping_keys_become_text_or_are_dropped(rich):
    d = rich.read_node("rich").to_dict()
    assert list(d["keys"].items()) == [
        ("true", "t"), ("3", "three"), ("2.5", "two and a half"), ("1.0", "one point oh"),
        ("1e20", "big float"), ("-7", "minus seven"),
    ]
    # Two keys that convert to one text: first place, last value.
    assert d["collide"] == {"1": "string"}


def test_to_dict_without_source(rich):
    d = rich.read_node("plain").to_dict()
    assert list(d) == ["id", "type", "links", "body", "relative_path"]
    assert d == {"id": "plain", "type": "memo", "links": [], "body": "", "relative_path": "plain.md"}


def test_repr_quotes_values(rich):
    assert repr(rich.read_node("plain")) == 'Node(id="plain", type="memo")'
    assert repr(rich.read_node('say "hi"\tnow')) == 'Node(id="say \\"hi\\"\\tnow", type="t\\u{301}")'


def test_to_markdown_is_the_file_text(rich, tmp_path):
    node = rich.read_node("plain")
    assert node.to_markdown() == "---\nid: plain\ntype: memo\n---\n"
    created = rich.create_node("fresh", "note", "abc", ["plain"])
    assert created.to_markdown() == (tmp_path / "fresh.md").read_text()
    assert created.to_markdown() == "---\nid: fresh\ntype: note\nlinks:\n- plain\n---\nabc\n"


def test_node_is_a_copy(rich, tmp_path):
    node = rich.read_node("plain")
    rich.update_node("plain", "changed")
    rich.delete_node("plain")
    assert node.body == "" and node.id == "plain"
