"""GraphIndex.hybrid_search through the module: the four signals, the score
formula and its reasons, the memory filters, the frontmatter times, the
order under the total order of doubles, and the conversions of its
arguments."""

import math
import os

import pytest

import nimbrook._nimbrook as nb
from conftest import write_node

T = 1_700_000_000     # every file's modification time unless a test says otherwise
DAY = 86400
HALF = T + 30 * DAY   # as_of at which a file of time T is one default half-life old

ROW_KEYS = ["id", "type", "relative_path", "score", "signals", "reasons", "summary", "modified_unix", "canonical_id"]
SIGNAL_KEYS = ["graph", "lexical", "recency", "semantic"]


def score(lexical=0.0, semantic=0.0, graph=0.0, recency=0.0):
    """The ranking's formula with the default weights, in its order of additions."""
    return ((lexical * 0.45 + semantic * 0.3) + graph * 0.15) + recency * 0.1


def make(root, nodes):
    """Writes `nodes` (name -> write_node keywords) with time T; opens the graph."""
    for name, fields in nodes.items():
        path = write_node(root, f"{name}.md", name, **fields)
        os.utime(path, (T, T))
    return nb.open_index(str(root))


def ids(rows):
    return [row["id"] for row in rows]


def numpy_scalar(name, truth):
    return type(name, (), {"__module__": "numpy", "__bool__": lambda self: truth})()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


@pytest.fixture
def chain(tmp_path):
    """a -> b -> c -> e (frontmatter links), d alone."""
    return make(tmp_path, {"a": dict(links=["b"]), "b": dict(body="[[c]]"), "c": dict(links=["e"]),
                           "d": dict(), "e": dict()})


# --- signals, score and reasons -----------------------------------------------

def test_nothing_to_rank_by_gives_nothing(chain):
    assert chain.hybrid_search() == []
    assert chain.hybrid_search("") == []
    assert chain.hybrid_search(seed_ids=[], semantic_scores={}) == []
    assert chain.hybrid_search(seed_ids=["no-such-node"]) == []
    assert chain.hybrid_search(semantic_scores={"no-such-node": 1.0}) == []


def test_graph_signal_around_a_seed(chain):
    rows = chain.hybrid_search(seed_ids=["a"], as_of_unix=HALF)
    assert [(r["id"], r["signals"]["graph"]) for r in rows] == [("a", 1.0), ("b", 0.75), ("c", 0.4)]
    for row, graph in zip(rows, [1.0, 0.75, 0.4]):
        assert row["score"] == score(graph=graph, recency=0.5)
        assert row["signals"] == {"graph": graph, "lexical": 0.0, "recency": 0.5, "semantic": 0.0}
        assert row["reasons"] == ["graph relationship", "recent memory"]
    # Links count in both directions; a seed that is also a neighbour keeps 1.0.
    both = chain.hybrid_search(seed_ids=("c", "b"), as_of_unix=HALF)
    assert {r["id"]: r["signals"]["graph"] for r in both} == {"a": 0.75, "b": 1.0, "c": 1.0, "e": 0.75}
    assert ids(chain.hybrid_search(seed_ids=["e"], as_of_unix=HALF)) == ["e", "c", "b"]


def test_semantic_signal(chain):
    row, = chain.hybrid_search(semantic_scores={"d": 0.9}, as_of_unix=HALF)
    assert row["id"] == "d"
    assert row["score"] == score(semantic=0.9, recency=0.5)
    assert row["score"] == pytest.approx(0.27 + 0.05)
    assert row["reasons"] == ["semantic match", "recent memory"]
    # Clamped to 0..1; a score of 0 or less keeps nothing without a query or graph signal.
    assert chain.hybrid_search(semantic_scores={"d": 1.5})[0]["signals"]["semantic"] == 1.0
    assert chain.hybrid_search(semantic_scores={"d": float("inf")})[0]["signals"]["semantic"] == 1.0
    assert chain.hybrid_search(semantic_scores={"d": -2.0}) == []
    assert chain.hybrid_search(semantic_scores={"d": 0.0}) == []
    assert chain.hybrid_search(semantic_scores={"d": -2.0}, seed_ids=["d"])[0]["signals"]["semantic"] == 0.0


def test_nan_semantic_scores_keep_their_sign(chain):
    nan = float("nan")
    rows = chain.hybrid_search(" ", semantic_scores={"b": nan, "c": -nan}, as_of_unix=HALF)
    assert ids(rows) == ["b", "a", "d", "e", "c"]
    first, last = rows[0], rows[-1]
    assert math.isnan(first["score"]) and math.copysign(1, first["score"]) == 1
    assert math.isnan(last["score"]) and math.copysign(1, last["score"]) == -1
    assert math.isnan(first["signals"]["semantic"])
    # NaN is not a semantic match, but it is not 0.0 either: it keeps a node without a query.
    assert first["reasons"] == ["recent memory"]
    alone = chain.hybrid_search(semantic_scores={"d": nan})
    assert ids(alone) == ["d"] and isinstance(alone[0]["score"], float)


