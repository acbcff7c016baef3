import { describe, expect, it } from 'vitest';
import { api, errorText } from './api';
import { fakeOrchestrator, json } from './test/fakes';

describe('request errors', () => {
  it.each([
    ['the detail text', json(401, { detail: '401 bad_credentials: Wrong password' }), '401 bad_credentials: Wrong password'],
    ['the whole body when detail is empty', json(400, { detail: '' }), '{"detail":""}'],
    ['the whole body when there is no detail', json(409, { error: 'taken' }), '{"error":"taken"}'],
    ['a non-text detail as JSON', json(422, { detail: [{ loc: ['body', 'email'] }] }), '[{"loc":["body","email"]}]'],
    ['the status for a body that is not JSON', new Response('<html>Bad gateway</html>', { status: 502 }), '502'],
    ['the status for an empty body', new Response('', { status: 500 }), '500'],
  ])('an error answer shows %s', async (_, response, message) => {
    fakeOrchestrator({ 'GET /entities': () => response });
    await expect(api.entities()).rejects.toThrow(new Error(message));
  });

  it("passes the web view's own error on when the orchestrator cannot be reached", async () => {
    fakeOrchestrator({});
    await expect(api.authState()).rejects.toThrow(new TypeError('Failed to fetch'));
  });
});

describe('errorText', () => {
  it.each([
    [new Error('502'), '502'],
    [new Error(''), 'Error'],
    ['plain text', 'plain text'],
  ])('%o reads as %s', (err, text) => {
    expect(errorText(err)).toBe(text);
  });
});

describe('operations', () => {
  it.each([
    ['health', () => api.health(), 'GET /health', undefined],
    ['authState', () => api.authState(), 'GET /auth/state', undefined],
    ['login', () => api.login('ann@acme.io', ' pw '), 'POST /auth/login', { email: 'ann@acme.io', password: ' pw ' }],
    ['logout', () => api.logout(), 'POST /auth/logout', undefined],
    ['entities', () => api.entities(), 'GET /entities', undefined],
    ['createEntity', () => api.createEntity('Checkout', 'team', ''), 'POST /entities', { name: 'Checkout', type: 'team', description: '' }],
    ['startCall', () => api.startCall('e1'), 'POST /call/start', { entity_id: 'e1' }],
    ['stopCall', () => api.stopCall(), 'POST /call/stop', undefined],
    ['callStatus', () => api.callStatus(), 'GET /call/status', undefined],
    ['syncStatus', () => api.syncStatus(), 'GET /sync/status', undefined],
    ['syncRetry', () => api.syncRetry(), 'POST /sync/retry', undefined],
    ['healthFull', () => api.healthFull(), 'GET /health/full', undefined],
    ['healthFix', () => api.healthFix('set_system_output'), 'POST /health/fix', { action: 'set_system_output' }],
    ['healthInstallBlackhole', () => api.healthInstallBlackhole(), 'POST /health/install-blackhole', undefined],
    ['healthAdvise', () => api.healthAdvise('macos_helpers', 'gone'), 'POST /health/advise', { issue_name: 'macos_helpers', detail: 'gone' }],
    ['audioDevices', () => api.audioDevices(), 'GET /audio/devices', undefined],
    ['setAudioDevice', () => api.setAudioDevice('Call Input'), 'POST /audio/device', { device_name: 'Call Input' }],
    ['getConfig', () => api.getConfig(), 'GET /config', undefined],
    ['setConfig', () => api.setConfig('dg_abc'), 'POST /config', { deepgram_api_key: 'dg_abc' }],
  ])('%s sends %2$s with its JSON body and the JSON content type', async (_, call, key, body) => {
    const fake = fakeOrchestrator({ [key]: () => ({ answered: key }) });
    await expect(call()).resolves.toEqual({ answered: key });
    expect(fake.calls.map(({ key, body, headers }) => ({ key, body, headers }))).toEqual([
      { key, body, headers: { 'Content-Type': 'application/json' } },
    ]);
  });

  it.each([
    ['no options', () => api.transcripts(), '/transcripts'],
    ['a search, a cursor and a page size', () => api.transcripts({ q: 'roadmap q3', before: 40, limit: 20 }), '/transcripts?q=roadmap+q3&before=40&limit=20'],
    ['an empty search and no cursor', () => api.transcripts({ q: '', before: null, limit: 20 }), '/transcripts?limit=20'],
    ['a search with & and #', () => api.transcripts({ q: 'R&D #2' }), '/transcripts?q=R%26D+%232'],
    ['one call', () => api.transcript(12), '/transcripts/12'],
  ])('the history asks with %s at the right address', async (_, call, address) => {
    const fake = fakeOrchestrator({ 'GET /transcripts': () => ({}), 'GET /transcripts/12': () => ({}) });
    await call();
    expect(fake.calls.map((c) => c.url.pathname + c.url.search)).toEqual([address]);
  });

  it('streamUrl names the event stream without calling it', () => {
    const fake = fakeOrchestrator({});
    expect(api.streamUrl()).toBe('http://127.0.0.1:8770/call/stream');
    expect(fake.calls).toEqual([]);
  });
});
