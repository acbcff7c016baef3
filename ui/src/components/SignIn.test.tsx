import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { SignIn } from './SignIn';
import { deferred, fakeOrchestrator, json } from '../test/fakes';

function fill(email: string, password: string) {
  fireEvent.input(screen.getByLabelText('Email'), { target: { value: email } });
  fireEvent.input(screen.getByLabelText('Password'), { target: { value: password } });
}

const submitButton = () => screen.getByRole('button', { name: /Sign(ing)? in/ }) as HTMLButtonElement;

describe('sign-in screen', () => {
  it('puts the focus in the e-mail field', () => {
    fakeOrchestrator({});
    render(<SignIn onSignedIn={() => {}} />);
    expect(document.activeElement).toBe(screen.getByLabelText('Email'));
  });

  it.each([
    ['', ''],
    ['ann@acme.io', ''],
    ['', 'secret'],
  ])('keeps Sign in disabled with e-mail %j and password %j', (email, password) => {
    fakeOrchestrator({});
    render(<SignIn onSignedIn={() => {}} />);
    fill(email, password);
    expect(submitButton().disabled).toBe(true);
  });

  it('is busy while signing in, shows the refusal, and clears it at once on the next try', async () => {
    const first = deferred<Response>();
    const second = deferred();
    const answers = [first.promise, second.promise];
    const fake = fakeOrchestrator({ 'POST /auth/login': () => answers.shift() });
    const onSignedIn = vi.fn();
    render(<SignIn onSignedIn={onSignedIn} />);
    fill('ann@acme.io', 'wrong');
    fireEvent.click(submitButton());

    await waitFor(() => expect(submitButton().textContent).toBe('Signing in…'));
    expect(submitButton().disabled).toBe(true);
    first.resolve(json(401, { detail: '401 bad_credentials: Wrong password' }));

    expect((await screen.findByText('401 bad_credentials: Wrong password')).className).toBe('error');
    expect(submitButton().textContent).toBe('Sign in');
    expect(submitButton().disabled).toBe(false);
    expect((screen.getByLabelText('Password') as HTMLInputElement).value).toBe('wrong');

    fill('ann@acme.io', 'right');
    fireEvent.click(submitButton());
    await waitFor(() => expect(screen.queryByText('401 bad_credentials: Wrong password')).toBeNull());
    expect(submitButton().textContent).toBe('Signing in…');
    second.resolve({ ok: true, user: { id: 7, email: 'other@acme.io' } });

    await waitFor(() => expect(onSignedIn).toHaveBeenCalledWith({ id: 7, email: 'ann@acme.io' }));
    expect(fake.bodies('POST /auth/login')).toEqual([
      { email: 'ann@acme.io', password: 'wrong' },
      { email: 'ann@acme.io', password: 'right' },
    ]);
  });

  it('sends a password of blanks unchanged and hands on an empty user with the typed e-mail', async () => {
    const fake = fakeOrchestrator({ 'POST /auth/login': () => ({ ok: true, user: null }) });
    const onSignedIn = vi.fn();
    render(<SignIn onSignedIn={onSignedIn} />);
    fill('ann@acme.io', '   ');
    expect(submitButton().disabled).toBe(false);
    fireEvent.click(submitButton());
    await waitFor(() => expect(onSignedIn).toHaveBeenCalledWith({ email: 'ann@acme.io' }));
    expect(fake.bodies('POST /auth/login')).toEqual([{ email: 'ann@acme.io', password: '   ' }]);
  });

  it.each([
    ['the status of an answer without JSON', () => new Response('Bad gateway', { status: 502 }), '502'],
    ["the web view's message when the orchestrator is down", () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
  ])('shows %s', async (_, answer, text) => {
    fakeOrchestrator({ 'POST /auth/login': answer });
    render(<SignIn onSignedIn={() => {}} />);
    fill('ann@acme.io', 'pw');
    fireEvent.click(submitButton());
    expect(await screen.findByText(text)).toBeTruthy();
  });
});
