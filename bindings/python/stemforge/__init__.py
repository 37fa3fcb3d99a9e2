"""stemforge: split recorded music into vocals, other, bass, drums and an instrumental mix.

A binding of the native library libstemforge through ctypes:

    import stemforge
    stemforge.init("models")                       # optional: the default models otherwise
    info = stemforge.probe("song.mp3")             # {"duration_s": ..., "sample_rate": ..., ...}
    report = stemforge.separate("song.mp3", "stems", stems=["vocals", "instrumental"])
    report = stemforge.separate("song.mp3", "stems", two_stems=True, format="flac",
                                name="{folder}/{track}_{stem}.{ext}")
    stemforge.mute("song.mp3", "karaoke.mp3", "karaoke")
    stems = stemforge.separate_array(samples, 48000, stems=["vocals"])   # {"vocals": array}
    stemforge.models_version()                     # {"name": "tenth generation: ...", "sha256": ...}

Every failure raises stemforge.Error with the library's message. Results are copied out of
the library at once. The library is one instance per process serving one caller at a time;
a lock serialises the calls of all threads.

The library writes 16-bit WAV files itself. The formats flac, mp3 and ogg, the name
patterns and the two-stem mode are the command-line tool's work (FFmpeg's encoders and the
input decoded as the library decodes it live there, not in the library); a call that asks
for them runs the tool once, with the models of this process, and returns its report.

The library is looked for in this order: the file named by $STEMFORGE_LIBRARY; for the
package in its source tree (or installed by pip from one, which records the tree), the build
folders (build*/) of that tree, newest first, leaving out sanitizer builds, then where those
builds install to; the lib folder of the prefix this package was installed into; the
dynamic loader's search path; the lib folders of this Python's prefix, /usr/local and /usr.
The default models, as the tool finds them: the folder named by $STEMFORGE_MODELS;
PREFIX/share/stemforge/models beside an installed library; the models/ of the source tree
that this package or the library's build folder belongs to. The tool: $STEMFORGE_TOOL, the
one built or installed beside the library, then stemforge on PATH.
"""
import ctypes
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import sysconfig
import tempfile
import threading
import wave

from . import shared

__version__ = "1.0.0"
__all__ = ["Error", "ArgumentError", "ArgumentTypeError", "version", "models_version", "init", "cleanup", "probe", "separate", "separate_array",
           "mute", "library_path", "STEMS", "MODES", "FORMATS", "SAMPLE_RATE"]

# The library's stems in its own order, then the mix of the last three (see shared.py).
STEMS = shared.STEMS
# The library's two mute modes and their friendly names.
MODES = {"vocal": "vocal", "karaoke": "vocal", "instrumental": "instrumental", "acapella": "instrumental"}
FORMATS = ("wav", "flac", "mp3", "ogg")
SAMPLE_RATE = shared.SAMPLE_RATE  # of every output
_SONAME = "libstemforge.so.1"


class Error(Exception):
    """A failed call; .message is the library's (or the tool's) own text. Every failure of
    this package raises it, bad arguments included (ArgumentError, ArgumentTypeError)."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message


class ArgumentError(Error, ValueError):
    """An argument with a value no call takes, found before the library is called."""


class ArgumentTypeError(Error, TypeError):
    """An argument of a type no call takes, found before the library is called."""


_lock = threading.RLock()
_lib = None
_lib_path = None
_models_dir = None  # the folder of the loaded models, None while not initialised


def _is_tree(root):
    return bool(root) and os.path.isfile(os.path.join(root, "include", "stemforge.h"))


def _source_root():
    """The source tree this package sits in (bindings/python/stemforge), or, for a package
    that pip installed, the tree it was built from (as its build backend recorded it), or None."""
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
    if _is_tree(root):
        return root
    try:
        from . import _origin
    except ImportError:
        return None
    return _origin.SOURCE_TREE if _is_tree(_origin.SOURCE_TREE) else None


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


def _build_setting(build_dir, name):
    """A setting of the CMake build folder that holds a library, or None."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as cache:
            for line in cache:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return None


