"""The call protocol shared by every function and method: argument matching,
conversions, renamed TypeErrors, borrows, and the quoting of text in
representations and messages."""

import gc
import operator
import pathlib

import pytest

import nimbrook._nimbrook as nb
from hooks import Hook


# --- Argument matching ---------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda i, r: nb.open_index(),
     "open_index() missing 1 required positional argument: 'root_path'"),
    (lambda i, r: nb.open_index(r, x=1),
     "open_index() got an unexpected keyword argument 'x'"),
    (lambda i, r: nb.open_index(r, r),
     "open_index() takes 1 positional arguments but 2 were given"),
    (lambda i, r: nb.open_index(r, root_path=r),
     "open_index() got multiple values for argument 'root_path'"),
    (lambda i, r: nb.GraphIndex.open(),
     "GraphIndex.open() missing 1 required positional argument: 'root_path'"),
    (lambda i, r: i.list_nodes(1),
     "GraphIndex.list_nodes() takes 0 positional arguments but 1 was given"),
    (lambda i, r: i.merge_nodes(),
     "GraphIndex.merge_nodes() missing 2 required positional arguments: 'target_id' and 'source_id'"),
    (lambda i, r: i.merge_nodes(source_id="a"),
     "GraphIndex.merge_nodes() missing 1 required positional argument: 'target_id'"),
    (lambda i, r: i.traverse("a", 1, "bfs", 4),
     "GraphIndex.traverse() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda i, r: i.create_node(),
     "GraphIndex.create_node() missing 1 required positional argument: 'node_id'"),
    (lambda i, r: i.read_node("a", nodeid="a"),
     "GraphIndex.read_node() got an unexpected keyword argument 'nodeid'"),
    (lambda i, r: i.traverse().to_markdown(),
     "GraphIndex.traverse() missing 1 required positional argument: 'from_id'"),
    (lambda i, r: i.traverse("a").to_markdown(),
     "TraversalResult.to_markdown() missing 1 required positional argument: 'index'"),
    (lambda i, r: i.read_node("a").to_dict(1),
     "Node.to_dict() takes 0 positional arguments but 1 was given"),
])
def test_argument_matching_errors(index, graph_root, call, message):
    with pytest.raises(TypeError) as caught:
        call(index, str(graph_root))
    assert str(caught.value) == message


def test_keywords_work_like_positions(index, graph_root):
    assert nb.open_index(root_path=str(graph_root)).list_nodes() == ["a", "b", "c", "d"]
    assert nb.GraphIndex.open(root_path=str(graph_root)).list_nodes() == ["a", "b", "c", "d"]
    by_keyword = index.traverse(order="dfs", from_id="a", depth=1)
    assert [n.id for n in by_keyword.nodes] == ["a", "b", "c"]


# --- Conversions ----------------------------------------------------------------

class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class StrSub(str):
    pass


@pytest.mark.parametrize("value, error, message", [
    (pathlib.PurePosixPath("x"), TypeError, "argument 'root_path': 'PurePosixPath' object cannot be cast as 'str'"),
    (b"x", TypeError, "argument 'root_path': 'bytes' object cannot be cast as 'str'"),
    (None, TypeError, "argument 'root_path': 'NoneType' object cannot be cast as 'str'"),
    ("\udc80", UnicodeEncodeError, None),
])
def test_text_refusals(value, error, message):
    with pytest.raises(error) as caught:
        nb.open_index(value)
    if message:
        assert str(caught.value) == message
        assert type(caught.value) is error


def test_path_object_message_names_its_class(tmp_path):
    with pytest.raises(TypeError) as caught:
        nb.open_index(tmp_path)
    assert str(caught.value) == "argument 'root_path': 'PosixPath' object cannot be cast as 'str'"


def test_str_subclass_is_text(graph_root, index):
    assert nb.open_index(StrSub(str(graph_root))).list_nodes() == ["a", "b", "c", "d"]
    assert index.read_node(StrSub("a")).id == "a"


@pytest.mark.parametrize("depth, outcome", [
    (0, 1), (True, 3), (Index(1), 3), (4294967295, 3),
    (-1, OverflowError), (4294967296, OverflowError), (2**70, OverflowError),
    (1.0, TypeError), ("1", TypeError), (None, TypeError), (Index("x"), TypeError),
])
def test_u32_conversion(index, depth, outcome):
    if isinstance(outcome, int):
        assert len(index.traverse("a", depth).nodes) == outcome
        return
    with pytest.raises(outcome) as caught:
        index.traverse("a", depth)
    assert type(caught.value) is outcome
    if outcome is TypeError:
        assert str(caught.value).startswith("argument 'depth': ")


