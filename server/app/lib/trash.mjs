// Deleting from the image folder moves the file to the desktop's trash, from
// where the user can put it back. On Linux that is the freedesktop Trash,
// through GLib's gio, which picks the trash of the file's own device (the one
// in the user's data home, or the drive's own) and writes its .trashinfo; on
// the Mac it is the user's Trash. A file is never copied to another device:
// where no trash can take it, the user is told, and deleting it for good is a
// separate, explicit choice.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const GIO_TIMEOUT_MS = 10_000;

// Only local files are trashed: GVfs daemons have nothing to add here.
function gio(args) {
  return new Promise((resolve) => {
    execFile('gio', args, { timeout: GIO_TIMEOUT_MS, env: { ...process.env, GIO_USE_VFS: 'local' } }, (err, stdout, stderr) => {
      resolve({ ok: !err, stdout, problem: err && (stderr.trim().split('\n').pop()?.replace(/^gio: [^:]*:\/\/[^:]*: /, '') || err.message) });
    });
  });
}

const linuxTrash = {
  async canTrash(file) {
    const { ok, stdout } = await gio(['info', '--attributes=access::can-trash', '--', file]);
    return ok && /^\s*access::can-trash: TRUE$/m.test(stdout);
  },
  async trash(file) {
    const { ok, problem } = await gio(['trash', '--', file]);
    if (!ok) throw new Error(problem);
  },
};

// The Mac's Trash takes what lies on the home folder's volume; a clash gets
// " 2", " 3" and so on before the extension, as Finder names them.
function macTrash(home) {
  const trashDir = path.join(home, '.Trash');
  const sameVolume = (file) => {
    try {
      return fs.statSync(trashDir).dev === fs.statSync(file).dev;
    } catch {
      return false;
    }
  };
  return {
    async canTrash(file) {
      return sameVolume(file);
    },
    async trash(file) {
      if (!sameVolume(file)) throw new Error('The Trash is on another volume.');
      const ext = path.extname(file);
      const stem = path.basename(file, ext);
      for (let n = 1; n < 10000; n++) {
        const target = path.join(trashDir, n === 1 ? `${stem}${ext}` : `${stem} ${n}${ext}`);
        try {
          fs.linkSync(file, target);
        } catch (err) {
          if (err.code === 'EEXIST') continue;
          throw err;
        }
        fs.unlinkSync(file);
        return;
      }
      throw new Error('The Trash has no free name for this file.');
    },
  };
}

/** { canTrash(file), trash(file) } for this system; trash rejects with the reason it could not. */
export function systemTrash({ platform = process.platform, home = os.homedir() } = {}) {
  return platform === 'darwin' ? macTrash(home) : linuxTrash;
}
