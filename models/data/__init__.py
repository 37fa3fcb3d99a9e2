"""The song renderer (render.py) and its parts. The facts it shares with the library (the
stems, the sample rate, the data root) come from bindings/python/stemforge/shared.py, which
this entry on the path makes importable as stemforge.shared."""
import os
import sys

_BINDING = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                        "bindings", "python")
if _BINDING not in sys.path:
    sys.path.insert(0, _BINDING)