def test_lexical_signal(tmp_path):
    index = make(tmp_path, {"alpha-node": dict(body="plain words"), "other": dict(body="the beta word")})
    assert [(r["id"], r["signals"]["lexical"]) for r in index.hybrid_search("ALPHA")] == [("alpha-node", 1.0),
                                                                                         ("other", 0.0)]
    body_only = index.hybrid_search("beta", as_of_unix=HALF)[0]
    assert (body_only["id"], body_only["signals"]["lexical"]) == ("other", 6 / 30)
    assert body_only["score"] == score(lexical=6 / 30, recency=0.5)
    assert body_only["reasons"] == ["lexical match", "recent memory"]


def test_every_signal_at_one_scores_exactly_one(chain):
    row = chain.hybrid_search("a", seed_ids=["a"], semantic_scores={"a": 1.0}, as_of_unix=T)[0]
    assert row["id"] == "a"
    assert row["signals"] == {"graph": 1.0, "lexical": 1.0, "recency": 1.0, "semantic": 1.0}
    assert row["score"] == 1.0
    assert row["reasons"] == ["lexical match", "semantic match", "graph relationship", "recent memory"]


def test_any_query_ranks_every_node(chain):
    rows = chain.hybrid_search(" ", as_of_unix=HALF)
    assert ids(rows) == ["a", "b", "c", "d", "e"]
    assert all(r["score"] == score(recency=0.5) and r["reasons"] == ["recent memory"] for r in rows)


@pytest.mark.parametrize("as_of, half_life, recency", [
    (T - 1, 30.0, 1.0),                    # the file is newer than the instant
    (T, 30.0, 1.0),
    (HALF, 30.0, 0.5),
    (T + 7 * DAY, 7, 0.5),                 # an int half-life is a float
    (T + 7 * DAY, Real(7.0), 0.5),
    (T + 7 * DAY, Index(7), 0.5),
    (T + 864, 0, 0.5),                     # zero, negative and NaN work as 0.01 days
    (T + 864, -3.0, 0.5),
    (T + 864, float("nan"), 0.5),
    (T + 10**9, float("inf"), 1.0),
    (T + 2 * 30 * DAY, 30.0, 0.25),
])
def test_recency_signal(chain, as_of, half_life, recency):
    row = chain.hybrid_search(seed_ids=["d"], as_of_unix=as_of, recency_half_life_days=half_life)[0]
    assert row["signals"]["recency"] == recency
    assert ("recent memory" in row["reasons"]) == (recency >= 0.5)


def test_one_second_past_the_half_life_is_not_recent(chain):
    row = chain.hybrid_search(seed_ids=["d"], as_of_unix=HALF + 1)[0]
    assert 0.49 < row["signals"]["recency"] < 0.5
    assert row["reasons"] == ["graph relationship"]


# --- rows, keys, order ------------------------------------------------------------

def test_row_keys_and_values(tmp_path):
    index = make(tmp_path, {
        "plain": dict(node_type="task", body="First line\nsecond\n"),
        "empty-canon": dict(extra="canonical_id: ''"),
        "int-canon": dict(extra="canonical_id: 7"),
        "named": dict(extra="canonical_id: the-one"),
        "gone": dict(),
    })
    (tmp_path / "gone.md").unlink()
    rows = {r["id"]: r for r in index.hybrid_search("zzz-nothing", as_of_unix=HALF)}
    for row in rows.values():
        assert list(row) == ROW_KEYS
        assert list(row["signals"]) == SIGNAL_KEYS
        assert isinstance(row["score"], float)
    assert rows["plain"] == {
        "id": "plain", "type": "task", "relative_path": "plain.md", "score": score(recency=0.5),
        "signals": {"graph": 0.0, "lexical": 0.0, "recency": 0.5, "semantic": 0.0}, "reasons": ["recent memory"],
        "summary": "First line\nsecond", "modified_unix": T, "canonical_id": "plain",
    }
    assert (rows["gone"]["score"], rows["gone"]["modified_unix"], rows["gone"]["reasons"]) == (0.0, None, [])
    assert [rows[name]["canonical_id"] for name in ["empty-canon", "int-canon", "named"]] == ["", "int-canon",
                                                                                            "the-one"]


def test_ties_order_by_time_then_id(tmp_path):
    index = make(tmp_path, {"a": dict(), "B": dict(), "ab": dict(), "new": dict(), "gone": dict()})
    os.utime(tmp_path / "new.md", (T + 5, T + 5))
    (tmp_path / "gone.md").unlink()
    # Recency vanishes so that every score is 0.0.
    rows = index.hybrid_search(" ", as_of_unix=T + 10**9, recency_half_life_days=0)
    assert {r["score"] for r in rows} == {0.0}
    assert ids(rows) == ["new", "B", "a", "ab", "gone"]


