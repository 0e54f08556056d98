// Which user holds the other end of a loopback connection. The kernel lists
// every TCP socket of this network namespace with its owner's uid in
// /proc/net/tcp and /proc/net/tcp6; the client's socket is the entry whose
// local end is this connection's remote end and the other way round.
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';

/** Whether this system lists its sockets' owners (Linux); elsewhere nobody can be told apart. */
export const OWNERS_LISTED = process.platform === 'linux';

const SOCKET_TABLES = ['/proc/net/tcp', '/proc/net/tcp6'];

// The tables are written a page at a time, and a socket that comes or goes
// meanwhile can shift another out of the read: a missing entry is read again.
const READS = 3;
const REREAD_MS = 5;
// Entries that are no one's socket: the kernel lists them with uid 0.
const NOT_A_SOCKET = new Set(['06', '0A', '0C']); // TIME_WAIT, LISTEN, NEW_SYN_RECV
const UID_FIELD = 7;

// An address as the tables print it: each 32-bit word in the machine's own byte order.
function words(bytes) {
  const buffer = Buffer.from(bytes);
  const read = os.endianness() === 'LE' ? 'readUInt32LE' : 'readUInt32BE';
  let text = '';
  for (let at = 0; at < buffer.length; at += 4) text += buffer[read](at).toString(16).toUpperCase().padStart(8, '0');
  return text;
}

const hexPort = (port) => port.toString(16).toUpperCase().padStart(4, '0');

/**
 * The forms a loopback IPv4 end takes in each table: plain in tcp, and
 * IPv4-mapped (::ffff:a.b.c.d) in tcp6, where a client's IPv6 socket lists it.
 */
function forms(address, port) {
  const bytes = address.split('.').map(Number);
  return [`${words(bytes)}:${hexPort(port)}`, `${words([...Array(10).fill(0), 0xff, 0xff, ...bytes])}:${hexPort(port)}`];
}

// The uid of the entry whose local end is `local` and remote end `remote`, or null.
function findOwner(lines, local, remote) {
  const key = ` ${local} ${remote} `;
  for (let at = lines.indexOf(key); at >= 0; at = lines.indexOf(key, at + 1)) {
    const fields = lines.slice(lines.lastIndexOf('\n', at) + 1, lines.indexOf('\n', at)).trim().split(/\s+/);
    if (!NOT_A_SOCKET.has(fields[3])) return Number(fields[UID_FIELD]);
  }
  return null;
}

// The kernel makes a table a page at a time as it is read, walking its whole
// socket hash. Read here, page after page without a round trip through the
// thread pool for each, and left at the entry, which comes on average half-way,
// a lookup costs about half a reading of the table: a millisecond or so.
const chunk = Buffer.allocUnsafe(64 * 1024);
function ownerIn(file, local, remote) {
  const fd = fs.openSync(file, 'r');
  try {
    let rest = '';
    for (;;) {
      const length = fs.readSync(fd, chunk, 0, chunk.length, null);
      const text = rest + chunk.latin1Slice(0, length);
      const end = length === 0 ? text.length : text.lastIndexOf('\n') + 1;
      const uid = findOwner(`${text.slice(0, end)}\n`, local, remote);
      if (uid !== null || length === 0) return uid;
      rest = text.slice(end);
    }
  } finally {
    fs.closeSync(fd);
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * The owner of the client's end of an accepted loopback connection (an
 * IPv4 socket): { uid } when the kernel lists it, else { uid: null, reason }.
 * tables are the kernel's lists, in the order tcp, tcp6.
 */
export async function peerOwner(socket, tables = SOCKET_TABLES) {
  const { localAddress, localPort, remoteAddress, remotePort } = socket;
  if (!net.isIPv4(remoteAddress ?? '') || !net.isIPv4(localAddress ?? '')) {
    return { uid: null, reason: `the connection has no IPv4 ends (${remoteAddress ?? 'closed'})` };
  }
  const client = forms(remoteAddress, remotePort);
  const server = forms(localAddress, localPort);
  let reason = null;
  for (let read = 1; read <= READS; read++) {
    if (read > 1) await pause(REREAD_MS);
    reason = null;
    for (const [n, file] of tables.entries()) {
      try {
        const uid = ownerIn(file, client[n], server[n]);
        if (uid !== null) return { uid };
      } catch (err) {
        reason = `${file} can't be read: ${err.message}`;
      }
    }
  }
  return { uid: null, reason: reason ?? `no socket in ${tables.join(' or ')} is the other end of ${remoteAddress}:${remotePort}` };
}
