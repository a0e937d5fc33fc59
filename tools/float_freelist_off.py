"""A pytest plugin for `make asan`: the interpreter's float free list, turned off before anything
else is imported.

With the free list on, a float reuses the memory of one freed earlier, so LeakSanitizer reports a
leaked float with the stack of whichever float first took that memory (an `os.stat` of the import
system, say) and not with the stack of the code that leaked it. Off, every float is allocated by
malloc, and tools/lsan.supp can tell a library's floats from korvex's.

The free list is the interpreter state's `{int numfree; PyFloatObject *free_list;}` (3.10 to 3.12):
found as the word that holds a float just freed, emptied, and then marked full, so that no float is
put on it again. A full collection empties the list and resets its count; it is marked full again
as each collection ends. Any other layout stops the run: the leak report would name the wrong code.
"""

import ctypes
import gc
import sys

_SCAN_WORDS = 4096  # the float state sits within the interpreter state's first 32 KiB
FULL = 1 << 30


def _turn_off():
    if not (3, 10) <= sys.version_info[:2] <= (3, 12):
        raise RuntimeError(f"the float free list of Python {sys.version_info[:2]} is not known")
    get = ctypes.pythonapi.PyInterpreterState_Get
    get.restype = ctypes.c_void_p
    base = get()
    words = (ctypes.c_uint64 * _SCAN_WORDS).from_address(base)
    probe = len(sys.argv) + 0.25
    head = id(probe)
    del probe  # the free list's head now
    hits = [i for i in range(1, _SCAN_WORDS) if words[i] == head]
    if len(hits) != 1:
        raise RuntimeError(f"the float free list was not found ({len(hits)} candidates)")
    slot = hits[0]
    numfree = ctypes.c_int.from_address(base + (slot - 1) * 8)
    if not 0 < numfree.value <= 100:
        raise RuntimeError(f"the float free list was not found (count {numfree.value})")
    # more floats than the list holds, each made from an int: nothing is freed meanwhile
    held = [k + 0.5 for k in range(300)]
    if words[slot] != 0 or numfree.value != 0:
        raise RuntimeError("the float free list did not empty")
    numfree.value = FULL  # a freed float goes back to malloc
    del held

    def mark_full(phase, info):
        if phase == "stop" and words[slot] == 0:
            numfree.value = FULL

    gc.callbacks.append(mark_full)


_turn_off()
