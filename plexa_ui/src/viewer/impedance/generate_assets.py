#!/usr/bin/python3
"""Writes the impedance map's built-in data as C++ raw-string includes:

  electrode_positions.inc  the electrode table (CSV, millimetres) from MNE's standard_1005 montage
                           plus the fixed rows for non-scalp channel names
  head_outline.inc         the head drawing (SVG) seen from above

Run with /usr/bin/python3 (python3-mne) from this folder after changing either; the outputs are
committed so that builds need no MNE.
"""
import math
import os

import mne

HERE = os.path.dirname(os.path.abspath(__file__))

NAMES_1005 = """LPA RPA Nz Fp1 Fpz Fp2 AF9 AF7 AF5 AF3 AF1 AFz AF2 AF4 AF6 AF8 AF10 F9 F7 F5 F3 F1 Fz F2 F4 F6 F8
F10 FT9 FT7 FC5 FC3 FC1 FCz FC2 FC4 FC6 FT8 FT10 T9 T7 C5 C3 C1 Cz C2 C4 C6 T8 T10 TP9 TP7 CP5 CP3 CP1 CPz CP2
CP4 CP6 TP8 TP10 P9 P7 P5 P3 P1 Pz P2 P4 P6 P8 P10 PO9 PO7 PO5 PO3 PO1 POz PO2 PO4 PO6 PO8 PO10 O1 Oz O2 I1 Iz
I2 AFp9h AFp7h AFp5h AFp3h AFp1h AFp2h AFp4h AFp6h AFp8h AFp10h AFF9h AFF7h AFF5h AFF3h AFF1h AFF2h AFF4h AFF6h
AFF8h AFF10h FFT9h FFT7h FFC5h FFC3h FFC1h FFC2h FFC4h FFC6h FFT8h FFT10h FTT9h FTT7h FCC5h FCC3h FCC1h FCC2h
FCC4h FCC6h FTT8h FTT10h TTP9h TTP7h CCP5h CCP3h CCP1h CCP2h CCP4h CCP6h TTP8h TTP10h TPP9h TPP7h CPP5h CPP3h
CPP1h CPP2h CPP4h CPP6h TPP8h TPP10h PPO9h PPO7h PPO5h PPO3h PPO1h PPO2h PPO4h PPO6h PPO8h PPO10h POO9h POO7h
POO5h POO3h POO1h POO2h POO4h POO6h POO8h POO10h OI1h OI2h Fp1h Fp2h AF9h AF7h AF5h AF3h AF1h AF2h AF4h AF6h
AF8h AF10h F9h F7h F5h F3h F1h F2h F4h F6h F8h F10h FT9h FT7h FC5h FC3h FC1h FC2h FC4h FC6h FT8h FT10h T9h T7h
C5h C3h C1h C2h C4h C6h T8h T10h TP9h TP7h CP5h CP3h CP1h CP2h CP4h CP6h TP8h TP10h P9h P7h P5h P3h P1h P2h P4h
P6h P8h P10h PO9h PO7h PO5h PO3h PO1h PO2h PO4h PO6h PO8h PO10h O1h O2h I1h I2h AFp9 AFp7 AFp5 AFp3 AFp1 AFpz
AFp2 AFp4 AFp6 AFp8 AFp10 AFF9 AFF7 AFF5 AFF3 AFF1 AFFz AFF2 AFF4 AFF6 AFF8 AFF10 FFT9 FFT7 FFC5 FFC3 FFC1 FFCz
FFC2 FFC4 FFC6 FFT8 FFT10 FTT9 FTT7 FCC5 FCC3 FCC1 FCCz FCC2 FCC4 FCC6 FTT8 FTT10 TTP9 TTP7 CCP5 CCP3 CCP1 CCPz
CCP2 CCP4 CCP6 TTP8 TTP10 TPP9 TPP7 CPP5 CPP3 CPP1 CPPz CPP2 CPP4 CPP6 TPP8 TPP10 PPO9 PPO7 PPO5 PPO3 PPO1 PPOz
PPO2 PPO4 PPO6 PPO8 PPO10 POO9 POO7 POO5 POO3 POO1 POOz POO2 POO4 POO6 POO8 POO10 OI1 OIz OI2 T3 T5 T4 T6 M1 M2
A1 A2""".split()


def montage_mm():
    """Label -> (x, y, z) in mm. The montage keeps the three fiducials apart (and refitted), so
    their rows come from the montage's own electrode file, as written there."""
    montage = mne.channels.make_standard_montage("standard_1005")
    pos = {name: tuple(round(v * 1000.0, 4) for v in xyz) for name, xyz in montage.get_positions()["ch_pos"].items()}
    elc = os.path.join(os.path.dirname(mne.channels.__file__), "data", "montages", "standard_1005.elc")
    lines = open(elc).read().splitlines()
    start = lines.index("Positions") + 1
    labels_at = lines.index("Labels")
    coords = [tuple(float(v) for v in l.split()) for l in lines[start:labels_at]]
    labels = lines[labels_at + 1:labels_at + 1 + len(coords)]
    for label, xyz in zip(labels, coords):
        if label in ("LPA", "RPA", "Nz"):
            pos[label] = xyz
    return pos


