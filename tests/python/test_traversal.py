"""GraphIndex.traverse and the TraversalResult and TraversalNode classes."""

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node


@pytest.fixture
def chain(tmp_path):
    """S links to A then B; A links to B."""
    write_node(tmp_path, "s.md", "S", links=["A", "B"])
    write_node(tmp_path, "a.md", "A", links=["B"])
    write_node(tmp_path, "b.md", "B", node_type="leaf")
    return nb.open_index(str(tmp_path))


def shape(result):
    return [(n.id, n.depth, n.path) for n in result.nodes]


def test_defaults_are_depth_2_breadth_first(chain):
    default = chain.traverse("S")
    explicit = chain.traverse("S", 2, "bfs")
    assert shape(default) == shape(explicit) == [("S", 0, ["S"]), ("A", 1, ["S", "A"]), ("B", 1, ["S", "B"])]
    assert (default.start, default.max_depth, default.order) == ("S", 2, "bfs")


@pytest.mark.parametrize("order", ["dfs", "DFS", "Dfs"])
def test_depth_first_any_ascii_case(chain, order):
    result = chain.traverse("S", order=order)
    assert result.order == "dfs"
    assert shape(result) == [("S", 0, ["S"]), ("A", 1, ["S", "A"]), ("B", 2, ["S", "A", "B"])]


@pytest.mark.parametrize("order, shown", [
    ("depth", '"depth"'), ("BFX", '"bfx"'), ("", '""'), ("bfſ", '"bfſ"'), ("DFŚ", '"dfŚ"'),
])
def test_unknown_order(chain, order, shown):
    with pytest.raises(ValueError) as caught:
        chain.traverse("S", order=order)
    assert str(caught.value) == "order must be 'bfs' or 'dfs', got " + shown


def test_order_is_checked_before_the_start(chain):
    with pytest.raises(ValueError):
        chain.traverse("missing", order="up")
    with pytest.raises(nb.NimBrookError) as caught:
        chain.traverse("missing")
    assert str(caught.value) == "node missing not found"


def test_depth_zero(chain):
    result = chain.traverse("S", 0)
    assert shape(result) == [("S", 0, ["S"])]
    assert repr(result) == 'TraversalResult(start="S", nodes=1)'


def test_result_is_an_immutable_copy(chain):
    result = chain.traverse("S")
    first, second = result.nodes, result.nodes
    assert first is not second and first[0] is not second[0]
    assert shape(result) == [(n.id, n.depth, n.path) for n in second]
    first[1].path.append("X")
    assert result.nodes[1].path == ["S", "A"]
    chain.delete_node("A")
    assert shape(result)[1] == ("A", 1, ["S", "A"])
    assert repr(result) == 'TraversalResult(start="S", nodes=3)'
    assert repr(result.nodes[0]).startswith("<builtins.TraversalNode object at ")


def test_report(chain, tmp_path):
    result = chain.traverse("S", order="dfs")
    assert result.to_markdown(chain) == (
        "# NimBrook Traversal Report\n\n"
        "- **Start:** `S`\n- **Max depth:** 2\n- **Order:** DFS\n- **Nodes reached:** 3\n\n"
        "## Nodes\n\n"
        "### S (depth 0)\n\n- **Type:** note\n- **Path:** S\n- **File:** `s.md`\n\n"
        "### A (depth 1)\n\n- **Type:** note\n- **Path:** S → A\n- **File:** `a.md`\n\n"
        "### B (depth 2)\n\n- **Type:** leaf\n- **Path:** S → A → B\n- **File:** `b.md`\n\n"
    )
    chain.delete_node("B")
    report = result.to_markdown(index=chain)
    assert report.endswith("### B (depth 2)\n\n- **Type:** unknown\n- **Path:** S → A → B\n\n")
