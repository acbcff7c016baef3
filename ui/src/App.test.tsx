import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/preact';
import { App, STARTUP_PATIENCE_MS } from './App';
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
    ['a refused question', () => json(500, { detail: 'boom' })],
  ])('goes to sign-in after %s, asking once', async (_, answer) => {
    const fake = fakeOrchestrator({ 'GET /auth/state': answer });
    render(<App />);
    expect(await screen.findByRole('button', { name: 'Sign in' })).toBeTruthy();
    expect(fake.count('GET /auth/state')).toBe(1);
  });

  it('keeps the splash and asks again while the orchestrator is not listening yet', async () => {
    let asked = 0;
    const fake = fakeOrchestrator({
      'GET /auth/state': () => {
        asked += 1;
        if (asked < 3) throw new TypeError('Failed to fetch');
        return { logged_in: true, user: { email: 'ann@acme.io' }, email: 'ann@acme.io' };
      },
    });
    render(<App />);
    expect(screen.getByText('Starting KOLMIR…')).toBeTruthy();
    // The stored session opens: the page never showed sign-in while the orchestrator was starting.
    expect(await screen.findByRole('button', { name: 'Sign out' })).toBeTruthy();
    expect(fake.count('GET /auth/state')).toBe(3);
  });

  describe('with an orchestrator that never listens', () => {
    afterEach(() => {
      vi.useRealTimers();
    });

    it('goes to sign-in once its patience runs out', async () => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
      const fake = fakeOrchestrator({});
      render(<App />);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(STARTUP_PATIENCE_MS - 1000);
      });
      expect(screen.getByText('Starting KOLMIR…')).toBeTruthy();
      const asked = fake.count('GET /auth/state');
      expect(asked).toBeGreaterThan(10);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2000);
      });
      expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
      // It stops asking once it has given up.
      const givenUpAfter = fake.count('GET /auth/state');
      await act(async () => {
        await vi.advanceTimersByTimeAsync(5000);
      });
      expect(fake.count('GET /auth/state')).toBe(givenUpAfter);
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
