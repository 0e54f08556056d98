import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { systemTrash } from '../app/lib/trash.mjs';
import { startServer, tempDir, test } from './helpers.mjs';

const trashable = async (server, name) => (await server.request('GET', `/api/gallery/${encodeURIComponent(name)}/trashable`)).json().trash;

test('deleting moves the file to the Trash in the data home, with its .trashinfo, and a second file of the same name beside it', async (t) => {
  const server = await startServer(t);
  const trash = path.join(server.root, 'data-home', 'Trash');
  const job = await server.jobEnded((await server.makeJob({ prompt: 'fox', size: '64x64', seed: 1 })).id);
  const made = fs.readFileSync(path.join(server.outputDir, job.file));
  assert.equal(await trashable(server, job.file), true);
  assert.deepEqual((await server.request('DELETE', `/api/gallery/${job.file}`)).json(), { deleted: job.file, trashed: true });
  fs.writeFileSync(path.join(server.outputDir, job.file), 'the second');
  assert.equal((await server.request('DELETE', `/api/gallery/${job.file}`)).status, 200);

  assert.deepEqual(fs.readdirSync(server.outputDir), []);
  const names = fs.readdirSync(path.join(trash, 'files')).sort();
  assert.equal(names.length, 2);
  assert.ok(names.includes(job.file));
  assert.deepEqual(names.map((name) => fs.readFileSync(path.join(trash, 'files', name)).equals(made)).sort(), [false, true]);
  for (const name of names) {
    const info = fs.readFileSync(path.join(trash, 'info', `${name}.trashinfo`), 'utf8');
    assert.match(info, new RegExp(`^\\[Trash Info\\]\\nPath=${path.join(server.outputDir, job.file)}\\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\n`));
  }
  // The finished job knows its file has gone.
  const after = await server.job(job.id);
  assert.deepEqual([after.file, after.removed], [null, true]);
});

test('a file no trash can take is left alone unless the user deletes it for good', async (t) => {
  if (!fs.existsSync('/dev/shm')) return t.skip('no /dev/shm here');
  // Another device, where the desktop keeps no trash.
  const outputDir = fs.mkdtempSync('/dev/shm/quillmere-test-');
  t.after(() => fs.rmSync(outputDir, { recursive: true, force: true }));
  const server = await startServer(t, { QUILLMERE_OUTPUT_DIR: outputDir });
  fs.writeFileSync(path.join(outputDir, 'kept.png'), 'kept');
  assert.equal(await trashable(server, 'kept.png'), false);
  const refused = await server.request('DELETE', '/api/gallery/kept.png');
  assert.equal(refused.status, 409);
  assert.match(refused.json().error, /^Couldn't move “kept\.png” to the Trash: .+\. Nothing was deleted\.$/);
  assert.ok(fs.existsSync(path.join(outputDir, 'kept.png')));
  assert.ok(!fs.existsSync(path.join(server.root, 'data-home', 'Trash', 'files', 'kept.png')), 'never copied to the home trash');

  assert.deepEqual((await server.request('DELETE', '/api/gallery/kept.png?permanent=1')).json(), { deleted: 'kept.png', trashed: false });
  assert.deepEqual(fs.readdirSync(outputDir), []);
});

test('the Mac\'s Trash takes a file of its volume under a free name, and refuses one of another', async (t) => {
  const home = tempDir(t);
  fs.mkdirSync(path.join(home, '.Trash'));
  const trash = systemTrash({ platform: 'darwin', home });
  for (const text of ['one', 'two', 'three']) {
    fs.writeFileSync(path.join(home, 'a fox.png'), text);
    assert.equal(await trash.canTrash(path.join(home, 'a fox.png')), true);
    await trash.trash(path.join(home, 'a fox.png'));
  }
  const inTrash = fs.readdirSync(path.join(home, '.Trash')).sort();
  assert.deepEqual(inTrash, ['a fox 2.png', 'a fox 3.png', 'a fox.png']);
  assert.equal(fs.readFileSync(path.join(home, '.Trash', 'a fox 3.png'), 'utf8'), 'three');
  if (fs.existsSync('/dev/shm') && fs.statSync('/dev/shm').dev !== fs.statSync(home).dev) {
    const other = fs.mkdtempSync('/dev/shm/quillmere-test-');
    t.after(() => fs.rmSync(other, { recursive: true, force: true }));
    fs.writeFileSync(path.join(other, 'b.png'), 'b');
    assert.equal(await trash.canTrash(path.join(other, 'b.png')), false);
    await assert.rejects(trash.trash(path.join(other, 'b.png')), /another volume/);
    assert.ok(fs.existsSync(path.join(other, 'b.png')));
  }
});
