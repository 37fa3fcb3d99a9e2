"""Which libstemforge the benchmarks load; the binding (bindings/python/stemforge) loads it.

    stemforge = library.binding(args.library)      # from models.eval import library
    stemforge.init(models); stemforge.separate(path, out_dir); stemforge.library_path()

The file: the one given, else $STEMFORGE_LIBRARY, else build-data/ of this tree (the
benchmark's own build, left alone by the builds of the tests), else what the binding finds
by itself (the newest build*/ of this tree that is not a sanitizer build). The choice goes
to the binding through $STEMFORGE_LIBRARY, so worker processes, forked or not, load the same
file, each its own instance once.
"""
import os

from models import ROOT


def binding(explicit=None):
    """The stemforge module, set to load the library chosen as above (not loaded yet)."""
    path = explicit or os.environ.get("STEMFORGE_LIBRARY")
    own = os.path.join(ROOT, "build-data", "libstemforge.so")
    if not path and os.path.exists(own):
        path = own
    if path:
        os.environ["STEMFORGE_LIBRARY"] = os.path.abspath(path)
    import stemforge
    return stemforge