def _candidates():
    env = os.environ.get("STEMFORGE_LIBRARY")
    if env:
        return [env]  # named explicitly: nothing else is tried
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    found = []
    root = _source_root()
    if root:  # a package in its source tree goes with the library built from that tree
        builds = [b for b in glob.glob(os.path.join(root, "build*", _SONAME))
                  if _build_setting(os.path.dirname(b), "STEMFORGE_SANITIZE") != "ON"]
        found += sorted(builds, key=os.path.getmtime, reverse=True)  # the newest build first
        # Then where those builds install to (cmake --install), for a tree whose build is gone.
        for cache in glob.glob(os.path.join(root, "build*", "CMakeCache.txt")):
            prefix = _build_setting(os.path.dirname(cache), "CMAKE_INSTALL_PREFIX")
            libdir = _build_setting(os.path.dirname(cache), "CMAKE_INSTALL_LIBDIR") or "lib"
            if prefix and os.path.isfile(os.path.join(prefix, libdir, _SONAME)):
                found.append(os.path.join(prefix, libdir, _SONAME))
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
        _set_ffmpeg_verbose(_verbose)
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


# FFmpeg's own warnings and notes (a damaged frame, a guessed channel layout) reach stderr
# only with verbose, as the tool shows them only with --verbose; errors always do.
_verbose = False
_AV_LOG_ERROR, _AV_LOG_INFO = 16, 32


def _set_ffmpeg_verbose(verbose):
    """Sets the log level of the FFmpeg that the loaded library uses (its libavutil)."""
    try:
        with open("/proc/self/maps") as maps:
            paths = {line.split(None, 5)[-1].strip() for line in maps}
    except OSError:
        return
    for path in sorted(paths):
        if os.path.basename(path).startswith("libavutil.so"):
            try:
                ctypes.CDLL(path).av_log_set_level(_AV_LOG_INFO if verbose else _AV_LOG_ERROR)
            except (OSError, AttributeError):
                pass
            return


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
        raise ArgumentTypeError(f"{what} must be a path, not None")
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
    roots = [_source_root()]
    if _lib_path and os.sep in _lib_path:  # a library in a build folder: that tree's models
        roots.append(_build_setting(os.path.dirname(_lib_path), "stemforge_SOURCE_DIR"))
    for root in roots:
        if root and os.path.join(root, "models") not in looked:
            looked.append(os.path.join(root, "models"))
    for d in looked:
        if all(os.path.isfile(os.path.join(d, f)) for f in shared.MODEL_FILES):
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


def models_version(models_dir=None):
    """The model set in models_dir (default: the loaded models, else the default ones): a
    dict with "name" (the first line, such as "tenth generation: ..."), "sha256" ({model file: hex digest}, as
    written when the set was made) and "path" (the folder), read from the VERSION file
    beside the models (models/train/export.py writes it); None when the folder has none.
    Reads the file only: the models are neither loaded nor hashed."""
    with _lock:
        if models_dir is None:
            models_dir = _models_dir
        if models_dir is None:
            _load()
            models_dir, looked = _default_models()
            if models_dir is None:
                raise Error("no models found (looked in " + ", ".join(looked) + ")")
    path = os.path.abspath(os.fspath(models_dir))
    try:
        found = shared.read_models_version(path)
    except (OSError, ValueError) as e:
        raise Error(str(e)) from None
    return None if found is None else dict(found, path=path)


def init(models_dir=None, *, verbose=None):
    """Loads the four models from models_dir (default: see the module's help). Asking for
    another folder than the loaded one releases the loaded models first. verbose=True lets
    FFmpeg's warnings and notes reach stderr (and the tool's, for the calls it runs);
    verbose=False hides them again, as at the start."""
    with _lock:
        global _models_dir, _verbose
        lib = _load()
        if verbose is not None:
            _verbose = bool(verbose)
            _set_ffmpeg_verbose(_verbose)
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
    # A text is a comma-separated list, as the tool's --stems takes it.
    names = [s for s in stems.split(",") if s] if isinstance(stems, str) else list(stems)
    unknown = [s for s in names if s not in STEMS]
    if unknown or not names:
        raise ArgumentError(f"stems must name some of {', '.join(STEMS)}; got {stems!r}")
    return json.dumps(names).encode()