@pytest.mark.parametrize("call, message", [
    (lambda i: i.traverse("a", -1), "out of range integral type conversion attempted"),
    (lambda i: i.traverse("a", 2**32), "out of range integral type conversion attempted"),
    (lambda i: i.traverse("a", 2**64), "Python int too large to convert to C long"),
    (lambda i: i.traverse("a", -2**64), "Python int too large to convert to C long"),
    (lambda i: i.changed_since(2**63), "Python int too large to convert to C long"),
    (lambda i: i.changed_since(-2**63 - 1), "Python int too large to convert to C long"),
    (lambda i: i.search(limit=-1), "can't convert negative int to unsigned"),
    (lambda i: i.search(limit=2**64), "int too big to convert"),
])
def test_integer_overflow_messages_are_the_hosts(index, call, message):
    # The texts Python's own integer conversions give, as in other extensions.
    with pytest.raises(OverflowError) as caught:
        call(index)
    assert str(caught.value) == message


@pytest.mark.parametrize("links, message", [
    ("b", "argument 'links': expected a list of str, got a single 'str'"),
    ({"b"}, "argument 'links': 'set' object cannot be cast as 'Sequence'"),
    ({"b": 1}, "argument 'links': 'dict' object cannot be cast as 'Sequence'"),
    ((x for x in ["b"]), "argument 'links': 'generator' object cannot be cast as 'Sequence'"),
    (["b", 1], "argument 'links': 'int' object cannot be cast as 'str'"),
])
def test_list_of_texts_refusals(index, graph_root, links, message):
    with pytest.raises(TypeError) as caught:
        index.create_node("new", links=links)
    assert str(caught.value) == message
    assert "new" not in index.list_nodes()
    assert not (graph_root / "new.md").exists()


def test_type_error_is_renamed_keeping_its_cause(index):
    root_cause = ValueError("root cause")

    class Chained:
        def __index__(self):
            raise TypeError("not today") from root_cause

    with pytest.raises(TypeError) as caught:
        index.traverse("a", Chained())
    assert str(caught.value) == "argument 'depth': not today"
    assert caught.value.__cause__ is root_cause
    assert caught.value.__context__ is None


def test_other_conversion_errors_pass_unchanged(index):
    class OwnTypeError(TypeError):
        pass

    class Raises:
        def __init__(self, error):
            self.error = error

        def __index__(self):
            raise self.error

    for error in [OwnTypeError("own"), ValueError("value"), OverflowError("big")]:
        with pytest.raises(type(error)) as caught:
            index.traverse("a", Raises(error))
        assert caught.value is error


def test_conversion_runs_in_parameter_order(index):
    # from_id fails first although depth is also wrong.
    with pytest.raises(TypeError, match="^argument 'from_id'"):
        index.traverse(1, depth=-1)
    with pytest.raises(OverflowError):
        index.traverse("a", depth=-1, order=1)


def test_arguments_outlive_a_keyword_dict_emptied_during_conversion(index):
    # operator.methodcaller hands its own keyword dict to the call; code run
    # while one argument converts can empty it before later ones are read.
    events = []

    class Later:
        def __index__(self):
            events.append("read")
            return 2**40

        def __del__(self):
            events.append("released")

    def empty_the_keywords():
        events.append("emptied")
        for referent in gc.get_referents(call):
            if isinstance(referent, dict):
                referent.clear()

    call = operator.methodcaller("search", limit=Hook(empty_the_keywords), modified_since_unix=Later())
    assert call(index) == []
    # Read after the dict let it go, and still alive when read.
    assert events[:2] == ["emptied", "read"]

# --- Borrows --------------------------------------------------------------------

def test_reading_inside_a_mutation_is_refused(index, graph_root):
    result = index.traverse("a")
    reads = [
        lambda: index.list_nodes(),
        lambda: index.read_node("a"),
        lambda: index.root_path,
        lambda: len(index),
        lambda: repr(index),
        lambda: result.to_markdown(index),
    ]
    for read in reads:
        with pytest.raises(RuntimeError) as caught:
            index.create_node("new", links=Hook(read))
        assert str(caught.value) == "Already mutably borrowed"
        assert not (graph_root / "new.md").exists()
    # Every refusal released the borrow again.
    index.create_node("new")
    assert "new" in index.list_nodes()


