import { useEffect, useRef, useState } from 'preact/hooks';
import type { TargetedSubmitEvent } from 'preact';
import { api, errorText, type User } from '../api';
import { BrandMark } from './BrandMark';

export function SignIn({ onSignedIn }: { onSignedIn: (user: User) => void }) {
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const emailInput = useRef<HTMLInputElement>(null);

  useEffect(() => emailInput.current?.focus(), []);

  // The form keeps the web view's own validation, so a malformed e-mail never reaches this handler.
  async function submit(e: TargetedSubmitEvent<HTMLFormElement>) {
    e.preventDefault();
    setError(null);
    setBusy(true);
    try {
      const ans = await api.login(email, password);
      onSignedIn({ ...(ans.user ?? {}), email });
    } catch (err) {
      setError(errorText(err));
    }
    setBusy(false);
  }

  return (
    <div class="center">
      <div class="card login-card">
        <BrandMark />
        <p class="muted sub">Meeting transcript capture</p>
        <form onSubmit={submit}>
          <label for="email">Email</label>
          <input
            id="email"
            ref={emailInput}
            type="email"
            placeholder="you@company.com"
            value={email}
            onInput={(e) => setEmail(e.currentTarget.value)}
          />
          <label for="password">Password</label>
          <input
            id="password"
            type="password"
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
          {error && <div class="error">{error}</div>}
          <button class="btn primary block" type="submit" disabled={busy || !email || !password}>
            {busy ? 'Signing in…' : 'Sign in'}
          </button>
        </form>
        <p class="muted tiny">Your login email identifies you on the mic channel.</p>
      </div>
    </div>
  );
}