def _ensure_models():
    _load()
    if _models_dir is None:
        init()


def _tool():
    env = os.environ.get("STEMFORGE_TOOL")
    if env:
        return env
    if _lib_path and os.sep in _lib_path:
        libdir = os.path.dirname(_lib_path)
        for candidate in (os.path.join(libdir, "tools", "stemforge"),  # a build folder
                          os.path.join(libdir, "..", "bin", "stemforge"),  # PREFIX/lib
                          os.path.join(libdir, "..", "..", "bin", "stemforge")):  # PREFIX/lib/<multiarch>
            if os.access(candidate, os.X_OK):
                return os.path.normpath(candidate)
    found = shutil.which("stemforge")
    if not found:
        raise Error("this call needs the stemforge tool, which is not beside the library nor on PATH "
                    "(set STEMFORGE_TOOL)")
    return found


def _run_tool(args):
    """Runs the tool on one input with the models of this process; returns its report."""
    with _lock:
        _ensure_models()
        models = _models_dir
    verbose = ["--verbose"] if _verbose else []
    r = subprocess.run([_tool(), *args, "--models", models, "--json", "--quiet", *verbose], stdout=subprocess.PIPE,
                       stderr=None if _verbose else subprocess.PIPE)
    lines = r.stdout.decode("utf-8", "replace").splitlines()
    if lines:
        report = json.loads(lines[-1])
        if "error" in report:
            raise Error(report["error"])
        report.pop("input", None)
        return report
    said = (r.stderr or b"").decode("utf-8", "replace").strip().splitlines()
    message = said[0] if said else f"the stemforge tool exited with status {r.returncode}"
    raise Error(message[len("stemforge: "):] if message.startswith("stemforge: ") else message)


def _format_args(format, bitrate):
    if format is not None and format not in FORMATS:
        raise ArgumentError(f"format must be one of {', '.join(FORMATS)}; got {format!r}")
    args = ["--format", format] if format else []
    return args + (["--bitrate", str(int(bitrate))] if bitrate is not None else [])


def separate(path, out_dir, stems=None, *, format=None, bitrate=None, name=None, two_stems=False):
    """Writes out_dir/<name>_<stem>.wav for the chosen stems (default all, which includes
    the instrumental mix) and returns the report: the path of each stem written, then
    "duration_s", "chunks" and "elapsed_s". Loads the default models if none are loaded.

    format ("wav", "flac", "mp3", "ogg"), bitrate (kilobits per second, mp3 and ogg), name (a
    pattern of {track}, {folder}, {stem} and {ext}, default "{track}_{stem}.{ext}") and
    two_stems (vocals and "no_vocals", the input minus the vocals, from the vocals model
    alone) are the tool's (see the module's help)."""
    if two_stems and stems is not None:
        raise ArgumentError("two_stems chooses the stems itself; leave out stems")
    stems_json = _stems_json(stems)
    extra = _format_args(format, bitrate)
    if (format or "wav") != "wav" or bitrate is not None or name is not None or two_stems:
        args = ["separate", os.fsdecode(_path(path, "path")), "-o", os.fsdecode(_path(out_dir, "out_dir")), *extra]
        args += ["--name", name] if name is not None else []
        args += ["--two-stems"] if two_stems else []
        args += ["--stems", ",".join(json.loads(stems_json))] if stems_json else []
        return _run_tool(args)
    with _lock:
        lib = _load()
        _ensure_models()
        out = ctypes.c_char_p()
        if lib.stemforge_separate(_path(path, "path"), _path(out_dir, "out_dir"), stems_json,
                                  ctypes.byref(out)) != 0:
            _fail(lib)
        return json.loads(_text(out.value))


