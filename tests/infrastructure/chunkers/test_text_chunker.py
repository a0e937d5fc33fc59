"""TextChunker: windows of code points with overlap, ids, metadata and construction errors."""

import re
import sys

import pytest

from korvex.domain.entities.chunk import Chunk
from korvex.domain.entities.document import Document
from korvex.domain.interfaces.chunker import BaseChunker
from korvex.infrastructure.chunkers import text_chunker
from korvex.infrastructure.chunkers.text_chunker import TextChunker
from korvex.shared.errors import ChunkingError
from korvex.shared.registry import AdapterRegistry
from korvex.shared.result import Err, Ok

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def windows(result):
    assert type(result) is Ok
    return [(c.metadata["chunk_start"], c.metadata["chunk_end"]) for c in result.value]


def text(n):
    return "".join(chr(ord("a") + i % 26) for i in range(n))


@pytest.mark.parametrize(
    "length,size,overlap,expected",
    [
        (0, 1000, 0, []),
        (1, 1000, 0, [(0, 1)]),
        (1000, 1000, 0, [(0, 1000)]),
        (2000, 1000, 0, [(0, 1000), (1000, 2000)]),
        (2001, 1000, 0, [(0, 1000), (1000, 2000), (2000, 2001)]),
        (2500, 1000, 200, [(0, 1000), (800, 1800), (1600, 2500)]),
        (105, 100, 99, [(i, i + 100) for i in range(6)]),
        (10, 3, 1, [(0, 3), (2, 5), (4, 7), (6, 9), (8, 10)]),
        (5, 10**30, 10**30 - 1, [(0, 5)]),
    ],
)
def test_windows(length, size, overlap, expected):
    doc = Document(id="d", content=text(length))
    result = TextChunker(size, overlap).chunk(doc)
    assert windows(result) == expected
    assert [c.content for c in result.value] == [doc.content[s:e] for s, e in expected]


def test_chunk_fields():
    meta = {"source": "a.txt", "chunk_start": -1, "lang": "en"}
    doc = Document(id="doc-7", content=text(25), metadata=meta)
    result = TextChunker(chunk_size=10, chunk_overlap=0).chunk(doc)
    assert all(type(c) is Chunk for c in result.value)
    first = result.value[0]
    assert first.document_id == "doc-7" and first.score == 0.0
    assert first.metadata == {"source": "a.txt", "chunk_start": 0, "lang": "en", "chunk_end": 10}
    assert list(first.metadata) == ["source", "chunk_start", "lang", "chunk_end"]
    assert result.value[2].metadata["chunk_start"] == 20 and result.value[2].metadata["chunk_end"] == 25
    first.metadata["x"] = 1
    assert "x" not in meta and "x" not in result.value[1].metadata
    assert meta == {"source": "a.txt", "chunk_start": -1, "lang": "en"}
    assert doc.content == text(25)
    assert all(UUID4.match(c.id) for c in result.value)
    again = TextChunker(10).chunk(doc).value
    assert [(c.content, c.document_id, c.metadata) for c in again][1:] == [
        (c.content, c.document_id, c.metadata) for c in result.value][1:]
    assert not {c.id for c in again} & {c.id for c in result.value}
    assert len({c.id for c in again}) == 3


def test_ids_are_fresh_uuid4_texts_across_many_windows():
    result = TextChunker(1).chunk(Document(id="d", content=text(1000)))
    ids = [c.id for c in result.value]
    assert all(type(i) is str and UUID4.match(i) for i in ids)
    assert len(set(ids)) == 1000


@pytest.mark.parametrize(
    "content,size,pieces",
    [
        ("😀😁😂🤣😃😄😅", 3, ["😀😁😂", "🤣😃😄", "😅"]),
        ("aé€😀b", 2, ["aé", "€😀", "b"]),
        ("\ud800x\udfff", 2, ["\ud800x", "\udfff"]),
        ("  \n\n \t", 3, ["  \n", "\n \t"]),
    ],
    ids=["astral", "mixed widths", "lone surrogates", "whitespace only"],
)
def test_counts_code_points(content, size, pieces):
    result = TextChunker(size).chunk(Document(id="d", content=content))
    assert [c.content for c in result.value] == pieces


def test_other_sequences_are_sliced_like_python():
    result = TextChunker(2).chunk(Document(id="d", content=b"abcde"))
    assert [c.content for c in result.value] == [b"ab", b"cd", b"e"]


@pytest.mark.parametrize(
    "doc,message",
    [
        (Document(id="d", content=5), "object of type 'int' has no len()"),
        (Document(id="d", content="abc", metadata=None), "'NoneType' object is not a mapping"),
        (Document(id="d", content="abc", metadata=[("a", 1)]), "'list' object is not a mapping"),
        (object(), "'object' object has no attribute 'content'"),
    ],
)
def test_failures_are_err(doc, message):
    result = TextChunker(2).chunk(doc)
    assert type(result) is Err and type(result.error) is ChunkingError
    assert str(result.error) == message


def test_empty_content_reads_no_metadata():
    assert TextChunker().chunk(Document(id="d", content="", metadata=None)) == Ok([])


@pytest.mark.parametrize(
    "args,message",
    [
        ((0,), "chunk_size must be > 0."),
        ((-5,), "chunk_size must be > 0."),
        ((0, -1), "chunk_size must be > 0."),
        ((100, 100), "chunk_overlap must be >= 0 and < chunk_size."),
        ((100, 150), "chunk_overlap must be >= 0 and < chunk_size."),
        ((100, -1), "chunk_overlap must be >= 0 and < chunk_size."),
    ],
)
def test_invalid_construction(args, message):
    with pytest.raises(ValueError) as info:
        TextChunker(*args)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        AdapterRegistry.chunker().create("text", chunk_size=args[0], chunk_overlap=(args + (0,))[1])
    assert str(info.value) == message


def test_construction_and_registration():
    c = TextChunker()
    assert (c._chunk_size, c._chunk_overlap, c._step) == (1000, 0, 1000)
    c = TextChunker(100, 99)
    assert c._step == 1
    made = AdapterRegistry.chunker().create("text", chunk_size=300, chunk_overlap=30)
    assert type(made) is TextChunker and (made._chunk_size, made._step) == (300, 270)
    with pytest.raises(TypeError):
        AdapterRegistry.chunker().create("text", separator="\n")
    assert issubclass(TextChunker, BaseChunker)
    assert "Strategy" in TextChunker.__doc__
    assert text_chunker.__all__ == ["TextChunker"]
