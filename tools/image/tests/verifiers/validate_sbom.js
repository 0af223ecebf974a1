// Validates a CycloneDX 1.5 JSON document against the schema, strictly (no
// member the schema does not name), with the CycloneDX library's validator.
//   node validate_sbom.js <sbom.json>
// Prints "valid" and exits 0, or prints the schema errors and exits 1.
'use strict';

const fs = require('node:fs');
const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');

async function main() {
  const [sbomPath] = process.argv.slice(2);
  if (!sbomPath) {
    console.error('usage: node validate_sbom.js <sbom.json>');
    process.exit(2);
  }
  const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
  const errors = await validator.validate(fs.readFileSync(sbomPath, 'utf8'));
  if (errors !== null) {
    console.log(`invalid: ${JSON.stringify(errors)}`);
    process.exit(1);
  }
  console.log('valid');
}

main().catch((err) => {
  console.log(`failed: ${err.message}`);
  process.exit(1);
});
