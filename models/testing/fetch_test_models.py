#!/usr/bin/env python3
"""Brings down, once per machine, the real models the real-model tests use,
by name from the model hub at fixed revisions, into a cache folder outside
the repository:

  fetch_test_models.py [--cache DIR] [--base]

DIR is --cache, else $TAMSU_TEST_MODELS_DIR, else
$XDG_CACHE_HOME/tamsu-test-models (~/.cache/tamsu-test-models). Each model is
linked under the name the program reads:

  search/minilm/model.onnx, tokenizer.json   Xenova/all-MiniLM-L6-v2
  search/xlm-roberta/tokenizer.json          FacebookAI/xlm-roberta-base
  search/granite/tokenizer.json              ibm-granite/granite-embedding-97m-multilingual-r2
      (the program's own search model's tokenizer; the hub cache here
      serves its main branch, which the tokenizer test holds to the
      SHA-256 the program's catalogue pins)
  search/granite/model.onnx                  the same model's weights, converted
      (the hub cache here serves the checkpoint, not its published ONNX
      export: embeddings/testing/modernbert_safetensors_to_onnx.py builds
      the encoder and quantizes it to bytes as the published export is, with
      onnxruntime's dynamic quantization; onnx and ml_dtypes from PyPI)
  search/granite-f32/model.onnx, tokenizer.json  the same, before the
      quantization, for the reference vectors of the embedder's test
  voice/segmentation-3.0.onnx                onnx-community/pyannote-segmentation-3.0
  whisper/ggml-tiny.bin                      openai/whisper-tiny, converted
      (the hub cache here serves no ggml file; the conversion is
      providers-local/testing/whisper_safetensors_to_ggml.py, with numpy and
      safetensors from PyPI)
  whisper/ggml-base.bin                      openai/whisper-base, converted;
      only with --base (the figures of docs/benchmarks-transcription.md,
      not the default test run)
  voices/piper/<voice>.onnx, .onnx.json      rhasspy/piper-voices: the
      speaking voices en_US-ljspeech-medium, en_US-john-medium and
      en_GB-cori-high, which common/testing/piper_say.py reads with
      piper-tts (PyPI, installed by scripts/test.sh beside the hub client)

A model the hub does not serve is reported and left out; the tests that need
it skip (for a speaking voice: espeak-ng speaks its lines instead). Nothing
is fetched twice: the hub client's own cache lives in DIR/hub. Needs huggingface_hub (PyPI); without it nothing is fetched.
"""
import argparse
import os
import subprocess
import sys

# (what for, repository, revision, file in the repository, where it goes)
MODELS = [
    ("search model", "Xenova/all-MiniLM-L6-v2", "751bff37182d3f1213fa05d7196b954e230abad9",
     "onnx/model.onnx", "search/minilm/model.onnx"),
    ("search model", "Xenova/all-MiniLM-L6-v2", "751bff37182d3f1213fa05d7196b954e230abad9",
     "tokenizer.json", "search/minilm/tokenizer.json"),
    # A multilingual tokenizer of another kind (Unigram over a Precompiled
    # normalizer), for the tokenizer's reference encodings.
    ("multilingual tokenizer", "FacebookAI/xlm-roberta-base", "e73636d4f797dec63c3081bb6ed5c7b0bb3f2089",
     "tokenizer.json", "search/xlm-roberta/tokenizer.json"),
    # The program's own search model's tokenizer (byte-level BPE after a
    # split by a regular expression with look-ahead, merges ignored for
    # words in the vocabulary, padding of its own), for the same encodings.
    ("search model's tokenizer", "ibm-granite/granite-embedding-97m-multilingual-r2", "main",
     "tokenizer.json", "search/granite/tokenizer.json"),
    ("speaker segmentation", "onnx-community/pyannote-segmentation-3.0",
     "733a93b6473d019a773298e08cefa686894b1854", "onnx/model.onnx", "voice/segmentation-3.0.onnx"),
]
# The speaking voices of the meeting tests' far end: each voice's network
# and its settings (sample rate, phonemes), named as piper-tts looks for the
# second beside the first.
PIPER_VOICES = "rhasspy/piper-voices"
PIPER_REVISION = "787e2bde51f316fdd6727dbe37b765f37c766413"
for voice, folder in [("en_US-ljspeech-medium", "en/en_US/ljspeech/medium"),
                      ("en_US-john-medium", "en/en_US/john/medium"),
                      ("en_GB-cori-high", "en/en_GB/cori/high")]:
    for suffix in (".onnx", ".onnx.json"):
        MODELS.append(("speaking voice", PIPER_VOICES, PIPER_REVISION, f"{folder}/{voice}{suffix}",
                       f"voices/piper/{voice}{suffix}"))
GRANITE = ("ibm-granite/granite-embedding-97m-multilingual-r2", "d0638e6c9b1f30388df3fd3187951b547c422883",
           ["config.json", "model.safetensors", "tokenizer.json"])
WHISPER = ("openai/whisper-tiny", "169d4a4341b33bc18d8881c4b69c2e104e1cc0af",
           ["config.json", "vocab.json", "model.safetensors"], "whisper/ggml-tiny.bin")
