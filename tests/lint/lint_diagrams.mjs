// Parses every Mermaid diagram in the Markdown files named on the command
// line with mermaid's own parser, in a jsdom window, and prints each one
// that does not parse.
//
//   node lint_diagrams.mjs [--expect-errors] FILE...
//
// Exit status 0 when every diagram parses, 1 when one does not; with
// --expect-errors the other way round, to show that a broken one fails.
import fs from 'fs';
import path from 'path';
import { createRequire } from 'module';
import { pathToFileURL } from 'url';

const modules = path.resolve(process.env.VEXLIN_NODE_TOOLS, 'node_modules');
const require = createRequire(path.join(modules, 'index.js'));
const { JSDOM } = require('jsdom');
const dom = new JSDOM('<!doctype html><html><body></body></html>');
globalThis.window = dom.window;
globalThis.document = dom.window.document;
const mermaid = (await import(pathToFileURL(require.resolve('mermaid')).href)).default;

let args = process.argv.slice(2);
const expectErrors = args[0] === '--expect-errors';
if (expectErrors) args = args.slice(1);
let diagrams = 0, errors = 0;
for (const file of args) {
  const text = fs.readFileSync(file, 'utf8');
  for (const m of text.matchAll(/```mermaid\n([\s\S]*?)```/g)) {
    diagrams++;
    try {
      await mermaid.parse(m[1]);
    } catch (e) {
      errors++;
      const line = text.slice(0, m.index).split('\n').length;
      console.log(`${file}:${line}: ${e.message.split('\n').join(' ')}`);
    }
  }
}
console.log(`${errors} of ${diagrams} diagram(s) do not parse`);
process.exit(diagrams > 0 && (errors > 0) === expectErrors ? 0 : 1);
