"""Two small offline adapters that the examples share, written the way an application writes its
own: an embedder that hashes words into a vector, and an LLM that answers with the sentence of the
context that shares the most words with the question. Neither needs a model or a network."""

from __future__ import annotations

import math
import re
import zlib
from collections.abc import AsyncIterator
from typing import Any

from korvex.domain.interfaces import BaseEmbedder, BaseLLMProvider
from korvex.shared.errors import EmbeddingError, GenerationError
from korvex.shared.result import Err, Ok

WORD = re.compile(r"[a-z0-9]+")
STOP = {"the", "a", "an", "is", "are", "be", "of", "to", "for", "in", "on", "and", "what", "how",
        "when", "does", "do", "should", "can", "with", "it", "its"}


def words(text: str) -> list[str]:
    return [w for w in WORD.findall(text.lower()) if w not in STOP]


class WordEmbedder(BaseEmbedder):
    """Embeds a text as the normalised counts of its words, hashed into 64 buckets."""

    DIM = 64

    def __init__(self, model: str = "", api_key: str = "") -> None:
        super().__init__()

    def vector(self, text: str) -> list[float]:
        v = [0.0] * self.DIM
        for w in words(text):
            v[zlib.crc32(w.encode()) % self.DIM] += 1.0
        norm = math.sqrt(sum(x * x for x in v)) or 1.0
        return [x / norm for x in v]

    async def embed_documents(self, texts: list[str]) -> Ok[list[list[float]]] | Err[EmbeddingError]:
        return Ok([self.vector(t) for t in texts])

    async def embed_query(self, text: str) -> Ok[list[float]] | Err[EmbeddingError]:
        return Ok(self.vector(text))


class ExtractiveLLM(BaseLLMProvider):
    """Answers with the context sentence that best matches the question (a stand-in for a model)."""

    def __init__(self, model: str = "", api_key: str = "") -> None:
        super().__init__()

    def answer(self, messages: list[dict[str, Any]]) -> str:
        prompt = messages[-1]["content"]
        context, _, question = prompt.rpartition("Question: ")
        asked = set(words(question))
        sentences = [s.strip() for s in re.split(r"(?<=[.!?])\s+", context.replace("Context:", ""))
                     if s.strip()]
        if not sentences:
            return "I don't know."
        return max(sentences, key=lambda s: len(asked & set(words(s))))

    async def ainvoke(self, messages: list[dict[str, Any]], **kwargs: Any) -> Ok[str] | Err[GenerationError]:
        return Ok(self.answer(messages))

    async def astream(self, messages: list[dict[str, Any]], **kwargs: Any) -> AsyncIterator[str]:
        for piece in self.answer(messages).split(" "):
            yield piece + " "
