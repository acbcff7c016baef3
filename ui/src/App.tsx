import { useEffect, useState } from 'preact/hooks';
import { api, errorText, type AuthState, type User } from './api';
import { BrandMark } from './components/BrandMark';
import { Splash } from './components/Splash';
import { SignIn } from './components/SignIn';
import { MainScreen } from './components/MainScreen';

// The app starts the orchestrator beside the page, so on a busy machine the page can ask before the
// orchestrator listens. Asking again while it fails keeps a stored session from being shown the
// sign-in screen, and a sign-in from being sent to an orchestrator that is not there yet. Past the
// patience the page says it cannot reach the orchestrator and offers to ask again; signing in could
// not work then either.
export const STARTUP_PATIENCE_MS = 10000;
export const STARTUP_RETRY_MS = 500;

async function authStateWithin(patienceMs: number, stillWanted: () => boolean): Promise<AuthState> {
  const giveUpAt = Date.now() + patienceMs;
  for (;;) {
    try {
      return await api.authState();
    } catch (err) {
      if (!stillWanted() || Date.now() >= giveUpAt) throw err;
    }
    await new Promise((resolve) => setTimeout(resolve, STARTUP_RETRY_MS));
  }
}

// The orchestrator did not answer (or only with errors) for the whole patience.
function Unreachable({ error, onRetry }: { error: unknown; onRetry: () => void }) {
  // A failed request is the web view's TypeError; anything else was an answer worth showing.
  const answered = !(error instanceof TypeError);
  return (
    <div class="center">
      <div class="card login-card">
        <BrandMark />
        <div class="error" role="alert">
          {answered
            ? `KOLMIR’s background service answered with an error: ${errorText(error)}`
            : 'Can’t reach KOLMIR’s background service.'}
        </div>
        <p class="muted tiny">It may still be starting. If this keeps happening, quit and reopen KOLMIR.</p>
        <button class="btn primary block" type="button" onClick={onRetry}>
          Retry
        </button>
      </div>
    </div>
  );
}

type Root = { kind: 'starting' } | { kind: 'unreachable'; error: unknown } | { kind: 'ready' };

export function App() {
  const [root, setRoot] = useState<Root>({ kind: 'starting' });
  const [user, setUser] = useState<User | null>(null);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    authStateWithin(STARTUP_PATIENCE_MS, () => live)
      .then((ans) => {
        if (!live) return;
        if (ans.logged_in && ans.user) setUser({ ...ans.user, email: ans.email || ans.user.email });
        setRoot({ kind: 'ready' });
      })
      .catch((error) => live && setRoot({ kind: 'unreachable', error }));
    return () => {
      live = false;
    };
  }, [attempt]);

  if (root.kind === 'starting') return <Splash label="Starting KOLMIR…" />;
  if (root.kind === 'unreachable') {
    const retry = () => {
      setRoot({ kind: 'starting' });
      setAttempt((n) => n + 1);
    };
    return <Unreachable error={root.error} onRetry={retry} />;
  }
  if (!user) return <SignIn onSignedIn={setUser} />;
  return <MainScreen user={user} onSignOut={() => setUser(null)} />;
}
