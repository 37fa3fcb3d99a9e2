"""stemforge: split recorded music into vocals, drums, bass, other and an instrumental mix.

A binding of the native library libstemforge through ctypes:

    import stemforge
    stemforge.init("models")                       # optional: the default models otherwise
    info = stemforge.probe("song.mp3")             # {"duration_s": ..., "sample_rate": ..., ...}
    report = stemforge.separate("song.mp3", "stems", stems=["vocals", "instrumental"])
    stemforge.mute("song.mp3", "karaoke.wav", "karaoke")

Every failure raises stemforge.Error with the library's message. Results are copied out of
the library at once. The library is one instance per process serving one caller at a time;
a lock serialises the calls of all threads.

The library is looked for in this order: the file named by $STEMFORGE_LIBRARY; for the
package in its source tree, the build folders (build*/) of that tree, newest first; the lib
folder of the prefix this package was installed into; the dynamic loader's search path; the
lib folders of this Python's prefix, /usr/local and /usr. The default models: the folder
named by $STEMFORGE_MODELS; PREFIX/share/stemforge/models beside an installed library; the
source tree's models/.
"""
import ctypes
import glob
import json
import os
import sys
import sysconfig
import threading

__version__ = "1.0.0"
__all__ = ["Error", "version", "init", "cleanup", "probe", "separate", "mute", "library_path",
           "STEMS", "MODES"]

STEMS = ("vocals", "drums", "bass", "other", "instrumental")
# The library's two mute modes and their friendly names.
MODES = {"vocal": "vocal", "karaoke": "vocal", "instrumental": "instrumental", "acapella": "instrumental"}
_MODEL_FILES = ("umxl_vocals.onnx", "umxl_drums.onnx", "umxl_bass.onnx", "umxl_other.onnx")
_SONAME = "libstemforge.so.1"


class Error(Exception):
    """A failed library call; .message is the library's own text."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


_lock = threading.RLock()
_lib = None
_lib_path = None
_models_dir = None  # the folder of the loaded models, None while not initialised


def _source_root():
    """The source tree this package sits in (bindings/python/stemforge), or None."""
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    return root if os.path.isfile(os.path.join(root, "include", "stemforge.h")) else None


def _lib_dirs():
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    dirs = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local", "/usr"):
        for sub in ("lib", "lib64", os.path.join("lib", multiarch) if multiarch else None):
            if sub and os.path.join(prefix, sub) not in dirs:
                dirs.append(os.path.join(prefix, sub))
    return dirs


def _own_prefixes():
    """The folders above this package, one of which is the prefix it was installed into
    (PREFIX/lib/python3/dist-packages/stemforge), where the library may be installed too."""
    here = os.path.dirname(os.path.abspath(__file__))
    prefixes = []
    for _ in range(5):
        here = os.path.dirname(here)
        prefixes.append(here)
    return prefixes


def _candidates():
    env = os.environ.get("STEMFORGE_LIBRARY")
    if env:
        return [env]  # named explicitly: nothing else is tried
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    found = []
    root = _source_root()
    if root:  # a package in its source tree goes with the library built from that tree
        builds = glob.glob(os.path.join(root, "build*", _SONAME))
        found += sorted(builds, key=os.path.getmtime, reverse=True)  # the newest build first
    for prefix in _own_prefixes():
        for sub in ("lib", os.path.join("lib", multiarch) if multiarch else None, "lib64"):
            if sub and os.path.isfile(os.path.join(prefix, sub, _SONAME)):
                found.append(os.path.join(prefix, sub, _SONAME))
    found.append(_SONAME)
    found += [os.path.join(d, _SONAME) for d in _lib_dirs()]
    return found


def _load():
    global _lib, _lib_path
    if _lib is not None:
        return _lib
    tried = []
    for candidate in _candidates():
        if os.sep in candidate and not os.path.exists(candidate):
            tried.append(candidate)
            continue
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as e:
            tried.append(f"{candidate} ({e})")
            continue
        _declare(lib)
        _lib = lib
        _lib_path = _path_of(lib, candidate)
        return lib
    raise Error("cannot find the stemforge library (set STEMFORGE_LIBRARY); tried " + ", ".join(tried))


def _declare(lib):
    out = ctypes.POINTER(ctypes.c_char_p)
    for name, args in (("stemforge_version", []), ("stemforge_last_error", []),
                       ("stemforge_init", [ctypes.c_char_p]), ("stemforge_cleanup", []),
                       ("stemforge_probe", [ctypes.c_char_p, out]),
                       ("stemforge_separate", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, out]),
                       ("stemforge_mute", [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, out])):
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = {"stemforge_version": ctypes.c_char_p, "stemforge_last_error": ctypes.c_char_p,
                      "stemforge_cleanup": None}.get(name, ctypes.c_int)


def _path_of(lib, fallback):
    """The file a loaded library came from, through the loader's own record."""
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split(None, 5)[-1].strip()
                if os.path.basename(path).startswith("libstemforge.so"):
                    return path
    except OSError:
        pass
    return os.path.abspath(fallback) if os.sep in fallback else fallback