def test_limits(tmp_path):
    index = make(tmp_path, {f"n{i:02d}": dict() for i in range(25)})
    assert len(index.hybrid_search(" ")) == 20
    assert len(index.hybrid_search(" ", limit=0)) == 20
    assert ids(index.hybrid_search(" ", limit=1)) == ["n00"]
    assert len(index.hybrid_search(" ", limit=100)) == 25
    assert len(index.hybrid_search(" ", limit=2**64 - 1)) == 25


# --- filters ----------------------------------------------------------------------

@pytest.fixture
def memories(tmp_path):
    return make(tmp_path, {
        "task1": dict(node_type="task", extra="tags: [Urgent, ops]\nproject: alpha"),
        "note1": dict(extra="tags: ops"),
        "hidden": dict(extra="suppressed: true"),
        "shown": dict(extra='suppressed: "true"'),
        "old": dict(),
        "newer": dict(extra="supersedes: old"),
        "listed": dict(extra="supersedes: [note1]"),
        "self": dict(extra="supersedes: self"),
        "p-id": dict(extra="project: 42\nproject_id: alpha"),
        "p-beta": dict(extra="project: beta"),
    })


@pytest.mark.parametrize("kwargs, expected", [
    (dict(), ["listed", "newer", "note1", "p-beta", "p-id", "shown", "task1"]),
    (dict(node_types=["task"]), ["task1"]),
    (dict(node_types=["Task"]), []),
    (dict(node_types=["task", "note"]), ["listed", "newer", "note1", "p-beta", "p-id", "shown", "task1"]),
    (dict(include_suppressed=True), ["hidden", "listed", "newer", "note1", "p-beta", "p-id", "shown", "task1"]),
    (dict(include_superseded=True), ["listed", "newer", "note1", "old", "p-beta", "p-id", "self", "shown", "task1"]),
    (dict(tags=["OPS"]), ["note1", "task1"]),
    (dict(tags=["ops", "urgent"]), ["task1"]),
    (dict(tags=["urg"]), []),
    (dict(project="alpha"), ["listed", "newer", "note1", "p-id", "shown", "task1"]),
    (dict(project="Alpha"), ["listed", "newer", "note1", "shown"]),
    (dict(project="beta", tags=["ops"]), ["note1"]),
])
def test_filters(memories, kwargs, expected):
    assert sorted(ids(memories.hybrid_search(" ", **kwargs))) == expected


def test_filtered_nodes_stay_out_whatever_their_signals(memories):
    # Seeds and semantic scores do not bring back a superseded or suppressed node.
    rows = memories.hybrid_search(seed_ids=["old", "hidden"], semantic_scores={"self": 1.0, "shown": 1.0})
    assert ids(rows) == ["shown"]


@pytest.mark.parametrize("value, seconds", [
    ("5", 5),
    ("'5'", 5),
    ("'+5'", 5),
    ("'-5'", -5),
    ("'005'", 5),
    ("'9223372036854775807'", 2**63 - 1),
    ("'1970-01-01T00:00:05Z'", 5),
    ("'1970-01-01t00:00:05z'", 5),
    ("'1970-01-01 00:00:05Z'", 5),
    ("'1970-01-01T01:00:05+01:00'", 5),
    ("'1969-12-31T23:00:05-01:00'", 5),
    ("'1970-01-01T00:00:05.999Z'", 5),
    ("'1969-12-31T23:59:59.5Z'", -1),        # the fraction goes towards minus infinity
    ("'2024-02-29T12:00:00Z'", 1709208000),
    ("'2023-02-29T12:00:00Z'", None),         # not a leap year
    ("'2024-04-31T00:00:00Z'", None),
    ("'1970-01-01T24:00:00Z'", None),
    ("'1970-01-01T00:00:05'", None),          # no offset
    ("'1970-01-01'", None),                   # a date without a time
    ("'5 s'", None),
    ("' 5'", None),
    ("'5_0'", None),
    ("5.0", None),
    ("9223372036854775808", None),
    ("'9223372036854775808'", None),
    ("true", None),
    ("null", None),
    ("[5]", None),
])
def test_validity_window_reads_frontmatter_times(tmp_path, value, seconds):
    index = make(tmp_path, {"m": dict(extra=f"valid_until: {value}"), "f": dict(extra=f"valid_from: {value}")})

    def kept(as_of):
        return sorted(ids(index.hybrid_search(" ", as_of_unix=as_of)))

    if seconds is None:  # an unreadable bound does not limit
        assert kept(-2**63) == kept(2**63 - 1) == ["f", "m"]
    else:  # valid from `seconds` inclusive until `seconds` exclusive
        assert kept(seconds - 1) == ["m"]
        assert kept(seconds) == ["f"]