def table():
    pos = montage_mm()
    rows = [(n, pos[n], "EEG") for n in NAMES_1005]
    assert len(rows) == 346
    a2, oi1, oi2 = pos["A2"], pos["OI1"], pos["OI2"]
    x, z = 85.7939, -68.0310
    for k in range(1, 6):
        rows.append((f"EKG{k}", (x, -25.0093 - (k - 1), z), "ECG"))
    for k in range(1, 33):
        rows.append((f"ECG{k}", (x, -25.0093 - (k - 1) if k <= 5 else -29.0093, z), "ECG"))
    for k in range(1, 33):
        rows.append((f"EMG{k}", (x, -29.0093, z), "EMG"))
    for n in [f"EOG{k}" for k in range(1, 9)] + ["VEOG1", "VEOG2", "HEOG1", "HEOG2"]:
        rows.append((n, oi2 if n in ("EOG2", "VEOG2", "HEOG2") else oi1, "EOG"))
    for prefix in ("REF", "AUX", "MISC"):
        for k in range(1, 33):
            y = a2[1]
            if prefix == "REF" and k == 2:
                y = -26.0093
            elif prefix == "REF" and k >= 3:
                y = -27.0093
            rows.append((f"{prefix}{k}", (a2[0], y, a2[2]), "EEG"))
    for prefix in ("HbO", "HbR", "HBO", "HBR", "fNIRS"):
        for k in range(1, 33):
            rows.append((f"{prefix}{k}", pos["Fpz"], "FNIRS"))
    for n in ("Accel_x", "Accel_y", "Accel_z", "AccX", "AccY", "AccZ", "ACC_X", "ACC_Y", "ACC_Z"):
        rows.append((n, (0.0, 0.0, 0.0), "ACCEL"))
    for n in ("Gyro_x", "Gyro_y", "Gyro_z"):
        rows.append((n, (0.0, 0.0, 0.0), "GYRO"))
    for n, at in (("EOG", "Fp1"), ("EOGL", "Fp1"), ("EOGR", "Fp2"), ("EOGV", "Fpz"), ("EOGH", "AF9")):
        rows.append((n, pos[at], "EOG"))
    for n in ["ECG", "EKG", "I", "II", "III", "aVR", "aVL", "aVF"] + [f"V{k}" for k in range(1, 7)]:
        rows.append((n, a2, "ECG"))
    for n in ("EMG", "Chin", "Chin1", "Chin2", "LAT-L", "LAT-R", "EMG-L", "EMG-R"):
        rows.append((n, a2, "EMG"))
    assert len(rows) == 722
    out = "channel,x,y,z,type\n"
    for n, xyz, t in rows:
        # motion rows have no place on the head: plain zeros
        fields = ["0.0" if t in ("ACCEL", "GYRO") else f"{v:.4f}" for v in xyz]
        out += f"{n},{','.join(fields)},{t}\n"
    return out


# ------------------------------------------------------------------ head drawing

KAPPA = 0.5522847498
OUTER = (1.25, 96.0)   # transform scale and offset of the thin/outline layer: post = s * pre - off
INNER = (0.625, -144.0)


def to_svg(x, y, layer):
    s, off = layer
    # head frame -> drawing: post = 384 + 256 x (y down), pre = (post + off) / s
    return ((384.0 + 256.0 * x + off) / s, (384.0 - 256.0 * y + off) / s)


def fmt(v):
    t = f"{v:.3f}".rstrip("0").rstrip(".")
    return "0" if t in ("-0", "") else t


def pt(p, layer):
    x, y = to_svg(p[0], p[1], layer)
    return f"{fmt(x)},{fmt(y)}"


def ellipse(cx, cy, rx, ry, layer):
    k = KAPPA
    d = f"M{pt((cx, cy + ry), layer)}"
    quads = [((cx + k * rx, cy + ry), (cx + rx, cy + k * ry), (cx + rx, cy)),
             ((cx + rx, cy - k * ry), (cx + k * rx, cy - ry), (cx, cy - ry)),
             ((cx - k * rx, cy - ry), (cx - rx, cy - k * ry), (cx - rx, cy)),
             ((cx - rx, cy + k * ry), (cx - k * rx, cy + ry), (cx, cy + ry))]
    for a, b, c in quads:
        d += f" C{pt(a, layer)} {pt(b, layer)} {pt(c, layer)}"
    return d + " Z"


