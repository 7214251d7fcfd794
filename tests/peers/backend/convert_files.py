"""The stand-in backend's conversions, done for real as the backend does them: a recording database
read with the library's own reader (tavrin.load_db), FIF written with the library's own writer
(tavrin.write_fif, in volts) and its markers as MNE annotations beside it (<stem>-annot.fif: the
library's writer takes none), BDF written with the open-source EDF library (libedf, through ctypes),
markers as BDF+ annotations. One output file per data device; a recording of several devices gets
the device id in each name."""
import ctypes
import ctypes.util
import math
import os

import numpy as np

MICROVOLT_UNITS = {"microvolts", "microvolt", "uv", "\u00b5v", "\u03bcv"}
# libedf's file types (EDFLIB_FILETYPE_*) and their largest digital sample.
KINDS = {"bdf": (3, 8388607), "edf": (1, 32767)}


def outputs(src, out_dir, fmt, devices):
    """The output path of each device of `src`, in device order."""
    stem = os.path.splitext(os.path.basename(src))[0]
    if len(devices) == 1:
        return [os.path.join(out_dir, "%s.%s" % (stem, fmt))]
    return [os.path.join(out_dir, "%s_%s.%s" % (stem, d, fmt)) for d in devices]


def is_microvolts(unit):
    return str(unit).strip().lower() in MICROVOLT_UNITS


def import_tavrin():
    """The built module: on PYTHONPATH, else in the build tree (PLEXA_BINARY_DIR, or the default one)."""
    try:
        import tavrin
        return tavrin
    except ImportError:
        pass
    import sys
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
    for build in (os.environ.get("PLEXA_BINARY_DIR"), os.path.join(root, "build", "default")):
        if build and os.path.isdir(os.path.join(build, "python")):
            sys.path.insert(0, os.path.join(build, "python"))
            break
    import tavrin
    return tavrin


def convert(src, out_dir, fmt):
    """Converts one recording; returns the files written. Raises OSError or ValueError with the reason."""
    tavrin = import_tavrin()

    rec = tavrin.load_db(src)
    devices = sorted(d for d, v in rec.items() if np.asarray(v["data"]).size and v["srate"] > 0)
    if not devices:
        raise ValueError("%s holds no samples to convert" % src)
    os.makedirs(out_dir, exist_ok=True)
    written = []
    for dev, path in zip(devices, outputs(src, out_dir, fmt, devices)):
        d = rec[dev]
        if fmt == "fif":
            write_fif(tavrin, path, d)
        else:
            write_edf(path, d, fmt)
        written.append(path)
    return written


def write_fif(tavrin, path, d):
    data = np.array(d["data"], dtype=np.float64)
    for i, ch in enumerate(d["channels"]):
        if is_microvolts(ch.get("unit", "")):
            data[i] *= 1e-6
    tavrin.write_fif(path, data, float(d["srate"]), [ch["name"] for ch in d["channels"]])
    ann = d.get("annotations") or []
    if ann:
        import mne

        mne.Annotations([a["onset"] for a in ann], [max(a.get("duration") or 0.0, 0.0) for a in ann],
                        [a["description"] for a in ann]).save(path[:-len(".fif")] + "-annot.fif", overwrite=True)


def libedf():
    name = ctypes.util.find_library("edf") or "libedf.so.1"
    lib = ctypes.CDLL(name)
    lib.edfopen_file_writeonly.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    for f in ("edf_set_physical_maximum", "edf_set_physical_minimum"):
        getattr(lib, f).argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_double]
    for f in ("edf_set_digital_maximum", "edf_set_digital_minimum", "edf_set_samplefrequency"):
        getattr(lib, f).argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int]
    for f in ("edf_set_label", "edf_set_physical_dimension"):
        getattr(lib, f).argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
    lib.edf_set_datarecord_duration.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.edfwrite_physical_samples.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
    lib.edfwrite_annotation_utf8.argtypes = [ctypes.c_int, ctypes.c_longlong, ctypes.c_longlong, ctypes.c_char_p]
    lib.edfclose_file.argtypes = [ctypes.c_int]
    return lib


def write_edf(path, d, fmt):
    """BDF+ (24-bit) or EDF+ (16-bit) through libedf."""
    filetype, digital = KINDS[fmt]
    lib = libedf()
    data = np.asarray(d["data"], dtype=np.float64)
    n_ch, n = data.shape
    srate = float(d["srate"])
    # Data records of one second hold a whole number of samples only at a whole rate; otherwise the
    # shortest record that does (in the library's 10 us units), at most 60 s.
    record_units = 100000
    per_record = srate
    if abs(srate - round(srate)) > 1e-9:
        for k in range(2, 6001):
            if abs(srate * k / 100 - round(srate * k / 100)) < 1e-9:
                record_units, per_record = 1000 * k, srate * k / 100
                break
        else:
            raise ValueError("sampling rate %r cannot be held in BDF data records" % srate)
    per_record = int(round(per_record))
    h = lib.edfopen_file_writeonly(os.fsencode(path), filetype, n_ch)
    if h < 0:
        raise OSError("libedf cannot open %s for writing (code %d)" % (path, h))
    try:
        if record_units != 100000 and lib.edf_set_datarecord_duration(h, record_units) != 0:
            raise ValueError("libedf refused the data record of %d x 10 us" % record_units)
        for i, ch in enumerate(d["channels"]):
            col = data[i][np.isfinite(data[i])]
            lo, hi = (float(col.min()), float(col.max())) if col.size else (-1.0, 1.0)
            if hi - lo < 1e-9:
                lo, hi = lo - 1.0, hi + 1.0
            unit = "uV" if is_microvolts(ch.get("unit", "")) else str(ch.get("unit", ""))[:8]
            for ok in (lib.edf_set_samplefrequency(h, i, per_record),
                       lib.edf_set_physical_maximum(h, i, hi), lib.edf_set_physical_minimum(h, i, lo),
                       lib.edf_set_digital_maximum(h, i, digital), lib.edf_set_digital_minimum(h, i, -digital),
                       lib.edf_set_label(h, i, ch["name"].encode()[:16]),
                       lib.edf_set_physical_dimension(h, i, unit.encode())):
                if ok != 0:
                    raise ValueError("libedf refused the parameters of channel %s" % ch["name"])
        # The last record is filled with the last sample: the format holds whole records only.
        records = max(1, math.ceil(n / per_record))
        padded = np.empty((n_ch, records * per_record))
        padded[:, :n] = data
        padded[:, n:] = data[:, -1:] if n else 0.0
        np.nan_to_num(padded, copy=False)
        for r in range(records):
            for i in range(n_ch):
                row = np.ascontiguousarray(padded[i, r * per_record:(r + 1) * per_record])
                if lib.edfwrite_physical_samples(h, row.ctypes.data_as(ctypes.POINTER(ctypes.c_double))) != 0:
                    raise OSError("libedf could not write %s" % path)
        for a in d.get("annotations") or []:
            dur = a.get("duration") or 0.0
            lib.edfwrite_annotation_utf8(h, int(round(a["onset"] * 10000)), int(round(dur * 10000)) if dur > 0 else -1,
                                         str(a["description"]).encode("utf-8"))
    finally:
        lib.edfclose_file(h)
