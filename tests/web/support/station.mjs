// A real `trivexd --simulate` for a test: started on any free port with its journal and token
// file in a new temporary folder, the simulated customers driven through its standard input,
// stopped by its pid and the folder removed afterwards.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const SERVING = /^trivexd: serving (http:\/\/\S+?)\/? \(token in (.+)\)$/;

// Generous upper bounds that fail a test; nothing waits for them to pass.
export const START_LIMIT_MS = 60_000;
export const STOP_LIMIT_MS = 30_000;

export function trivexdPath() {
  const binary = process.env.TRIVEXD;
  if (!binary || !fs.existsSync(binary)) {
    throw new Error(`trivexd not found (TRIVEXD=${binary ?? 'unset'}): build it first (make build), CTest sets TRIVEXD`);
  }
  return binary;
}

export class Station {
  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.exited = null;
    let pending = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      pending += text;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        this.lines.push(pending.slice(0, end));
        pending = pending.slice(end + 1);
      }
      this.wake();
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr = (this.stderr + text).slice(-20_000);
    });
    this.exit = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.exited = { code, signal };
        this.wake();
        resolve(this.exited);
      });
    });
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  // The first stdout line at or after index `from` that matches, with its index.
  waitForLine(pattern, { from = 0, limitMs = START_LIMIT_MS, what = String(pattern) } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i++) {
          const match = this.lines[i].match(pattern);
          if (match) {
            done();
            resolve({ match, index: i });
            return;
          }
        }
        if (this.exited) {
          done();
          reject(new Error(`trivexd ended (${JSON.stringify(this.exited)}) before printing ${what}; stderr:\n${this.stderr}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`trivexd printed no ${what} within ${limitMs} ms; stdout:\n${this.lines.join('\n')}\nstderr:\n${this.stderr}`));
      }, limitMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }

  // One simulator command for a line's simulator, e.g. send(1, 'lift 1 2').
  send(channel, command) {
    const from = this.lines.length;
    this.child.stdin.write(`${channel} ${command}\n`);
    return from;
  }

  // The simulator's own figures for a dispenser: state and the last delivery's litres and money.
  async simulated(channel, address) {
    const from = this.send(channel, 'status');
    const pattern = new RegExp(`dispenser ${address}: (\\S+)(.*)$`);
    const { match } = await this.waitForLine(pattern, { from, limitMs: 20_000, what: `the status of dispenser ${channel}/${address}` });
    const delivery = match[2].match(/delivery on nozzle (\d+): (\d+\.\d\d) l, money (\d+\.\d\d)/);
    return {
      state: match[1].replace(/,$/, ''),
      text: match[0],
      nozzle: delivery ? Number(delivery[1]) : null,
      litres: delivery ? delivery[2] : null,
      money: delivery ? delivery[3] : null,
    };
  }

  // A request through a real HTTP client (node's fetch) with the station's token.
  async api(method, route, { body, headers = {}, token = this.token } = {}) {
    const init = { method, headers: { Authorization: `Bearer ${token}`, ...headers } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const response = await fetch(`${this.url}/api/v1${route}`, init);
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : null };
  }

  // Ends the service at once, as a crash would, keeping its folder (journal and token).
  async kill() {
    if (!this.exited) {
      this.child.kill('SIGKILL');
      await this.exit;
    }
  }

  async stop() {
    if (!this.exited) {
      this.child.stdin.end();
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), STOP_LIMIT_MS);
      await this.exit;
      clearTimeout(timer);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// `again`: a station killed before, started anew on its folder and its address.
export async function startStation(extraArgs = [], again = null) {
  const dir = again ? again.dir : fs.mkdtempSync(path.join(os.tmpdir(), 'trivex-web-'));
  const tokenFile = path.join(dir, 'token');
  const child = spawn(trivexdPath(), [
    '--simulate', '--listen', again ? new URL(again.url).host : '127.0.0.1:0',
    '--database', path.join(dir, 'j.db'),
    '--token-file', tokenFile,
    ...extraArgs,
  ], { stdio: ['pipe', 'pipe', 'pipe'] });
  const station = new Station(child, dir);
  try {
    const { match } = await station.waitForLine(SERVING, { what: 'its "serving" line' });
    station.url = match[1];
    station.tokenFile = match[2];
    station.token = fs.readFileSync(tokenFile, 'utf8').trim();
    if (!station.token) throw new Error(`the token file ${tokenFile} is empty`);
  } catch (error) {
    await station.stop();
    throw error;
  }
  return station;
}
