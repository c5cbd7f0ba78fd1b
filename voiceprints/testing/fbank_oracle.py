#!/usr/bin/python3
"""An independent numpy reading of the voice filterbank, for its tests.

Reads 32-bit little-endian float samples (16 kHz, 16-bit scale) from INPUT
and writes the frames x 80 mean-normalised log-mel matrix as 32-bit floats,
row-major, to OUTPUT. Computed in 64-bit floats with numpy's FFT.
Usage: fbank_oracle.py INPUT OUTPUT
"""
import sys

import numpy as np


def mel(hz):
    return 1127.0 * np.log(1.0 + hz / 700.0)


def fbank(samples):
    frame_len, shift, n_fft, bins = 400, 160, 512, 80
    if len(samples) < frame_len:
        return np.zeros((0, bins))
    frames = (len(samples) - frame_len) // shift + 1
    i = np.arange(frame_len)
    window = (0.5 - 0.5 * np.cos(2 * np.pi * i / (frame_len - 1))) ** 0.85
    low, high = mel(20.0), mel(8000.0)
    spacing = (high - low) / (bins + 1)
    bin_mel = mel(np.arange(n_fft // 2 + 1) * 16000.0 / n_fft)
    bin_mel[-1] = high
    weights = np.zeros((bins, n_fft // 2 + 1))
    for j in range(bins):
        left = low + j * spacing
        centre, right = left + spacing, left + 2 * spacing
        rise = (bin_mel > left) & (bin_mel <= centre)
        fall = (bin_mel > centre) & (bin_mel < right)
        weights[j, rise] = (bin_mel[rise] - left) / (centre - left)
        weights[j, fall] = (right - bin_mel[fall]) / (right - centre)
    out = np.zeros((frames, bins))
    for t in range(frames):
        x = samples[t * shift:t * shift + frame_len].astype(np.float64)
        x = x - x.mean()
        x = np.concatenate(([x[0] * 0.03], x[1:] - 0.97 * x[:-1]))
        spectrum = np.fft.rfft(x * window, n_fft)
        power = spectrum.real ** 2 + spectrum.imag ** 2
        out[t] = np.log(np.maximum(weights @ power, np.finfo(np.float32).eps))
    return out - out.mean(axis=0)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: fbank_oracle.py INPUT OUTPUT")
    samples = np.fromfile(sys.argv[1], dtype="<f4")
    fbank(samples).astype("<f4").tofile(sys.argv[2])


if __name__ == "__main__":
    main()
