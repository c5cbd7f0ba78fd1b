#!/usr/bin/env python3
"""Writes tokenizer/testdata/real_tokenizer_goldens.json: the ids, attention
mask and type ids that the Python `tokenizers` package (the format's own
Rust implementation, from PyPI) gives for the texts below on the real
tokenizer.json files that models/testing/fetch_test_models.py brings down
(the test search model's MiniLM WordPiece, XLM-RoBERTa's Unigram, and the
program's own search model's byte-level BPE), with the truncation the
embedder sets; a batch also has each file's own padding. Run it by hand after changing a text; the tests never run it:

  python3 -m pip install --target /tmp/tok tokenizers==0.21.1
  PYTHONPATH=/tmp/tok python3 tokenizer/testing/make_real_tokenizer_goldens.py "$TAMSU_TEST_MODELS_DIR"
"""
import json
import pathlib
import sys

from tokenizers import Tokenizer

# The files, under the models folder.
FILES = ["search/minilm/tokenizer.json", "search/xlm-roberta/tokenizer.json",
         "search/granite/tokenizer.json"]

# The embedder's truncation: most tokens of one text, its end cut.
MOST_TOKENS = 2048

TEXTS = [
    "Hello world",
    "Café naïve résumé São Paulo Zürich",
    "e\u0301cole cafe\u0301 n\u0303 a\u0308\u0304",
    "ÅNGSTRÖM Ærø ŒUVRE İstanbul ß straße",
    "会议在星期五举行。我们决定发布新版本",
    "東京で会議があります。カタカナ ひらがな",
    "한국어 회의록입니다",
    "Emoji 👍🏽 🎉 👨‍👩‍👧 ❤️ test",
    "مرحبا بكم في الاجتماع",
    "שלום עולם",
    "Привет мир, Ёлка",
    "ελληνικά ΑΘΗΝΑ",
    "MiXeD CaSe iPhone McDonald's",
    "What?!?! ... --- !!! ,,, ;;; (((nested))) [x] {y} ¿qué? «quote» “smart” — –",
    "Visit https://example.com/path?q=1&x=y#frag or www.test.org/a_b",
    "mail me at alice.smith+tag@example.co.uk",
    "3.14159 1,000,000 2026-07-03 12:34:56 $42.50 50% 1e-12 ½ ²",
    # The per-word character cap: a word of 100 characters is still split
    # into pieces, one of 101 is the unknown token.
    "x" * 100,
    "y" * 101,
    "a" * 99 + "b",
    "é" * 100,
    "é" * 101,
    "e\u0301" * 60,
    "tab\there\nnewline\r\ncarriage\x0bvt\x0cff",
    "control\x01\x02\x1b[31m chars\x7f\x85next",
    "nul\x00inside \x00",
    # Code points not assigned are kept as the unknown token; private use
    # and format characters are dropped, but not those assigned since
    # Unicode 8.
    "a\u0378b a\ufdd0b a\uffffb a\U0010fffeb a\U0002ffffb \U0010ffff",
    "a\ue000b a\U000f0000b a\u061cb a\U0001bca0b a\u08e2b a\u0890b a\U000110cdb a\U00013439b",
    # Nonspacing marks and punctuation assigned since Unicode 8 are, for
    # BERT's rules, neither: the word is not stripped or split there.
    "a\u1abfb a\u0898b a\u1dfab a\u08d3b na\u0c3cm x\u061dy, \u2e50 e\u0301 a\u1ab0b (\u2e42)",
    "zero\u200bwidth\u200cnon\u200djoiner\ufeffbom\u2060wj\u00adsoft",
    "non\u00a0breaking\u2003em space\u3000ideographic\u2028line",
    "ﬁ ligature ① ｆｕｌｌｗｉｄｔｈ Ⅻ ™ ㎏",
    "ไทย ภาษา",
    "हिन्दी भाषा",
    "don't can't won't it's",
    "[00:01:23] Alice: we agreed to ship the release on Friday",
    "",
    "   ",
    "\ufffd replacement \ufffd\ufffd",
    "antidisestablishmentarianism supercalifragilisticexpialidocious",
    "𝐛𝐨𝐥𝐝 𝔣𝔯𝔞𝔨𝔱𝔲𝔯 𠀀𠀁 \U0010ffff",
    # Longer than the model's positions and than the truncation.
    " ".join(["word"] * 600),
    "漢" * 2100,
]


def main():
    models = pathlib.Path(sys.argv[1])
    files = {}
    for name in FILES:
        tokenizer = Tokenizer.from_file(str(models / name))
        tokenizer.enable_truncation(MOST_TOKENS, stride=0, strategy="longest_first",
                                    direction="right")
        cases = []
        for text in TEXTS:
            encoding = tokenizer.encode(text, add_special_tokens=True)
            cases.append({"text": text, "ids": encoding.ids,
                          "attention_mask": encoding.attention_mask,
                          "type_ids": encoding.type_ids})
        files[name] = cases
    out = pathlib.Path(__file__).resolve().parent.parent / "testdata" / "real_tokenizer_goldens.json"
    out.write_text(json.dumps(files, ensure_ascii=True) + "\n")
    print(f"wrote {out}: {len(TEXTS)} texts on {len(files)} files")


if __name__ == "__main__":
    main()
