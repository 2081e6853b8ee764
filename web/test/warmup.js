// Transforms every page module once, before the first test file starts. The test workers
// fetch modules from this one Vite server; when they all start at once on a loaded
// machine, the first test that mounts the whole page spends its time limit waiting for
// dozens of transforms queued behind every other file's.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';

export default async function warmUp(project) {
  const root = project.config.root;
  const env = project.vite.environments.client;
  const files = readdirSync(join(root, 'src'), { recursive: true }).filter((f) => /\.jsx?$/.test(f) && !/\.test\./.test(f));
  await Promise.all(files.map((f) => env.transformRequest(`/src/${f.split('\\').join('/')}`)));
}
