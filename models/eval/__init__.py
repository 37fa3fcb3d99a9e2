"""The quality benchmark: scoring (core.py), the library it runs (library.py) and the
command (quality.py, run as scripts/eval-quality) and the pictures of it and of training
(plots.py)."""
