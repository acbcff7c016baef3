import { useState } from 'preact/hooks';
import type { Entity } from '../api';
import { NewEntityForm } from './NewEntityForm';

interface Props {
  entities: Entity[];
  selected: string;
  error: string | null;
  recording: boolean;
  onSelect: (id: string) => void;
  onCreated: (id: string) => Promise<void>;
}

export function EntityCard({ entities, selected, error, recording, onSelect, onCreated }: Props) {
  const [formOpen, setFormOpen] = useState(false);

  // The form closes before the list is reloaded, so the new entity shows up selected in the drop-down.
  async function created(id: string) {
    setFormOpen(false);
    await onCreated(id);
  }

  return (
    <div class="card">
      <div class="row between">
        <h3>Entity</h3>
        <button class="btn ghost tiny" onClick={() => setFormOpen(!formOpen)}>
          {formOpen ? 'Cancel' : '+ New entity'}
        </button>
      </div>
      {error && <div class="error">{error}</div>}
      {formOpen ? (
        <NewEntityForm onCreated={created} />
      ) : (
        <select
          class="select"
          aria-label="Entity"
          value={selected}
          disabled={recording}
          onChange={(e) => onSelect(e.currentTarget.value)}
        >
          <option value="">Select an entity…</option>
          {entities.map((e) => (
            <option key={e.id} value={e.id}>
              {`${e.name} · ${e.type}`}
            </option>
          ))}
        </select>
      )}
    </div>
  );
}
