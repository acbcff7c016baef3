import { describe, expect, it } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/preact';
import { App } from './App';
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
    ['an orchestrator that is not listening', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('goes to sign-in after %s', async (_, answer) => {
    fakeOrchestrator({ 'GET /auth/state': answer });
    render(<App />);
    expect(await screen.findByRole('button', { name: 'Sign in' })).toBeTruthy();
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
