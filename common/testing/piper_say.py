#!/usr/bin/env python3
"""Speaks fixed lines with real neural voices (piper-tts) for the speech
tests:

  piper_say.py [--packages DIR] [--cache DIR] --say VOICE.onnx OUT.wav TEXT ...

Each --say writes TEXT, read by the piper voice VOICE.onnx (its settings in
VOICE.onnx.json beside it), to OUT.wav: 16-bit mono at the voice's own rate.
The voices' random parts (the generator's noise and the phoneme-length
noise) are off, so a line comes out the same sample for sample on every run
and machine, and the speech tests hear the same audio each time; the level
is lowered to peaks 4.4 dB under full scale, as loud as espeak-ng's lines
(an RMS level of about -21 dBFS). With --cache, a line said before is copied from DIR, keyed by the
voice file, the text and these settings, so a test run needs no synthesis
once a machine has said its lines.

--packages is a folder added to the module path (the test-data tool's
side folder, where scripts/test.sh installs piper-tts). Exit status 3 when
piper-tts cannot be imported, 1 when a line cannot be said; what it did is
printed one line per --say.
"""
import argparse
import hashlib
import os
import shutil
import sys
import wave

# The synthesis settings that the cache key and every line share.
NOISE_SCALE = 0.0
NOISE_W_SCALE = 0.0
VOLUME = 0.6


def cache_key(voice, text, version):
    material = "\n".join([version, os.path.realpath(voice), str(os.path.getsize(voice)),
                          f"{NOISE_SCALE} {NOISE_W_SCALE} {VOLUME}", text])
    return hashlib.sha256(material.encode("utf-8")).hexdigest()[:24]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages")
    parser.add_argument("--cache")
    parser.add_argument("--say", nargs=3, action="append", metavar=("VOICE", "OUT", "TEXT"), default=[])
    args = parser.parse_args()
    if args.packages:
        sys.path.insert(0, args.packages)
    try:
        from importlib.metadata import version as package_version
        from piper import PiperVoice, SynthesisConfig
        version = package_version("piper-tts")
    except Exception as error:  # not installed, or a wheel that does not load here
        print(f"piper_say: piper-tts does not load ({type(error).__name__}: {error})")
        return 3
    settings = SynthesisConfig(noise_scale=NOISE_SCALE, noise_w_scale=NOISE_W_SCALE, volume=VOLUME)
    loaded = {}
    for voice, out, text in args.say:
        name = os.path.basename(voice).removesuffix(".onnx")
        cached = None
        if args.cache:
            cached = os.path.join(args.cache, f"{name}-{cache_key(voice, text, version)}.wav")
            if os.path.isfile(cached):
                shutil.copyfile(cached, out)
                print(f"piper_say: {name}: cached {cached}")
                continue
        try:
            if voice not in loaded:
                loaded[voice] = PiperVoice.load(voice)
            with wave.open(out, "wb") as wav:
                loaded[voice].synthesize_wav(text, wav, syn_config=settings)
        except Exception as error:
            print(f"piper_say: {name} could not say the line ({type(error).__name__}: {error})")
            return 1
        print(f"piper_say: {name}: synthesised with piper-tts {version}")
        if cached:
            os.makedirs(args.cache, exist_ok=True)
            part = f"{cached}.{os.getpid()}.part"
            shutil.copyfile(out, part)
            os.replace(part, cached)
    return 0


if __name__ == "__main__":
    sys.exit(main())
