// Checks the links between the Markdown files named on the command line:
// each relative link names a file that exists, and each #anchor a heading
// of that file, spelt as the forge makes anchors from headings.
//
//   node lint_links.mjs [--expect-errors] FILE...
//
// Exit status 0 when every link holds, 1 when one does not; with
// --expect-errors the other way round, to show that a broken link fails.
import fs from 'node:fs';
import path from 'node:path';

function anchors(file) {
  const found = new Set();
  let fenced = false;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (/^\s*```/.test(line)) fenced = !fenced;
    const heading = !fenced && /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (!heading) continue;
    let slug = heading[1].toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
    for (let n = 1, base = slug; found.has(slug); n++) slug = `${base}-${n}`;
    found.add(slug);
  }
  return found;
}

let args = process.argv.slice(2);
const expectErrors = args[0] === '--expect-errors';
if (expectErrors) args = args.slice(1);
let errors = 0, links = 0;
for (const file of args) {
  const text = fs.readFileSync(file, 'utf8').replace(/```[\s\S]*?```/g, '');
  for (const m of text.matchAll(/\[[^\]]*\]\(([^)\s]+)\)/g)) {
    const target = m[1];
    if (/^[a-z]+:/i.test(target)) continue;
    links++;
    const [name, anchor] = target.split('#');
    const to = name === '' ? file : path.join(path.dirname(file), name);
    if (!fs.existsSync(to)) {
      console.log(`${file}: ${target}: no file ${to}`);
      errors++;
    } else if (anchor !== undefined && to.endsWith('.md') && !anchors(to).has(anchor)) {
      console.log(`${file}: ${target}: no heading #${anchor} in ${to}`);
      errors++;
    }
  }
}
console.log(`${errors} of ${links} link(s) broken`);
process.exit((errors > 0) === expectErrors ? 0 : 1);
