// Verifies a Sigstore bundle signed with a plain public key, as a verifier
// outside the tool does: no transparency log, certificate or timestamp, the
// key found by the bundle's hint.
//   node verify_bundle.js <bundle.json> <public-key.pem>
// Prints "verified" and exits 0, or prints the verifier's refusal and exits 1.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const { bundleFromJSON } = require('@sigstore/bundle');
const { Verifier, toSignedEntity, toTrustMaterial } = require('@sigstore/verify');

function main() {
  const [bundlePath, keyPath] = process.argv.slice(2);
  if (!bundlePath || !keyPath) {
    console.error('usage: node verify_bundle.js <bundle.json> <public-key.pem>');
    process.exit(2);
  }
  const publicKey = crypto.createPublicKey(fs.readFileSync(keyPath));
  // The hint of a key: the hex SHA-256 of its SubjectPublicKeyInfo DER.
  const wantHint = crypto.createHash('sha256').update(publicKey.export({ type: 'spki', format: 'der' })).digest('hex');
  const emptyRoot = { certificateAuthorities: [], timestampAuthorities: [], tlogs: [], ctlogs: [] };
  const trust = toTrustMaterial(emptyRoot, (hint) => {
    if (hint !== wantHint) throw new Error(`no key for hint ${JSON.stringify(hint)}`);
    return { publicKey, validFor: () => true };
  });
  try {
    const bundle = bundleFromJSON(JSON.parse(fs.readFileSync(bundlePath, 'utf8')));
    new Verifier(trust, { tlogThreshold: 0, ctlogThreshold: 0, timestampThreshold: 0 }).verify(toSignedEntity(bundle));
  } catch (err) {
    console.log(`rejected: ${err.message}`);
    process.exit(1);
  }
  console.log('verified');
}

main();
