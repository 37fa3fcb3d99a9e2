"""The models' own code: the song renderer (models.data), the trainer, its recipes and the
export (models.train), the quality benchmark (models.eval).

Run its commands from the source tree as modules, e.g. `python3 -m models.train.recipe
models/train/recipes/tenth.json` (the shell scripts beside them set PYTHONPATH themselves).

The facts shared with the library (stems, framing, the data root, the models' VERSION file)
live in the Python binding, bindings/python/stemforge/shared.py. Importing this package
makes that binding importable as `stemforge` straight from its folder, so nothing needs
installing and no module edits the import path; an installed or already imported stemforge
is left as it is.
"""
import importlib.util
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINDING = os.path.join(ROOT, "bindings", "python", "stemforge")


def _load_binding():
    if "stemforge" in sys.modules:
        return
    spec = importlib.util.spec_from_file_location("stemforge", os.path.join(BINDING, "__init__.py"),
                                                  submodule_search_locations=[BINDING])
    module = importlib.util.module_from_spec(spec)
    sys.modules["stemforge"] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules["stemforge"]
        raise


_load_binding()
