// Writes the expected ids of the hand-written tokenizer files: every text
// of testdata/cases.json through the format's pure-JavaScript reference.
// Run through make_goldens.sh, which fetches the reference; the tests only
// read the output, testdata/goldens.json.
//
// The reference does no padding, so a case's batches are its texts'
// encodings padded here as the padding setting says.
//
// Usage: node make_goldens.mjs REFERENCE.mjs TESTDATA_DIR
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [reference, testdata] = process.argv.slice(2);
const { Tokenizer } = await import(pathToFileURL(reference).href);
const cases = JSON.parse(readFileSync(join(testdata, "cases.json"), "utf8"));

function pad(encodings, padding) {
  const longest = Math.max(...encodings.map((e) => e.ids.length));
  let length = padding.strategy.Fixed ?? longest;
  const multiple = padding.pad_to_multiple_of ?? 0;
  if (multiple > 0 && length % multiple !== 0) length += multiple - (length % multiple);
  return encodings.map((e) => {
    const missing = Math.max(0, length - e.ids.length);
    const fill = (values, value) => {
      const extra = new Array(missing).fill(value);
      return padding.direction === "Left" ? [...extra, ...values] : [...values, ...extra];
    };
    return {
      ids: fill(e.ids, padding.pad_id),
      type_ids: fill(e.token_type_ids, padding.pad_type_id),
      attention_mask: fill(e.attention_mask, 0),
    };
  });
}

const goldens = {};
for (const [file, spec] of Object.entries(cases)) {
  const tokenizer = new Tokenizer(JSON.parse(readFileSync(join(testdata, file), "utf8")), {});
  const encodings = spec.texts.map((text) =>
    tokenizer.encode(text, { add_special_tokens: true, return_token_type_ids: true }),
  );
  goldens[file] = {
    texts: spec.texts.map((text, i) => ({
      text,
      ids: encodings[i].ids,
      type_ids: encodings[i].token_type_ids,
      ids_without_special_tokens: tokenizer.encode(text, { add_special_tokens: false }).ids,
    })),
    batches: (spec.padding ?? []).map((padding) => ({ padding, encodings: pad(encodings, padding) })),
  };
}
writeFileSync(join(testdata, "goldens.json"), JSON.stringify(goldens, null, 1) + "\n");