# Integer PCM that separate_array takes: (offset, full scale) by numpy type name.
_PCM_SCALES = {"int16": (0, 32768.0), "int32": (0, 2147483648.0), "uint8": (128, 128.0)}


def _write_float_wav(path, samples, sample_rate):
    """A 32-bit float WAV file of samples [frames, channels], which the library decodes as is."""
    frames, channels = samples.shape
    data = samples.astype("<f4").tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, sample_rate, sample_rate * channels * 4, channels * 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 12 + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"fact" + struct.pack("<II", 4, frames))
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def separate_array(samples, sample_rate, stems=None):
    """Separates audio held in memory: samples is an array of shape [frames] (mono) or
    [frames, channels] at sample_rate Hz: floats with full scale at 1.0, or integers (int16,
    int32, uint8 PCM), which are scaled to floats by their full scale. Returns {stem: array},
    each a float32 array [frames, 2] at SAMPLE_RATE (44,100 Hz), in the library's stem order.
    The stems come from the library's 16-bit files: each value is a 16-bit sample over 32767,
    so they hold 16 bits of resolution and clip at -1.0 and 1.0. Needs numpy; goes through
    temporary files."""
    try:
        import numpy as np
    except ImportError as e:
        raise ImportError("separate_array needs numpy") from e
    a = np.asarray(samples)
    if a.dtype.name in _PCM_SCALES:
        offset, scale = _PCM_SCALES[a.dtype.name]
        a = (a.astype(np.float64) - offset) / scale
    elif a.dtype.kind != "f":
        raise ArgumentError(f"samples must be floats (full scale 1.0) or int16, int32 or uint8 PCM; got {a.dtype}")
    a = np.asarray(a, dtype=np.float32)
    if a.ndim == 1:
        a = a[:, None]
    if a.ndim != 2 or a.shape[0] == 0 or not 1 <= a.shape[1] <= 8:
        raise ArgumentError(f"samples must have the shape [frames] or [frames, channels]; got {a.shape}")
    if int(sample_rate) != sample_rate or not 1000 <= sample_rate <= 768000:
        raise ArgumentError(f"sample_rate must be a whole number of Hz from 1000 to 768000; got {sample_rate!r}")
    with tempfile.TemporaryDirectory(prefix="stemforge-") as tmp:
        source = os.path.join(tmp, "input.wav")
        _write_float_wav(source, a, int(sample_rate))
        report = separate(source, os.path.join(tmp, "stems"), stems=stems)
        result = {}
        for stem in STEMS:
            if stem in report:
                with wave.open(report[stem]) as w:
                    pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
                result[stem] = pcm.astype(np.float32) / 32767.0  # the library writes x * 32767
        return result


def mute(path, out_path, mode, keep_stems=False, *, format=None, bitrate=None):
    """Writes out_path without the vocals (mode "vocal" or "karaoke") or without the
    accompaniment (mode "instrumental" or "acapella"), in the format its extension names (or
    format: "wav", "flac", "mp3", "ogg"). A vocal mute also makes the other, bass and drums
    stems; they are dropped, and left out of the returned report, unless keep_stems is true,
    which keeps them beside out_path. The report ends with "path" and "mode"."""
    if mode not in MODES:
        raise ArgumentError(f"mode must be one of {', '.join(MODES)}; got {mode!r}")
    extra = _format_args(format, bitrate)
    ext = os.path.splitext(os.fsdecode(_path(out_path, "out_path")))[1].lower().lstrip(".")
    if extra or ext in FORMATS[1:]:
        args = ["mute", os.fsdecode(_path(path, "path")), "-o", os.fsdecode(_path(out_path, "out_path")),
                "--mode", MODES[mode], *extra] + (["--keep-stems"] if keep_stems else [])
        return _run_tool(args)
    with _lock:
        lib = _load()
        _ensure_models()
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
