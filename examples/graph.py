"""A custom graph over an application's own state: a conditional edge picks the next node, and a
checkpointer keeps each conversation thread's state between runs."""

import asyncio
from dataclasses import dataclass, field

from korvex import RAG
from korvex.application.graph import END, START, node
from korvex.infrastructure.checkpointers import InMemoryCheckpointer
from korvex.shared.result import Err


@dataclass
class Ticket:
    text: str
    kind: str = ""
    reply: str = ""
    history: list[str] = field(default_factory=list)


@node
async def classify(state: Ticket) -> Ticket:
    state.kind = "refund" if "refund" in state.text.lower() else "question"
    state.history.append(f"classified as {state.kind}")
    return state


@node
async def refund(state: Ticket) -> Ticket:
    state.reply = "A refund form is on its way."
    state.history.append("refund")
    return state


@node
async def answer(state: Ticket) -> Ticket:
    state.reply = "Thanks, an answer will follow."
    state.history.append("answer")
    return state


def by_kind(state: Ticket) -> str:
    """The router: a plain or async function (or a BaseRouter) giving a key of the mapping."""
    return state.kind


async def main() -> None:
    checkpointer = InMemoryCheckpointer()
    graph = (RAG.graph()
             .add_node("classify", classify)
             .add_node("refund", refund)
             .add_node("answer", answer)
             .add_edge(START, "classify")
             .add_conditional_edges("classify", by_kind, {"refund": "refund", "question": "answer"})
             .add_edge("refund", END)
             .add_edge("answer", END)
             .compile(checkpointer=checkpointer))

    result = await graph.ainvoke(Ticket(text="I want a refund"), thread_id="customer-7")
    if isinstance(result, Err):
        raise SystemExit(f"run failed: {result.error}")
    print("reply:", result.value.reply, "| path:", result.value.history)
    assert result.value.reply == "A refund form is on its way."

    # The thread's saved state replaces the state given to a later run of the same thread.
    saved = await checkpointer.aget("customer-7")
    print("saved for customer-7:", saved)
    again = await graph.ainvoke(Ticket(text="Just a question"), thread_id="customer-7")
    assert not isinstance(again, Err) and again.value.text == "I want a refund"
    print("customer-7 again:", again.value.history)
    other = await graph.ainvoke(Ticket(text="Just a question"), thread_id="customer-8")
    assert not isinstance(other, Err) and other.value.reply == "Thanks, an answer will follow."
    print("customer-8 reply:", other.value.reply)


if __name__ == "__main__":
    asyncio.run(main())
