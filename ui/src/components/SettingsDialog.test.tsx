import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { SettingsDialog } from './SettingsDialog';
import { deferred, fakeOrchestrator, json } from '../test/fakes';

const keyInput = () => screen.getByLabelText('Deepgram API key') as HTMLInputElement;
const saveButton = () => screen.getByRole('button', { name: /^Sav/ }) as HTMLButtonElement;

describe('settings dialog', () => {
  it.each([
    ['a key is set', () => ({ deepgram_set: true, config_path: '/c.json', needs_setup: false }), '•••••••••••••• (already set)'],
    ['no key is set', () => ({ deepgram_set: false, config_path: '/c.json', needs_setup: true }), 'dg_...'],
    ['the configuration cannot be read', () => json(500, { detail: 'x' }), 'dg_...'],
  ])('shows the right placeholder when %s', async (_, config, placeholder) => {
    const fake = fakeOrchestrator({ 'GET /config': config });
    render(<SettingsDialog onClose={() => {}} />);
    await waitFor(() => expect(fake.count('GET /config')).toBe(1));
    await waitFor(() => expect(keyInput().placeholder).toBe(placeholder));
    expect(keyInput().value).toBe('');
  });

  it.each([
    ['', true],
    ['   ', true],
    [' dg_abc ', false],
  ])('with the key %j Save is disabled: %s', (key, disabled) => {
    fakeOrchestrator({});
    render(<SettingsDialog onClose={() => {}} />);
    fireEvent.input(keyInput(), { target: { value: key } });
    expect(saveButton().disabled).toBe(disabled);
  });

  it('saves the trimmed key, says Saved. and reads the configuration again', async () => {
    let keySet = false;
    const save = deferred();
    const fake = fakeOrchestrator({
      'GET /config': () => ({ deepgram_set: keySet }),
      'POST /config': () => save.promise,
    });
    render(<SettingsDialog onClose={() => {}} />);
    fireEvent.input(keyInput(), { target: { value: '  dg_abc  ' } });
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveButton().textContent).toBe('Saving…'));
    expect(saveButton().disabled).toBe(true);

    keySet = true;
    save.resolve({ ok: true, updated: ['DEEPGRAM_API_KEY'] });
    expect((await screen.findByText('Saved.')).className).toBe('notice');
    await waitFor(() => expect(keyInput().placeholder).toBe('•••••••••••••• (already set)'));
    expect(keyInput().value).toBe('');
    expect(fake.bodies('POST /config')).toEqual([{ deepgram_api_key: 'dg_abc' }]);
    expect(fake.count('GET /config')).toBe(2);
  });

  it('hides Saved. behind the error of a later failed save', async () => {
    const answers = [{ ok: true }, json(400, { detail: 'no keys provided' })];
    fakeOrchestrator({ 'GET /config': () => ({ deepgram_set: true }), 'POST /config': () => answers.shift() });
    render(<SettingsDialog onClose={() => {}} />);
    fireEvent.input(keyInput(), { target: { value: 'dg_one' } });
    fireEvent.click(saveButton());
    await screen.findByText('Saved.');

    fireEvent.input(keyInput(), { target: { value: 'dg_two' } });
    fireEvent.click(saveButton());
    expect((await screen.findByText('no keys provided')).className).toBe('error');
    expect(screen.queryByText('Saved.')).toBeNull();
    expect(keyInput().value).toBe('dg_two');
    expect(saveButton().textContent).toBe('Save');
  });

  it('closes on the overlay and on Close, not on a click inside the card', () => {
    fakeOrchestrator({});
    const onClose = vi.fn();
    render(<SettingsDialog onClose={onClose} />);
    fireEvent.click(screen.getByRole('dialog'));
    fireEvent.click(keyInput());
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('dialog').parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});
