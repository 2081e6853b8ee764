// One owner per class. The owner of a class is the one sheet that styles it on its own: a
// rule whose selector is a single compound starting with the class (`.chip`, `.chip.on`,
// `.chip:hover`). Another sheet may only place that piece inside a class of its own
// (`.ep-actions .btn { margin-left: auto }`): layout properties, never its look, so a
// later sheet cannot silently change a piece the owner styles (a chosen chip's colour, an
// episode title's size). A variant of a piece is a modifier in the owner's sheet.
//
//   node lint/classOwners.mjs [FOLDER ...]     (default: src)
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import postcss from 'postcss';
import selectorParser from 'postcss-selector-parser';

const web = resolve(fileURLToPath(new URL('..', import.meta.url)));

// What a placing sheet may set on another sheet's piece: where it goes, how big it is and
// how its text fits there.
const LAYOUT = /^(margin|flex|align-self|justify-self|place-self|order|grid-(column|row|area)|width|min-width|max-width|height|min-height|max-height|position|inset|top|right|bottom|left|z-index|display|gap|row-gap|column-gap|align-items|justify-content|vertical-align|aspect-ratio|overflow|box-sizing|font-size|padding|text-align|white-space|text-overflow)(-|$)/;

export function sheetsIn(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sheetsIn(path));
    else if (name.endsWith('.css')) out.push(path);
  }
  return out;
}

// For one selector: the class it styles (the first class of the last compound that has
// one; classes inside :not() or :has() do not count), whether it stands in the first
// compound (no class to its left: the rule styles it on its own), and the classes of the
// compounds left of it (the context).
export function selectorShape(selector) {
  let shape = { cls: null, alone: false, context: [] };
  selectorParser((root) => {
    const compounds = [[]];
    for (const node of root.first.nodes) {
      if (node.type === 'combinator') compounds.push([]);
      else compounds.at(-1).push(node);
    }
    for (let i = compounds.length - 1; i >= 0; i--) {
      const first = compounds[i].find((n) => n.type === 'class');
      if (!first) continue;
      const context = compounds.slice(0, i).flat().filter((n) => n.type === 'class').map((n) => n.value);
      shape = { cls: first.value, alone: i === 0, context };
      break;
    }
  }).processSync(selector);
  return shape;
}

// Every styled class with its places: Map class → [{ file, line, selector, alone, context, props }].
export function classPlaces(files, base = web) {
  const places = new Map();
  for (const file of files) {
    const root = postcss.parse(readFileSync(file, 'utf8'), { from: file });
    root.walkRules((rule) => {
      if (rule.parent?.type === 'atrule' && /keyframes$/i.test(rule.parent.name)) return;
      const props = [];
      rule.walkDecls((d) => props.push(d.prop));
      for (const selector of rule.selectors) {
        const shape = selectorShape(selector);
        if (!shape.cls) continue;
        if (!places.has(shape.cls)) places.set(shape.cls, []);
        places.get(shape.cls).push({ file: relative(base, file), line: rule.source.start.line, selector, ...shape, props });
      }
    });
  }
  return places;
}

// The faults: a class styled on its own in two sheets; a sheet that changes the look of a
// piece another sheet owns; a class no sheet owns (a hook such as `.ia` or `.on`) styled
// by a sheet outside any class of its own. Answers [{ cls, message, places }].
export function ownerFaults(files, base = web) {
  const faults = [];
  const places = classPlaces(files, base);
  const owner = new Map();
  for (const [cls, list] of places) {
    const owners = [...new Set(list.filter((p) => p.alone).map((p) => p.file))];
    if (owners.length > 1) faults.push({ cls, message: `.${cls} is styled on its own in ${owners.length} sheets`, places: list.filter((p) => p.alone) });
    else if (owners.length === 1) owner.set(cls, owners[0]);
  }
  for (const [cls, list] of places) {
    if (faults.some((f) => f.cls === cls)) continue;
    const own = owner.get(cls);
    const looks = (p) => p.props.filter((prop) => !LAYOUT.test(prop));
    if (!own && new Set(list.map((p) => p.file)).size === 1) continue;
    const bad = own
      ? list.filter((p) => p.file !== own && looks(p).length)
      : list.filter((p) => !p.context.some((c) => owner.get(c) === p.file));
    if (!bad.length) continue;
    faults.push({
      cls,
      message: own
        ? `.${cls} belongs to ${own}; another sheet changes its look (${[...new Set(bad.flatMap(looks))].join(', ')}): give it a modifier in its own sheet`
        : `.${cls} is owned by no sheet and styled outside the styling sheet's own classes`,
      places: bad,
    });
  }
  return faults.sort((a, b) => a.cls.localeCompare(b.cls));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const dirs = process.argv.length > 2 ? process.argv.slice(2).map((d) => resolve(d)) : [join(web, 'src')];
  const files = dirs.flatMap(sheetsIn);
  const faults = ownerFaults(files);
  for (const { message, places } of faults) {
    console.error(message);
    for (const p of places) console.error(`  ${p.file}:${p.line}  ${p.selector}`);
  }
  if (faults.length) {
    console.error(`\n${faults.length} classes without a single owner`);
    process.exit(1);
  }
  console.log(`class owners: ${files.length} sheets, every class has one owner`);
}