WHISPER_BASE = ("openai/whisper-base", "e37978b90ca9030d5170a5c07aadb050351a65bb",
                ["config.json", "vocab.json", "model.safetensors"], "whisper/ggml-base.bin")


def cache_dir(given):
    if given:
        return os.path.abspath(given)
    if os.environ.get("TAMSU_TEST_MODELS_DIR"):
        return os.path.abspath(os.environ["TAMSU_TEST_MODELS_DIR"])
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tamsu-test-models")


def fetch_converted(hf_hub_download, cache, purpose, repo, revision, names, targets, convert):
    """A checkpoint fetched and converted by the tool `convert` (below the
    repository, given the checkpoint's folder) into `targets`, the first
    the one it is said to go to; 1 when it is not there. Returns the
    checkpoint's files too."""
    paths = [os.path.join(cache, target) for target in targets]
    if all(os.path.isfile(path) for path in paths):
        print(f"test models: {purpose} {repo} already in {paths[0]}")
        return 0, None
    print(f"test models: fetching the {purpose} {repo} at {revision[:12]} and converting it into {paths[0]}", flush=True)
    try:
        got = [hf_hub_download(repo, name, revision=revision, cache_dir=os.path.join(cache, "hub")) for name in names]
    except Exception as error:
        print(f"test models: {repo} is not served ({type(error).__name__}); its tests skip")
        return 1, None
    for path in paths:
        os.makedirs(os.path.dirname(path), exist_ok=True)
    tool, *arguments = convert(os.path.dirname(got[0]), paths)
    converter = os.path.join(os.path.dirname(__file__), "..", "..", tool)
    done = subprocess.run([sys.executable, converter, *arguments], check=False)
    if done.returncode != 0:
        print(f"test models: converting {repo} failed; its tests skip")
        return 1, None
    return 0, got


def fetch_whisper(hf_hub_download, cache, checkpoint=WHISPER):
    """The Whisper checkpoint, converted to ggml; 1 when it is not there."""
    repo, revision, names, target = checkpoint
    missing, _ = fetch_converted(
        hf_hub_download, cache, "speech model", repo, revision, names, [target],
        lambda folder, paths: ["providers-local/testing/whisper_safetensors_to_ggml.py", folder, paths[0]])
    return missing


def fetch_granite(hf_hub_download, cache):
    """The search model's checkpoint, converted to ONNX twice (bytes, as the
    program downloads it, and 32-bit), the second beside its tokenizer; 1
    when it is not there."""
    repo, revision, names = GRANITE
    missing, got = fetch_converted(
        hf_hub_download, cache, "search model", repo, revision, names,
        ["search/granite/model.onnx", "search/granite-f32/model.onnx"],
        lambda folder, paths: ["embeddings/testing/modernbert_safetensors_to_onnx.py",
                               "--quantized", paths[0], folder, paths[1]])
    tokenizer = os.path.join(cache, "search", "granite-f32", "tokenizer.json")
    if got and not os.path.lexists(tokenizer):
        os.symlink(os.path.realpath(got[2]), tokenizer)
    return missing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cache")
    parser.add_argument("--base", action="store_true", help="also whisper-base, for the benchmarks")
    args = parser.parse_args()
    cache = cache_dir(args.cache)
    repository = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    if os.path.realpath(cache) == repository or os.path.realpath(cache).startswith(repository + os.sep):
        print(f"test models: {cache} is inside the repository; give a cache folder outside it", file=sys.stderr)
        return 2
    try:
        from huggingface_hub import hf_hub_download
    except ImportError:
        print("test models: huggingface_hub is not installed; the real-model tests will skip")
        return 0
    os.makedirs(cache, exist_ok=True)
    missing = 0
    for purpose, repo, revision, name, target in MODELS:
        path = os.path.join(cache, target)
        if os.path.isfile(path):
            print(f"test models: {purpose}: {repo}/{name} already in {path}")
            continue
        print(f"test models: fetching the {purpose} {repo}/{name} at {revision[:12]} into {path}", flush=True)
        try:
            got = hf_hub_download(repo, name, revision=revision, cache_dir=os.path.join(cache, "hub"))
        except Exception as error:  # the hub's many refusals all mean: not served here
            fallback = "espeak-ng speaks its lines" if purpose == "speaking voice" else "its tests skip"
            print(f"test models: {repo}/{name} is not served ({type(error).__name__}); {fallback}")
            missing += 1
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        # A link into the hub client's cache: the bytes are kept once.
        if os.path.lexists(path + ".part"):
            os.remove(path + ".part")
        os.symlink(os.path.realpath(got), path + ".part")
        os.replace(path + ".part", path)
    missing += fetch_whisper(hf_hub_download, cache)
    missing += fetch_granite(hf_hub_download, cache)
    total = len(MODELS) + 2
    if args.base:
        missing += fetch_whisper(hf_hub_download, cache, WHISPER_BASE)
        total += 1
    print(f"test models: {total - missing} of {total} model files in {cache}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
