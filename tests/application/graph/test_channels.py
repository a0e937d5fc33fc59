import pytest

from korvex.application.graph import channels
from korvex.application.graph.channels import add_messages, append, extend, merge_dict, overwrite

OLD_LIST = [1, 2]


@pytest.mark.parametrize(
    "reducer,old,new,expected",
    [
        (overwrite, 1, 2, 2),
        (overwrite, "kept?", None, None),
        (append, [1, 2], 3, [1, 2, 3]),
        (append, [1, 2], [3], [1, 2, [3]]),
        (append, (1,), 2, [1, 2]),
        (extend, [1, 2], [3, 4], [1, 2, 3, 4]),
        (extend, [], [], []),
        (extend, (1,), (2,), [1, 2]),
        (add_messages, [1, 2], [3, 4], [1, 2, 3, 4]),
        (merge_dict, {"a": 1, "b": 2}, {"c": 3, "a": 9}, {"a": 9, "b": 2, "c": 3}),
        (merge_dict, {}, {}, {}),
    ],
    ids=["overwrite", "overwrite-none", "append", "append-list-as-one-item", "append-tuple",
         "extend", "extend-empty", "extend-tuples", "add-messages", "merge-dict",
         "merge-dict-empty"],
)
def test_reducer_results(reducer, old, new, expected):
    result = reducer(old, new)
    assert result == expected
    assert type(result) is type(expected)


def test_merge_dict_key_order():
    result = merge_dict({"a": 1, "b": 2}, {"c": 3, "a": 9})
    assert list(result) == ["a", "b", "c"]


@pytest.mark.parametrize("reducer", [append, extend, add_messages, merge_dict])
def test_new_container_arguments_unchanged_elements_shared(reducer):
    if reducer is merge_dict:
        old, new = {"a": object()}, {"b": object()}
        result = reducer(old, new)
        assert result is not old and result is not new
        result["c"] = 1
        assert old.keys() == {"a"} and new.keys() == {"b"}
        assert result["a"] is old["a"]
    else:
        item = object()
        old, new = [item], [object()]
        result = reducer(old, new)
        assert result is not old and result is not new
        result.append("more")
        assert old == [item] and len(new) == 1
        assert result[0] is item


def test_overwrite_returns_new_itself():
    new = []
    assert overwrite([1], new) is new


@pytest.mark.parametrize(
    "reducer,old,new",
    [
        (append, None, 1),
        (append, 5, 1),
        (extend, None, []),
        (extend, [], None),
        (add_messages, [], 3),
        (merge_dict, None, {}),
        (merge_dict, {}, [1, 2]),
    ],
    ids=["append-none", "append-int", "extend-old-none", "extend-new-none", "add-messages-int",
         "merge-none", "merge-list"],
)
def test_type_errors(reducer, old, new):
    with pytest.raises(TypeError):
        reducer(old, new)


def test_add_messages_is_its_own_function():
    assert add_messages is not extend
    assert add_messages([1], [2]) == extend([1], [2])
    assert "Convenience alias for chat-history channels." in add_messages.__doc__


def test_parameter_names():
    assert overwrite(_old=1, new=2) == 2
    assert append(old=[1], new=2) == [1, 2]
    assert extend(old=[1], new=[2]) == add_messages(old=[1], new=[2]) == [1, 2]
    assert merge_dict(old={}, new={"a": 1}) == {"a": 1}


def test_module_documentation():
    doc = channels.__doc__
    assert "Each is a pure function: (old_value, new_value) -> merged_value." in doc
    assert "Default reducer is `overwrite`." in doc
    assert "define merge semantics for state fields. No I/O, no side effects." in doc