def test_validity_window_of_one_node(tmp_path):
    index = make(tmp_path, {"w": dict(extra="valid_from: '100'\nvalid_until: '200'")})
    assert [a for a in [99, 100, 199, 200] if index.hybrid_search(" ", as_of_unix=a)] == [100, 199]


# --- conversions ------------------------------------------------------------------

def test_hybrid_search_signature():
    assert nb.GraphIndex.hybrid_search.__text_signature__ == (
        '($self, query="", node_types=None, tags=None, project=None, seed_ids=None, semantic_scores=None, '
        "include_suppressed=False, include_superseded=False, limit=20, as_of_unix=None, "
        "recency_half_life_days=30.0)")
    assert nb.GraphIndex.hybrid_search.__doc__ is None


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(query=None), TypeError, "argument 'query': 'NoneType' object cannot be cast as 'str'"),
    (dict(node_types="task"), TypeError, "argument 'node_types': expected a list of str, got a single 'str'"),
    (dict(tags="ops"), TypeError, "argument 'tags': expected a list of str, got a single 'str'"),
    (dict(project=1), TypeError, "argument 'project': 'int' object cannot be cast as 'str'"),
    (dict(seed_ids="a"), TypeError, "argument 'seed_ids': expected a list of str, got a single 'str'"),
    (dict(seed_ids=iter(["a"])), TypeError, "argument 'seed_ids': 'list_iterator' object cannot be cast as 'Sequence'"),
    (dict(semantic_scores=[("a", 1.0)]), TypeError, "argument 'semantic_scores': 'list' object cannot be cast as 'dict'"),
    (dict(semantic_scores={1: 0.5}), TypeError, "argument 'semantic_scores': 'int' object cannot be cast as 'str'"),
    (dict(semantic_scores={"a": "0.5"}), TypeError, "argument 'semantic_scores': must be real number, not str"),
    (dict(semantic_scores={"a": None}), TypeError, "argument 'semantic_scores': must be real number, not NoneType"),
    (dict(semantic_scores={"\udc80": 1.0}), UnicodeEncodeError, None),
    (dict(include_suppressed=1), TypeError, "argument 'include_suppressed': 'int' object cannot be cast as 'bool'"),
    (dict(include_superseded="yes"), TypeError,
     "argument 'include_superseded': 'str' object cannot be cast as 'bool'"),
    (dict(limit=-1), OverflowError, None),
    (dict(limit=2**64), OverflowError, None),
    (dict(limit=2.0), TypeError, "argument 'limit': 'float' object cannot be interpreted as an integer"),
    (dict(as_of_unix=2**63), OverflowError, None),
    (dict(as_of_unix=1.0), TypeError, "argument 'as_of_unix': 'float' object cannot be interpreted as an integer"),
    (dict(recency_half_life_days=None), TypeError,
     "argument 'recency_half_life_days': must be real number, not NoneType"),
    (dict(recency_half_life_days="30"), TypeError, "argument 'recency_half_life_days': must be real number, not str"),
    (dict(recency_half_life_days=2**1024), OverflowError, None),
    # The first bad argument in parameter order is the one reported.
    (dict(recency_half_life_days=None, limit=-1), OverflowError, None),
])
def test_conversion_errors(chain, kwargs, error, message):
    with pytest.raises(error) as caught:
        chain.hybrid_search(**kwargs)
    assert type(caught.value) is error
    if message:
        assert str(caught.value) == message


def test_accepted_conversions(memories):
    class Scores(dict):
        pass

    rows = memories.hybrid_search(semantic_scores=Scores({"note1": 1, "task1": Real(0.5), "old": Index(1)}))
    assert [(r["id"], r["signals"]["semantic"]) for r in rows] == [("note1", 1.0), ("task1", 0.5)]
    assert "old" in ids(memories.hybrid_search(seed_ids=("old",), include_superseded=numpy_scalar("bool_", True)))
    assert "old" not in ids(memories.hybrid_search(seed_ids=["old"], include_superseded=numpy_scalar("bool", False)))
    assert ids(memories.hybrid_search("qqq", limit=Index(1), as_of_unix=Index(T))) == ["listed"]
    # Every parameter by position, in the signature's order.
    assert ids(memories.hybrid_search("task", ["task"], ["ops"], "alpha", ["note1"], {"task1": 0.5}, True, True, 5,
                                      T, 30.0)) == ["task1"]
    # Texts are passed on as they are: no trimming, no folding.
    assert memories.hybrid_search(seed_ids=[" task1"]) == []
    assert ids(memories.hybrid_search(" ", project=" alpha", tags=["ops"])) == ["note1"]
