import { useEffect, useState } from 'preact/hooks';
import { api, type AuthState, type User } from './api';
import { Splash } from './components/Splash';
import { SignIn } from './components/SignIn';
import { MainScreen } from './components/MainScreen';

// The app starts the orchestrator beside the page, so on a busy machine the page can ask before the
// orchestrator listens. Asking again while nothing answers (a refused connection, not a refusal)
// keeps a stored session from being shown the sign-in screen, and a sign-in from being sent to an
// orchestrator that is not there yet; past the patience the sign-in screen shows as before.
export const STARTUP_PATIENCE_MS = 15000;
const STARTUP_RETRY_MS = 200;

async function authStateOnceListening(): Promise<AuthState> {
  const giveUpAt = Date.now() + STARTUP_PATIENCE_MS;
  for (;;) {
    try {
      return await api.authState();
    } catch (err) {
      const unreachable = err instanceof TypeError;
      if (!unreachable || Date.now() >= giveUpAt) throw err;
    }
    await new Promise((resolve) => setTimeout(resolve, STARTUP_RETRY_MS));
  }
}

export function App() {
  const [starting, setStarting] = useState(true);
  const [user, setUser] = useState<User | null>(null);

  useEffect(() => {
    let live = true;
    authStateOnceListening()
      .then((ans) => {
        if (live && ans.logged_in && ans.user) setUser({ ...ans.user, email: ans.email || ans.user.email });
      })
      .catch(() => {})
      .finally(() => live && setStarting(false));
    return () => {
      live = false;
    };
  }, []);

  if (starting) return <Splash label="Starting KOLMIR…" />;
  if (!user) return <SignIn onSignedIn={setUser} />;
  return <MainScreen user={user} onSignOut={() => setUser(null)} />;
}
