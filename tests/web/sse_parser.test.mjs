// The dashboard's event-stream parser, fed whole and cut at every position (a CR at the end
// of one read and its LF at the start of the next included).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { SseParser, backoffDelay } from '../../web/js/sse.js';

function parse(chunks) {
  const events = [];
  const retries = [];
  const parser = new SseParser((e) => events.push(e), (ms) => retries.push(ms));
  for (const chunk of chunks) parser.push(chunk);
  return { events, retries, lastEventId: parser.lastEventId };
}

// Every way of cutting the stream in two, and one character per read.
function cuts(stream) {
  const ways = [[stream], [...stream]];
  for (let i = 1; i < stream.length; i++) ways.push([stream.slice(0, i), stream.slice(i)]);
  return ways;
}

const CASES = [
  {
    name: 'typed event with id and JSON data',
    stream: 'id: 7\nevent: sale\ndata: {"id":3}\n\n',
    events: [{ type: 'sale', id: '7', data: '{"id":3}' }],
  },
  {
    name: 'data lines joined by LF; untyped is message',
    stream: 'data: a\ndata:b\ndata:  c\n\n',
    events: [{ type: 'message', id: '', data: 'a\nb\n c' }],
  },
  {
    name: 'CRLF and CR line ends',
    stream: 'event: line\r\ndata: 1\r\n\r\nevent: price\rdata: 2\r\r',
    events: [{ type: 'line', id: '', data: '1' }, { type: 'price', id: '', data: '2' }],
  },
  {
    name: 'comments and unknown fields ignored; type resets after each event',
    stream: ': keep-alive\n\nevent: progress\nfoo: bar\ndata: x\n\ndata: y\n\n',
    events: [{ type: 'progress', id: '', data: 'x' }, { type: 'message', id: '', data: 'y' }],
  },
  {
    name: 'an event without data is not dispatched, its id stays for the next',
    stream: 'id: 41\nevent: sale\n\ndata: z\n\n',
    events: [{ type: 'message', id: '41', data: 'z' }],
    lastEventId: '41',
  },
  {
    name: 'a field name alone is an empty value; an id with NUL is ignored',
    stream: 'id: 5\n\nid: 6\0\ndata\n\n',
    events: [{ type: 'message', id: '5', data: '' }],
  },
  {
    name: 'byte order mark at the start dropped; an unfinished event waits',
    stream: '\ufeffdata: first\n\ndata: second\n',
    events: [{ type: 'message', id: '', data: 'first' }],
  },
  {
    name: 'retry takes digits only',
    stream: 'retry: 2500\nretry: 3s\ndata: r\n\n',
    events: [{ type: 'message', id: '', data: 'r' }],
    retries: [2500],
  },
];

for (const c of CASES) {
  test(`SSE parser: ${c.name}`, () => {
    for (const chunks of cuts(c.stream)) {
      const result = parse(chunks);
      assert.deepEqual(result.events, c.events, `cut as ${JSON.stringify(chunks)}`);
      if (c.retries) assert.deepEqual(result.retries, c.retries);
      if (c.lastEventId) assert.equal(result.lastEventId, c.lastEventId);
    }
  });
}

test('reconnect backoff doubles from 500 ms to a 15 s ceiling, jitter only shortens it', () => {
  const none = () => 0;
  const most = () => 1;
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 20].map((a) => backoffDelay(a, none)),
    [500, 1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  assert.equal(backoffDelay(0, most), 400);
  assert.equal(backoffDelay(9, most), 12000);
});
