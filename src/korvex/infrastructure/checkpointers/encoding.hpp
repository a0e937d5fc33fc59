// The checkpoint encoding shared by the SQLite and Redis checkpointers: a whole state record to one
// byte string and back, data only. It carries None, bool, int, float, str, bytes, list, tuple,
// dict, set and frozenset; date, datetime and time (naive or at a fixed offset), timedelta,
// Decimal and UUID; the library's own records (RAGState and everything it nests, events,
// Ok/Err); classes, enum members and pydantic model instances of classes that are already
// loaded; and exceptions of the interpreter's and the library's own classes with their args.
//
// Decoding never imports, never runs code from the bytes and never calls a class that the bytes
// name except the interpreter's and the library's exception classes: classes are looked up in
// sys.modules through plain dict reads, records are built by their generic constructor, enum
// members are read from the class's member table and model instances are filled the way pydantic
// unpickles them. Everything here needs the GIL.
#pragma once

#include <nanobind/nanobind.h>

namespace kx::checkpointers {
namespace nb = nanobind;

/// The encoding of `state`. A value that cannot be carried raises TypeError naming its type and
/// where it sits, e.g. "Cannot encode a value of type 'async_generator' at state.stream_gen".
nb::bytes encode(nb::handle state);

/// The value encoded in `data` (any bytes-like object), new on every call. Bytes that are not a
/// checkpoint raise ValueError("Checkpoint data is damaged: ...").
nb::object decode(nb::handle data);

} // namespace kx::checkpointers
