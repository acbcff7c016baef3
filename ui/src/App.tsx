import { useEffect, useState } from 'preact/hooks';
import { api, type User } from './api';
import { Splash } from './components/Splash';
import { SignIn } from './components/SignIn';
import { MainScreen } from './components/MainScreen';

export function App() {
  const [starting, setStarting] = useState(true);
  const [user, setUser] = useState<User | null>(null);

  // Asked once: an orchestrator that is not up yet simply leads to the sign-in screen.
  useEffect(() => {
    api
      .authState()
      .then((ans) => {
        if (ans.logged_in && ans.user) setUser({ ...ans.user, email: ans.email || ans.user.email });
      })
      .catch(() => {})
      .finally(() => setStarting(false));
  }, []);

  if (starting) return <Splash label="Starting KOLMIR…" />;
  if (!user) return <SignIn onSignedIn={setUser} />;
  return <MainScreen user={user} onSignOut={() => setUser(null)} />;
}
