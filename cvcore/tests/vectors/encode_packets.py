#!/usr/bin/env python3
"""Independent encoder of stream packets and of the rows a decoder must produce from them.

Writes a text file of cases for the C++ parser tests:
  case NAME / model M / mode IMP digital D chunk C rate R / enabled IDS / gains CH:MODE ...
  packet HEX (one line per notification) / row V V V ... (expected rows in delivery order) /
  next N (expected next sample number) / end
"""
import struct
import sys

MODELS = {  # id: (electrodes, gyro, accel, counts per g)
    0: (8, False, True, 256), 1: (16, False, True, 256), 2: (32, False, True, 256), 3: (8, False, True, 256),
    4: (4, False, False, 256), 5: (4, False, False, 256), 6: (8, True, True, 16384), 7: (4, True, True, 16384),
}
GAIN = {0: 1, 1: 2, 2: 4, 3: 6, 4: 8, 5: 12}


def s24(v):
    return struct.pack("<i", v)[:3]


def pack12(values):
    """Pack 12-bit two's-complement values, most significant nibble first."""
    bits, acc, out = 0, 0, bytearray()
    for v in values:
        acc = (acc << 12) | (v & 0xFFF)
        bits += 12
        while bits >= 8:
            out.append((acc >> (bits - 8)) & 0xFF)
            bits -= 8
    if bits:
        out.append((acc << (8 - bits)) & 0xFF)
    return bytes(out)