def parabola(f, t0, t1, segments, layer, swap=False):
    """Cubic segments lying exactly on v = f(u) (a quadratic), u from t0 to t1."""
    def point(u):
        return (f(u), u) if swap else (u, f(u))
    h = 1e-6
    d = f"M{pt(point(t0), layer)}"
    for i in range(segments):
        ua = t0 + (t1 - t0) * i / segments
        ub = t0 + (t1 - t0) * (i + 1) / segments
        sa = (f(ua + h) - f(ua - h)) / (2 * h)
        um = (ua + ub) / 2
        q = (um, f(ua) + sa * (um - ua))  # tangents of a parabola meet at the midpoint
        pa, pb = (ua, f(ua)), (ub, f(ub))
        c1 = (pa[0] + 2 / 3 * (q[0] - pa[0]), pa[1] + 2 / 3 * (q[1] - pa[1]))
        c2 = (pb[0] + 2 / 3 * (q[0] - pb[0]), pb[1] + 2 / 3 * (q[1] - pb[1]))
        if swap:
            c1, c2, pb = (c1[1], c1[0]), (c2[1], c2[0]), (pb[1], pb[0])
        d += f" C{pt(c1, layer)} {pt(c2, layer)} {pt(pb, layer)}"
    return d


def arc(p0, p1, p2, p3, layer):
    return f"M{pt(p0, layer)} C{pt(p1, layer)} {pt(p2, layer)} {pt(p3, layer)}"


def head_svg():
    thin, thick = OUTER, INNER
    paths = []  # (d, stroke width, layer)
    paths.append((ellipse(0.0, 0.0, 1.0, 1.1575, thin), 6, thin))               # outline
    paths.append((ellipse(-0.005, 0.005, 0.795, 0.925, thin), 1, thin))         # inner ellipse
    paths.append((f"M{pt((0.0, 1.158), thin)} L{pt((0.0, -1.143), thin)}", 1, thin))  # midline
    paths.append((arc((-0.13, 1.127), (-0.05, 1.327), (0.05, 1.327), (0.13, 1.127), thick), 12, thick))  # nose
    for side, reach in ((-1.0, 1.1467), (1.0, 1.1461)):
        for (x0, y0, x3, y3, r) in ((0.975, 0.175, 0.975, -0.265, reach),
                                    (0.98, 0.12, 0.98, -0.21, 1.07),
                                    (0.965, 0.06, 0.965, -0.15, 1.02)):
            paths.append((arc((side * x0, y0), (side * r, y0 - 0.025), (side * r, y3 + 0.025), (side * x3, y3), thick),
                          12, thick))
    front = lambda x: 0.46 + 0.17 * (1.0 - (x / 0.764) ** 2)
    back = lambda x: -0.45 - 0.21 * (1.0 - (x / 0.764) ** 2)
    paths.append((parabola(front, -0.764, 0.764, 8, thick), 2, thick))
    paths.append((parabola(back, -0.764, 0.764, 8, thick), 2, thick))
    paths.append((f"M{pt((-1.0, 0.0), thin)} L{pt((1.0, 0.0), thin)}", 1, thin))  # through the ears
    left = lambda y: -0.386 - 0.094 * (1.0 - ((y - 0.01) / 0.5) ** 2)
    right = lambda y: 0.386 + 0.094 * (1.0 - ((y - 0.01) / 0.5) ** 2)
    paths.append((parabola(left, 0.51, -0.49, 4, thick, swap=True), 2, thick))
    paths.append((parabola(right, 0.51, -0.49, 4, thick, swap=True), 2, thick))
    assert len(paths) == 15

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="768" height="768" viewBox="0 0 768 768">', "<defs>"]
    for i, (x, y, w, h) in enumerate(((0, 0, 768, 384), (0, 384, 768, 384), (0, 0, 384, 768), (384, 0, 384, 768))):
        out.append(f'<clipPath id="clip{i}"><rect x="{x}" y="{y}" width="{w}" height="{h}"/></clipPath>')
    out.append("</defs>")
    out.append('<g fill="none" stroke="#000000" stroke-linecap="round" stroke-linejoin="round">')
    for i, (d, width, (s, off)) in enumerate(paths):
        clip = f' clip-path="url(#clip{i % 4})"' if i in (13, 14) else ""
        out.append(f'<path{clip} d="{d}" stroke-width="{width}" transform="matrix({fmt(s)} 0 0 {fmt(s)} {fmt(-off)} {fmt(-off)})"/>')
    out.append("</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def write_inc(name, tag, text):
    assert f"){tag}\"" not in text
    with open(os.path.join(HERE, name), "w", newline="\n") as f:
        f.write("// Generated by generate_assets.py; do not edit.\n")
        f.write(f'R"{tag}({text}){tag}"\n')


if __name__ == "__main__":
    csv = table()
    write_inc("electrode_positions.inc", "csv", csv)
    write_inc("head_outline.inc", "svg", head_svg())
    print(f"electrode table: {len(csv.encode())} bytes, {csv.count(chr(10)) - 1} rows")
