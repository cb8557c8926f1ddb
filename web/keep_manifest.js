// Run by the page build (web/CMakeLists.txt), under the same lock as SvelteKit's build that just
// ended: keeps SvelteKit's client manifest, which describes the pages by their chunks, in the
// build folder beside those pages, with the folder of the pages it describes. The source tree's
// .svelte-kit holds only the last build's, whichever build folder that was.
//   node keep_manifest.js OUT PAGES_DIR
import { readFileSync, renameSync, writeFileSync } from 'node:fs';

const [out, pages] = process.argv.slice(2);
const chunks = JSON.parse(readFileSync('.svelte-kit/output/client/.vite/manifest.json', 'utf8'));
writeFileSync(`${out}.part`, JSON.stringify({ pages, chunks }));
renameSync(`${out}.part`, out);