def test_mutation_inside_a_read_is_refused(index):
    mutations = [
        lambda: index.delete_node("a"),
        lambda: index.create_node("x"),
        lambda: index.update_file("a.md"),
    ]
    for mutate in mutations:
        with pytest.raises(RuntimeError) as caught:
            index.traverse("a", Hook(mutate))
        assert str(caught.value) == "Already borrowed"
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        index.create_node("y", links=Hook(lambda: index.delete_node("a")))
    assert index.list_nodes() == ["a", "b", "c", "d"]
    index.delete_node("d")


def test_reads_inside_a_read_are_allowed(index):
    seen = []
    result = index.traverse("a", Hook(lambda: seen.append((index.list_nodes(), len(index), index.traverse("b").start))))
    assert [n.id for n in result.nodes] == ["a", "b", "c"]
    assert seen == [(["a", "b", "c", "d"], 4, "b")]


def test_argument_object_is_borrowed_for_the_call(index, graph_root):
    other = nb.open_index(str(graph_root))
    result = index.traverse("a")
    # Rendering with `other` while `index` is held exclusively is fine: only
    # the object passed is borrowed.
    index.create_node("new", links=Hook(lambda: result.to_markdown(other)))
    with pytest.raises(TypeError) as caught:
        result.to_markdown("index")
    assert str(caught.value) == "argument 'index': 'str' object cannot be cast as 'GraphIndex'"
    with pytest.raises(TypeError, match="^argument 'index': 'TraversalResult' object cannot be cast as 'GraphIndex'$"):
        result.to_markdown(result)


# --- Quoting --------------------------------------------------------------------

@pytest.mark.parametrize("text, shown", [
    ("plain", '"plain"'),
    ('say "hi"', '"say \\"hi\\""'),
    ("back\\slash", '"back\\\\slash"'),
    ("tab\tlf\ncr\rnul\0", '"tab\\tlf\\ncr\\rnul\\0"'),
    ("it's", '"it\'s"'),
    ("café naïve ünïcödé", '"café naïve ünïcödé"'),
    ("e\u0301", '"e\\u{301}"'),            # combining acute accent (Mn)
    ("\u0301", '"\\u{301}"'),
    ("x\u094d", '"x\\u{94d}"'),            # Devanagari virama, extends the grapheme
    ("x\u0903", '"x\u0903"'),              # a spacing mark is printable and not an extender
    ("x\U0001d165", '"x\\u{1d165}"'),      # Mc, yet a grapheme extender
    ("\u200d\u200b\ufeff", '"\\u{200d}\\u{200b}\\u{feff}"'),  # format characters
    ("\x7f\x1b", '"\\u{7f}\\u{1b}"'),      # controls
    ("a b", '"a b"'),
    ("nb\u00a0sp\u3000", '"nb\\u{a0}sp\\u{3000}"'),  # space separators other than the space
    ("\u2028\u2029", '"\\u{2028}\\u{2029}"'),  # line and paragraph separators
    ("\ue000", '"\\u{e000}"'),             # private use
    ("\u0378", '"\\u{378}"'),              # unassigned
    ("\U0010ffff", '"\\u{10ffff}"'),       # noncharacter, unassigned
    ("\U0001f600\U0001f3fd", '"\U0001f600\U0001f3fd"'),  # emoji with a skin tone modifier
    ("日本語", '"日本語"'),
])
def test_quoting_rule(index, text, shown):
    with pytest.raises(ValueError) as caught:
        index.traverse("a", order=text)
    assert str(caught.value) == "order must be 'bfs' or 'dfs', got " + shown


def test_root_path_quoted_in_repr(tmp_path):
    root = tmp_path / "q\"t\t'\u0301\\"
    root.mkdir()
    shown = repr(nb.open_index(str(root)))
    assert shown.endswith('q\\"t\\t\'\\u{301}\\\\", nodes=0)')
    assert shown == 'GraphIndex(root_path="' + str(tmp_path) + '/q\\"t\\t\'\\u{301}\\\\", nodes=0)'
