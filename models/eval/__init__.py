"""The quality benchmark: scoring (core.py), the library it runs (library.py) and the
command with its plots (quality.py, run as scripts/eval-quality)."""