def _text(raw):
    return raw.decode("utf-8", "replace") if raw is not None else ""


def _fail(lib):
    raise Error(_text(lib.stemforge_last_error()))


def _path(p, what):
    if p is None:
        raise TypeError(f"{what} must be a path, not None")
    return os.fsencode(os.fspath(p))


def _default_models():
    env = os.environ.get("STEMFORGE_MODELS")
    if env:
        return env, [env]
    looked = []
    if _lib_path and os.sep in _lib_path:
        libdir = os.path.dirname(_lib_path)
        for up in ("..", os.path.join("..", "..")):  # PREFIX/lib or PREFIX/lib/<multiarch>
            looked.append(os.path.normpath(os.path.join(libdir, up, "share", "stemforge", "models")))
    root = _source_root()
    if root:
        looked.append(os.path.join(root, "models"))
    for d in looked:
        if all(os.path.isfile(os.path.join(d, f)) for f in _MODEL_FILES):
            return d, looked
    return None, looked


def library_path():
    """The file the library was loaded from."""
    with _lock:
        _load()
        return _lib_path


def version():
    """The library's version text, such as "1.0.0"."""
    with _lock:
        return _text(_load().stemforge_version())


def init(models_dir=None):
    """Loads the four models from models_dir (default: see the module's help). Asking for
    another folder than the loaded one releases the loaded models first."""
    with _lock:
        global _models_dir
        lib = _load()
        if models_dir is None:
            models_dir, looked = _default_models()
            if models_dir is None:
                raise Error("no models found (looked in " + ", ".join(looked) +
                            "); pass models_dir or set STEMFORGE_MODELS")
        wanted = os.path.abspath(os.fspath(models_dir))
        if _models_dir == wanted:
            return
        if _models_dir is not None:
            lib.stemforge_cleanup()
            _models_dir = None
        if lib.stemforge_init(_path(models_dir, "models_dir")) != 0:
            _fail(lib)
        _models_dir = wanted


def cleanup():
    """Releases the models; the next separate or mute loads them again."""
    with _lock:
        global _models_dir
        if _lib is not None:
            _lib.stemforge_cleanup()
        _models_dir = None


def probe(path):
    """Describes the main audio stream of a media file: a dict with "duration_s",
    "sample_rate", "channels", "codec" and "bitrate". Needs no models."""
    with _lock:
        lib = _load()
        out = ctypes.c_char_p()
        if lib.stemforge_probe(_path(path, "path"), ctypes.byref(out)) != 0:
            _fail(lib)
        return json.loads(_text(out.value))


def _stems_json(stems):
    if stems is None:
        return None
    names = [stems] if isinstance(stems, str) else list(stems)
    unknown = [s for s in names if s not in STEMS]
    if unknown or not names:
        raise ValueError(f"stems must name some of {', '.join(STEMS)}; got {stems!r}")
    return json.dumps(names).encode()


def separate(path, out_dir, stems=None):
    """Writes out_dir/<name>_<stem>.wav for the chosen stems (default all, which includes
    the instrumental mix) and returns the report: the path of each stem written, then
    "duration_s", "chunks" and "elapsed_s". Loads the default models if none are loaded."""
    stems_json = _stems_json(stems)
    with _lock:
        lib = _load()
        if _models_dir is None:
            init()
        out = ctypes.c_char_p()
        if lib.stemforge_separate(_path(path, "path"), _path(out_dir, "out_dir"), stems_json,
                                  ctypes.byref(out)) != 0:
            _fail(lib)
        return json.loads(_text(out.value))


def mute(path, out_path, mode, keep_stems=False):
    """Writes out_path (a WAV file) without the vocals (mode "vocal" or "karaoke") or without
    the accompaniment (mode "instrumental" or "acapella"). A vocal mute also leaves the
    other, bass and drums stems beside out_path; they are removed, and left out of the
    returned report, unless keep_stems is true. The report ends with "path" and "mode"."""
    if mode not in MODES:
        raise ValueError(f"mode must be one of {', '.join(MODES)}; got {mode!r}")
    with _lock:
        lib = _load()
        if _models_dir is None:
            init()
        out = ctypes.c_char_p()
        if lib.stemforge_mute(_path(path, "path"), _path(out_path, "out_path"), MODES[mode].encode(),
                              ctypes.byref(out)) != 0:
            _fail(lib)
        report = json.loads(_text(out.value))
    if not keep_stems:
        for key in [k for k in report if k in STEMS]:
            try:
                os.remove(report.pop(key))
            except FileNotFoundError:
                pass
    return report