class Case:
    def __init__(self, name, model, enabled, mode=0, digital=False, chunk=25, rate=6, gains=None):
        self.name, self.model, self.mode, self.digital, self.chunk, self.rate = name, model, mode, digital, chunk, rate
        self.n, self.gyro, self.accel, self.cpg = MODELS[model]
        self.enabled = sorted(set(enabled))
        self.gains = gains or {}
        self.active = [e for e in range(self.n) if (e + 1) in self.enabled or (1025 + e) in self.enabled]
        self.packets, self.rows = [], []
        self.next = 0

    # ---- encoding ----
    def trailer(self, counter, motion, leadoff, offset):
        t = b""
        if self.gyro:
            t += struct.pack("<3h", *motion[0])
        if self.accel:
            t += struct.pack("<3h", *motion[1])
        lb = max(1, (self.n + 7) // 8)
        lead = bytearray(lb)
        for e in range(self.n):
            if leadoff[e]:
                lead[e // 8] |= 1 << (e % 8)
        return t + bytes(lead) + struct.pack("<I", counter) + bytes([offset])

    def digital_tail(self, bits):
        out = bytearray((len(bits) + 7) // 8)
        for j, b in enumerate(bits):
            if b:
                out[j // 8] |= 1 << (j % 8)
        return bytes(out) + bytes([len(bits)])

    def eeg_packet(self, counter, samples, motion=((0, 0, 0), (0, 0, 0)), leadoff=None, dbits=None, record=True):
        """samples: list of per-active-electrode raw values; differences must be multiples of 4."""
        leadoff = leadoff or [0] * self.n
        k = len(self.active)
        q = b"".join(s24(v) for v in samples[0])
        diffs = []
        for prev, cur in zip(samples, samples[1:]):
            for a, b in zip(prev, cur):
                assert (b - a) % 4 == 0 and -2048 <= (b - a) // 4 <= 2047
                diffs.append((b - a) // 4)
        q += pack12(diffs)
        q += self.trailer(counter, motion, leadoff, 3 * k)
        if self.digital:
            q += self.digital_tail(dbits or [])
        self.packets.append(q)
        if record:
            first = counter - (len(samples) - 1)
            for j, s in enumerate(samples):
                bit = dbits[j] if (self.digital and dbits and j < len(dbits)) else 0
                self.row(first + j, dict(zip(self.active, s)), leadoff, motion, 1, bit)
            self.next = counter + 1
        return q

    def impedance_packet(self, counter, samples, record=True):
        k = len(self.active)
        q = b"".join(s24(v) for s in samples for v in s)
        q += self.trailer(counter, ((0, 0, 0), (0, 0, 0)), [0] * self.n, 0)
        self.packets.append(q)
        if record:
            ns = len(samples)
            for j, s in enumerate(samples):
                self.row(max(0, counter - 25 * k * (ns - 1 - j)), dict(zip(self.active, s)), [1] * self.n,
                         ((0, 0, 0), (0, 0, 0)), 1, 0)
            self.next = counter + 1

    def lost(self, first, end):
        for i in range(first, end):
            self.row(i, {e: 0 for e in self.active}, [0] * self.n, ((0, 0, 0), (0, 0, 0)), 0, 0, lost=True)

    # ---- expected decoding ----
    def row(self, number, raws, leadoff, motion, streaming, dbit, lost=False):
        vals = []
        for ch in self.enabled:
            if ch == 0:
                vals.append(str(number))
            elif 1 <= ch <= self.n:
                e = ch - 1
                if e not in raws:
                    vals.append("0")
                elif self.mode:
                    vals.append(repr(float(raws[e])))
                else:
                    g = self.gains.get(ch)
                    gain = GAIN[g] if g is not None and g < 6 else 8
                    vals.append(repr(raws[e] / 8388607.0 * (4.5 / gain) * 1000000.0))
            elif 1025 <= ch <= 1024 + self.n:
                e = ch - 1025
                vals.append(str(0 if e not in raws else (1 if self.mode and not lost else leadoff[e])))
            elif ch == 2049:
                vals.append(str(dbit))
            elif ch in (2497, 2498, 2499):
                vals.append(repr(motion[0][ch - 2497] * 250.0 / 32768.0) if self.gyro else "0")
            elif ch in (2561, 2562, 2563):
                vals.append(repr(motion[1][ch - 2561] * 9.80665 / self.cpg) if self.accel else "0")
            elif ch == 2625:
                vals.append(str(streaming))
            else:
                vals.append("0")
        self.rows.append(vals)

    def dump(self, out):
        out.write(f"case {self.name}\nmodel {self.model}\n")
        out.write(f"mode {self.mode} digital {int(self.digital)} chunk {self.chunk} rate {self.rate}\n")
        out.write("enabled " + " ".join(map(str, self.enabled)) + "\n")
        out.write("gains " + " ".join(f"{c}:{g}" for c, g in sorted(self.gains.items())) + "\n")
        for p in self.packets:
            out.write("packet " + (p.hex() if p else "-") + "\n")
        for r in self.rows:
            out.write("row " + " ".join(r) + "\n")
        out.write(f"next {self.next}\nend\n")


def ramp(n0, count, k, step=4):
    return [[(n0 + j) * step * (i + 1) for i in range(k)] for j in range(count)]


def cases():
    out = []
    all8 = list(range(1, 9))

    c = Case("one_sample_36_bytes", 0, all8)
    p = c.eeg_packet(0, [[100 * (i + 1) for i in range(8)]], motion=((0, 0, 0), (256, -128, 64)))
    assert len(p) == 36
    out.append(c)

    c = Case("two_samples_48_bytes", 0, all8 + [0, 2561, 2562, 2563, 2625])
    p = c.eeg_packet(1, [[8 * i for i in range(8)], [8 * i + 4 * (i - 4) for i in range(8)]],
                     motion=((0, 0, 0), (10, 20, -30)))
    assert len(p) == 48 and p[47] == 24
    out.append(c)

    c = Case("zuna8_five_samples", 6, all8 + [0, 2497, 2498, 2499, 2561, 2562, 2563] + list(range(1025, 1033)))
    lead = [1, 0, 1, 1, 0, 0, 1, 0]
    p = c.eeg_packet(4, ramp(0, 5, 8), motion=((100, -200, 300), (16384, 0, -8192)), leadoff=lead)
    assert len(p) == 90 and p[89] == 24 and p[84] == 0b01001101
    out.append(c)

    c = Case("nibble_unpacking", 0, [1, 2, 0])
    # differences 0x123, 0x456, then -1, -2048
    s0 = [1000, -1000]
    s1 = [s0[0] + 4 * 0x123, s0[1] + 4 * 0x456]
    s2 = [s1[0] - 4, s1[1] - 4 * 2048]
    p = c.eeg_packet(2, [s0, s1, s2])
    assert p[6:9] == bytes([0x12, 0x34, 0x56]) and p[9:12] == bytes([0xFF, 0xF8, 0x00])
    out.append(c)

    c = Case("extreme_24_bit", 0, all8 + [0])
    c.eeg_packet(0, [[-8388608, 8388607, 0, 1, -1, 4, 8388604, -8388604]])
    out.append(c)

    c = Case("gap_filled", 0, [0, 1, 2, 2625], chunk=7)
    c.eeg_packet(9, ramp(0, 10, 2))
    c.eeg_packet(19, ramp(10, 10, 2))
    c.lost(20, 30)
    c.eeg_packet(39, ramp(30, 10, 2))
    out.append(c)

    c = Case("went_back_dropped", 0, [0, 1])
    c.eeg_packet(9, ramp(0, 10, 1))
    c.eeg_packet(19, ramp(10, 10, 1))
    c.eeg_packet(29, ramp(20, 10, 1))
    c.eeg_packet(19, ramp(10, 10, 1), record=False)
    c.next = 30
    c.eeg_packet(39, ramp(30, 10, 1))
    out.append(c)

    c = Case("went_back_resync", 0, [0, 1, 2625], chunk=100)
    for i in range(10):
        c.eeg_packet(10 * i + 9, ramp(10 * i, 10, 1))
    c.eeg_packet(19, ramp(10, 10, 1), record=False)  # dropped
    c.lost(10, 20)
    c.eeg_packet(29, ramp(20, 10, 1))
    out.append(c)

    c = Case("impedance_raw_counts", 0, [0, 1, 2, 1025, 1026], mode=1)
    c.impedance_packet(2, [[1000, 2000], [1001, 2001], [1002, 2002]])
    c.impedance_packet(5, [[1003, 2003], [1004, 2004], [1005, 2005]])
    out.append(c)

    c = Case("digital_input_mismatch", 0, all8 + [0, 2049], digital=True)
    c.eeg_packet(2, ramp(0, 3, 8), dbits=[1, 0, 1, 1])
    c.eeg_packet(5, ramp(3, 3, 8), dbits=[0, 1, 1])
    out.append(c)

    c = Case("motion_only", 0, [0, 2561, 2562, 2563, 2625])
    # no electrode: one row per packet from the trailer alone
    for counter in (0, 1, 2):
        q = c.trailer(counter, ((0, 0, 0), (counter, -counter, 128)), [0] * 8, 0)
        c.packets.append(q)
        c.row(counter, {}, [0] * 8, ((0, 0, 0), (counter, -counter, 128)), 1, 0)
    c.next = 3
    out.append(c)

    c = Case("gains_per_channel", 0, [1, 2, 3, 5], gains={1: 0, 2: 5, 3: 9, 5: 3})
    c.eeg_packet(1, [[400, 800, 1200, 1600], [404, 796, 1208, 1592]])
    out.append(c)

    c = Case("contact_only_channel", 0, [1026])
    c.eeg_packet(0, [[123]], leadoff=[0, 1, 0, 0, 0, 0, 0, 0])
    out.append(c)

    c = Case("unknown_id_float_zero", 0, [1, 3000])
    c.eeg_packet(0, [[40]])
    out.append(c)

    c = Case("korda_32", 2, list(range(1, 33)) + [0], rate=5)
    c.eeg_packet(2, ramp(0, 3, 32, step=4))
    out.append(c)

    c = Case("malformed_short", 0, all8)
    c.packets.append(bytes(11))          # shorter than the trailer
    c.packets.append(bytes(12 + 23))     # trailer but one byte short of the first sample
    c.packets.append(b"")
    out.append(c)

    c = Case("truncated_last_sample", 0, [1, 2, 0])
    full = c.eeg_packet(2, [[0, 0], [4, 8], [8, 16]], record=False)
    # Cut the last 12-bit group in half; the decoder must keep the first two samples only.
    k = 2
    eeg = full[: 3 * k + 3]  # first sample + one compressed sample
    q = eeg + bytes([0x10]) + full[-12:]
    c.packets[-1] = q
    # The payload now holds n_s = 1 + (10 - 6) * 8 // 24 = 2 samples ending at the counter (2),
    # so numbering starts at 1 and sample 0 counts as lost.
    c.lost(0, 1)
    c.row(1, {0: 0, 1: 0}, [0] * 8, ((0, 0, 0), (0, 0, 0)), 1, 0)
    c.row(2, {0: 4, 1: 8}, [0] * 8, ((0, 0, 0), (0, 0, 0)), 1, 0)
    c.next = 3
    out.append(c)
    return out


def main():
    with open(sys.argv[1], "w") as f:
        for c in cases():
            c.dump(f)


if __name__ == "__main__":
    main()
