"""The song renderer (render.py) and its parts. The facts it shares with the library (the
stems, the sample rate, the data root) come from bindings/python/stemforge/shared.py, which
the models package (models/__init__.py) makes importable as stemforge.shared."""
