// Usage: node run.mjs SCHEMA.json DOCUMENTS.json
// Validates every document (draft 2020-12, all errors, formats as annotations), best of 5
// rounds, and prints the documents per second on the last line.
import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';

const [schemaPath, documentsPath] = process.argv.slice(2);
const schema = JSON.parse(readFileSync(schemaPath, 'utf8'));
const documents = JSON.parse(readFileSync(documentsPath, 'utf8'));
const ajv = new Ajv2020({ allErrors: true, strict: false, validateFormats: false });
const validate = ajv.compile(schema);

let best = Infinity;
let invalid = 0;
for (let round = 0; round < 5; ++round) {
  invalid = 0;
  const start = process.hrtime.bigint();
  for (const document of documents) {
    if (!validate(document)) ++invalid;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  best = Math.min(best, seconds);
}
console.log(`ajv: ${invalid} of ${documents.length} documents invalid`);
console.log(Math.round(documents.length / best));
