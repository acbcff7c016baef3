import { useEffect, useState } from 'preact/hooks';
import { api, errorText, type ConfigStatus } from '../api';

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const [config, setConfig] = useState<ConfigStatus | null>(null);
  const [key, setKey] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [saving, setSaving] = useState(false);

  // A failed read leaves the hint placeholder; the next opening asks again.
  const loadConfig = () =>
    api
      .getConfig()
      .then(setConfig)
      .catch(() => {});

  useEffect(() => {
    loadConfig();
  }, []);

  async function save() {
    const trimmed = key.trim();
    if (!trimmed) return;
    setError(null);
    setSaving(true);
    try {
      await api.setConfig(trimmed);
      setKey('');
      setSaved(true);
      await loadConfig();
    } catch (err) {
      setError(errorText(err));
    }
    setSaving(false);
  }

  return (
    <div class="health-takeover" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class="card health-takeover-card" role="dialog" aria-label="Settings">
        <h2>Settings</h2>
        <label for="deepgram-key">Deepgram API key</label>
        <input
          id="deepgram-key"
          type="password"
          placeholder={config?.deepgram_set ? '•••••••••••••• (already set)' : 'dg_...'}
          value={key}
          onInput={(e) => setKey(e.currentTarget.value)}
        />
        {error && <div class="error">{error}</div>}
        {saved && !error && <div class="notice">Saved.</div>}
        <div class="health-takeover-footer">
          <button class="btn primary tiny" disabled={saving || !key.trim()} onClick={save}>
            {saving ? 'Saving…' : 'Save'}
          </button>
          <button class="btn ghost tiny" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
