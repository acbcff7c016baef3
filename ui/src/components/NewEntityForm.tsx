import { useState } from 'preact/hooks';
import { api, errorText } from '../api';

const ENTITY_TYPES = ['feature', 'project', 'team', 'client'];

// Mounted fresh each time the form opens, so Cancel drops whatever was typed.
export function NewEntityForm({ onCreated }: { onCreated: (id: string) => Promise<void> }) {
  const [name, setName] = useState('');
  const [type, setType] = useState(ENTITY_TYPES[0]);
  const [description, setDescription] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  async function create() {
    setError(null);
    setBusy(true);
    try {
      const ans = await api.createEntity(name, type, description);
      await onCreated(ans.entity.id);
    } catch (err) {
      setError(errorText(err));
    }
    setBusy(false);
  }

  return (
    <div class="add-entity">
      <label for="entity-name">Name</label>
      <input
        id="entity-name"
        type="text"
        placeholder="Checkout Experience"
        value={name}
        onInput={(e) => setName(e.currentTarget.value)}
      />
      <label for="entity-type">Type</label>
      <select id="entity-type" class="select" value={type} onChange={(e) => setType(e.currentTarget.value)}>
        {ENTITY_TYPES.map((t) => (
          <option key={t} value={t}>
            {t}
          </option>
        ))}
      </select>
      <label for="entity-description">Description (optional)</label>
      <input
        id="entity-description"
        type="text"
        value={description}
        onInput={(e) => setDescription(e.currentTarget.value)}
      />
      {error && <div class="error">{error}</div>}
      <button class="btn primary" disabled={busy || !name} onClick={create}>
        {busy ? 'Creating…' : 'Create entity'}
      </button>
    </div>
  );
}
