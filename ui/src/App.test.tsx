import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { App, STARTUP_PATIENCE_MS, STARTUP_RETRY_MS } from './App';
import { deferred, fakeOrchestrator, json } from './test/fakes';

describe('root', () => {
  it('shows the splash until the orchestrator answers', async () => {
    const answer = deferred();
    fakeOrchestrator({ 'GET /auth/state': () => answer.promise });
    render(<App />);
    expect(screen.getByText('Starting KOLMIR…')).toBeTruthy();
    answer.resolve({ logged_in: false, user: null, email: null });
    expect(await screen.findByRole('button', { name: 'Sign in' })).toBeTruthy();
    expect(screen.queryByText('Starting KOLMIR…')).toBeNull();
  });

  it.each([
    ['no session', () => ({ logged_in: false, user: null, email: null })],
    ['a session without a user', () => ({ logged_in: true, user: null, email: 'ann@acme.io' })],
  ])('goes to sign-in after %s, asking once', async (_, answer) => {
    const fake = fakeOrchestrator({ 'GET /auth/state': answer });
    render(<App />);
    expect(await screen.findByRole('button', { name: 'Sign in' })).toBeTruthy();
    expect(fake.count('GET /auth/state')).toBe(1);
  });

  describe('while the orchestrator is not there', () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    const advance = async (ms: number) => {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(ms);
      });
    };
    const UNREACHABLE = 'Can’t reach KOLMIR’s background service.';

    it.each([
      ['a stored session', { logged_in: true, user: { email: 'ann@acme.io' }, email: 'ann@acme.io' }, 'Sign out'],
      ['no session', { logged_in: false, user: null, email: null }, 'Sign in'],
    ])('waits for an orchestrator that listens after 3 s, then shows %s as it says', async (_, state, button) => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
      const upAt = Date.now() + 3000;
      const fake = fakeOrchestrator({
        'GET /auth/state': () => {
          if (Date.now() < upAt) throw new TypeError('Failed to fetch');
          return state;
        },
      });
      render(<App />);
      await advance(2900);
      // Still starting: neither the sign-in screen nor an error while it comes up.
      expect(screen.getByText('Starting KOLMIR…')).toBeTruthy();
      expect(screen.queryByRole('button', { name: 'Sign in' })).toBeNull();
      expect(screen.queryByText(UNREACHABLE)).toBeNull();
      expect(fake.count('GET /auth/state')).toBeGreaterThan(3);
      await advance(STARTUP_RETRY_MS + 100);
      expect(screen.getByRole('button', { name: button })).toBeTruthy();
      expect(screen.queryByText('Starting KOLMIR…')).toBeNull();
    });

    it('says it cannot reach the orchestrator after 10 s, and Retry asks for another 10 s', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
      const fake = fakeOrchestrator({});
      render(<App />);
      await advance(STARTUP_PATIENCE_MS - 500);
      expect(screen.getByText('Starting KOLMIR…')).toBeTruthy();
      await advance(1000);
      expect(screen.getByText(UNREACHABLE)).toBeTruthy();
      expect(screen.queryByRole('button', { name: 'Sign in' })).toBeNull();
      // It stops asking once it has given up.
      const givenUpAfter = fake.count('GET /auth/state');
      await advance(5000);
      expect(fake.count('GET /auth/state')).toBe(givenUpAfter);

      // Retry starts the patience again: the splash, asking, and the error once more after 10 s.
      fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
      expect(screen.getByText('Starting KOLMIR…')).toBeTruthy();
      await advance(STARTUP_PATIENCE_MS - 500);
      expect(screen.getByText('Starting KOLMIR…')).toBeTruthy();
      expect(fake.count('GET /auth/state')).toBeGreaterThan(givenUpAfter + 10);
      await advance(1000);
      expect(screen.getByText(UNREACHABLE)).toBeTruthy();

      // The orchestrator is up now: Retry opens the stored session.
      fake.routes['GET /auth/state'] = () => ({ logged_in: true, user: { email: 'ann@acme.io' }, email: 'ann@acme.io' });
      fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
      await advance(0);
      expect(screen.getByRole('button', { name: 'Sign out' })).toBeTruthy();
    });

    it('shows the error an orchestrator kept answering with, not the sign-in screen', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
      const fake = fakeOrchestrator({ 'GET /auth/state': () => json(500, { detail: 'database is locked' }) });
      render(<App />);
      await advance(STARTUP_PATIENCE_MS + 500);
      expect(screen.getByRole('alert').textContent).toBe(
        'KOLMIR’s background service answered with an error: database is locked',
      );
      expect(screen.queryByRole('button', { name: 'Sign in' })).toBeNull();
      expect(fake.count('GET /auth/state')).toBeGreaterThan(10);
    });
  });

  it.each([
    ['the answer', { logged_in: true, user: { email: 'old@acme.io' }, email: 'ann@acme.io' }, 'ann@acme.io'],
    ['the user when the answer has none', { logged_in: true, user: { email: 'old@acme.io' }, email: '' }, 'old@acme.io'],
  ])('opens the main screen with the e-mail from %s', async (_, state, shown) => {
    fakeOrchestrator({ 'GET /auth/state': () => state });
    render(<App />);
    expect(await screen.findByRole('button', { name: 'Sign out' })).toBeTruthy();
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it('signs in, then back out to an empty sign-in form', async () => {
    const fake = fakeOrchestrator({
      'GET /auth/state': () => ({ logged_in: false, user: null, email: null }),
      'POST /auth/login': () => ({ ok: true, user: null }),
      'POST /auth/logout': () => ({ ok: true }),
    });
    render(<App />);
    fireEvent.input(await screen.findByLabelText('Email'), { target: { value: 'ann@acme.io' } });
    fireEvent.input(screen.getByLabelText('Password'), { target: { value: 'secret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Sign out' }));
    expect(((await screen.findByLabelText('Email')) as HTMLInputElement).value).toBe('');
    expect(fake.count('POST /auth/logout')).toBe(1);
  });
});
