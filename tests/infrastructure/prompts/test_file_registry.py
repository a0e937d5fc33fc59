"""FilePromptRegistry over real YAML files in a temporary directory."""

import os
import sys

import pytest

from korvex.domain.entities.prompt import PromptTemplate
from korvex.infrastructure.prompts.file_registry import FilePromptRegistry
from korvex.shared.errors import PromptError
from korvex.shared.result import Err, Ok


def write(directory, name, text):
    path = directory / name
    path.write_text(text)
    return path


def test_reads_yaml_and_yml_and_ignores_other_names(tmp_path):
    write(tmp_path, "qa.yaml", "name: qa\ntemplate: 'Answer {question}'\nvariables: [question]\n")
    write(tmp_path, "short.yml", "name: short\ntemplate: Be brief.\nextra_key: ignored\n")
    write(tmp_path, ".yaml", "name: dotted\ntemplate: t\n")
    for ignored in ("notes.txt", "prompt.YAML", "prompt.yaml.bak"):
        write(tmp_path, ignored, "name: ignored\ntemplate: t\n")
    registry = FilePromptRegistry(str(tmp_path))
    assert registry.get("qa") == Ok(PromptTemplate(name="qa", template="Answer {question}",
                                                   variables=["question"]))
    assert registry.get("short") == Ok(PromptTemplate(name="short", template="Be brief."))
    assert registry.get("dotted").value.template == "t"
    assert isinstance(registry.get("ignored"), Err)
    assert registry.get("qa").value is registry.get("qa").value


@pytest.mark.parametrize("text", [
    "", "# only a comment\n", "- a\n- list\n", "just a scalar\n", "name: no-template\n",
    "template: no name\n",
], ids=["empty", "comment", "list", "scalar", "no-template", "no-name"])
def test_files_of_another_shape_are_skipped(tmp_path, text):
    write(tmp_path, "odd.yaml", text)
    write(tmp_path, "good.yaml", "name: good\ntemplate: g\n")
    registry = FilePromptRegistry(str(tmp_path))
    assert registry.get("good").value.template == "g"
    assert set(registry._cache) == {"good"}


def test_miss_message_in_full(tmp_path, monkeypatch):
    (tmp_path / "prompts").mkdir()
    monkeypatch.chdir(tmp_path)
    result = FilePromptRegistry("./prompts").get("qa")
    assert isinstance(result, Err) and type(result.error) is PromptError
    assert str(result.error) == "Prompt 'qa' not found in directory './prompts'."


def test_missing_directory_raises_until_it_exists(tmp_path):
    where = tmp_path / "later"
    registry = FilePromptRegistry(str(where))
    for _ in range(2):
        with pytest.raises(FileNotFoundError):
            registry.get("x")
    where.mkdir()
    write(where, "x.yaml", "name: x\ntemplate: now\n")
    assert registry.get("x").value.template == "now"
    assert registry._loaded


def test_invalid_yaml_raises_and_the_next_get_loads_again(tmp_path):
    import yaml

    write(tmp_path, "good.yaml", "name: good\ntemplate: g\n")
    bad = write(tmp_path, "bad.yaml", "name: [unclosed\n")
    registry = FilePromptRegistry(str(tmp_path))
    with pytest.raises(yaml.YAMLError):
        registry.get("good")
    assert not registry._loaded
    bad.write_text("name: mended\ntemplate: m\n")
    assert registry.get("good").value.template == "g"
    assert registry.get("mended").value.template == "m"


def test_two_documents_in_one_file_raise(tmp_path):
    import yaml

    write(tmp_path, "two.yaml", "name: a\ntemplate: a\n---\nname: b\ntemplate: b\n")
    with pytest.raises(yaml.YAMLError):
        FilePromptRegistry(str(tmp_path)).get("a")


def test_only_plain_data_is_loaded(tmp_path):
    import yaml

    marker = tmp_path / "ran"
    write(tmp_path, "evil.yaml",
          "name: evil\ntemplate: !!python/object/apply:os.system ['touch %s']\n" % marker)
    with pytest.raises(yaml.YAMLError):
        FilePromptRegistry(str(tmp_path)).get("evil")
    assert not marker.exists()


def test_sub_directories_are_never_entered(tmp_path):
    (tmp_path / "sub").mkdir()
    write(tmp_path / "sub", "inner.yaml", "name: inner\ntemplate: i\n")
    assert isinstance(FilePromptRegistry(str(tmp_path)).get("inner"), Err)
    (tmp_path / "dir.yaml").mkdir()
    with pytest.raises(IsADirectoryError):
        FilePromptRegistry(str(tmp_path)).get("inner")


def test_register_before_and_after_the_load(tmp_path):
    write(tmp_path, "qa.yaml", "name: qa\ntemplate: from file\n")
    before = FilePromptRegistry(str(tmp_path))
    before.register(PromptTemplate(name="qa", template="registered"))
    assert before.get("qa").value.template == "from file"
    after = FilePromptRegistry(str(tmp_path))
    after.get("qa")
    mine = PromptTemplate(name="qa", template="registered")
    after.register(mine)
    assert after.get("qa").value is mine


def test_files_are_read_once_per_instance(tmp_path):
    path = write(tmp_path, "qa.yaml", "name: qa\ntemplate: first\n")
    registry = FilePromptRegistry(str(tmp_path))
    assert registry.get("qa").value.template == "first"
    path.write_text("name: qa\ntemplate: second\n")
    os.remove(path)
    assert registry.get("qa").value.template == "first"
    write(tmp_path, "qa.yaml", "name: qa\ntemplate: second\n")
    assert FilePromptRegistry(str(tmp_path)).get("qa").value.template == "second"


def test_constructor_touches_nothing_and_keeps_the_path(tmp_path):
    registry = FilePromptRegistry("no/such/dir/")
    assert (registry._directory, registry._cache, registry._loaded) == ("no/such/dir/", {}, False)


def test_missing_parser_raises_the_install_error(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "yaml", None)
    registry = FilePromptRegistry(str(tmp_path))
    for _ in range(2):
        with pytest.raises(ImportError,
                           match=r"^Install 'pyyaml' to use FilePromptRegistry\.$") as info:
            registry.get("x")
        assert isinstance(info.value.__cause__, ImportError)
