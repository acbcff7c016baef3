// Fails when the lock file records download addresses: installs resolve through the machine's own
// npm configuration, so the lock carries names, versions and integrity hashes only.
import { readFileSync } from 'node:fs';

const text = readFileSync(new URL('../package-lock.json', import.meta.url), 'utf8');
const hits = text.split('\n').filter((line) => line.includes('"resolved"'));

if (hits.length > 0) {
  console.error(`ui/package-lock.json has ${hits.length} "resolved" entries, first: ${hits[0].trim()}`);
  console.error('Keep omit-lockfile-registry-resolved=true in ui/.npmrc and run npm install --package-lock-only.');
  process.exit(1);
}
console.log('ui/package-lock.json: no "resolved" entries');
