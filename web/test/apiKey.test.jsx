import { afterEach, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { callsOf, freshPage } from './helpers.js';

afterEach(() => cleanup());

async function mount(hasKey, fail) {
  const page = await freshPage();
  page.i18n.setLanguage('zh-CN');
  let stored = hasKey;
  page.fake.commands.has_api_key = () => stored;
  page.fake.commands.set_api_key = ({ key }) => {
    if (fail) return Promise.reject(fail);
    stored = key !== '';
    return null;
  };
  const { KeyStoreField } = await import('../src/shared/ApiKeyField.jsx');
  render(<KeyStoreField name="asr.groq" />);
  return page;
}

it('a stored key shows the saved state; deleting it sends the empty key and shows the editing state', async () => {
  const { fake } = await mount(true);
  await screen.findByText('已保存');
  expect(screen.getByTitle('存于系统钥匙串')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: '删除 Key' }));
  await screen.findByPlaceholderText('粘贴 API Key');
  expect(callsOf(fake, 'set_api_key').map((c) => c.args)).toEqual([{ provider: 'asr.groq', key: '' }]);
  expect(screen.queryByRole('button', { name: '取消' })).toBeNull();
});

it('saves a typed key, trims it, and returns to the saved state; blank keeps Save disabled', async () => {
  const { fake } = await mount(false);
  const field = await screen.findByPlaceholderText('粘贴 API Key');
  const save = screen.getByRole('button', { name: '保存' });
  fireEvent.change(field, { target: { value: '   ' } });
  expect(save.disabled).toBe(true);
  fireEvent.change(field, { target: { value: ' sk-123 ' } });
  fireEvent.click(save);
  await screen.findByText('已保存');
  expect(callsOf(fake, 'set_api_key').map((c) => c.args)).toEqual([{ provider: 'asr.groq', key: 'sk-123' }]);
});

it('replace then cancel goes back without saving; a refused save keeps editing and tells why', async () => {
  const { fake, app } = await mount(true, '系统钥匙串不可用');
  await screen.findByText('已保存');
  fireEvent.click(screen.getByRole('button', { name: '更换' }));
  const field = screen.getByPlaceholderText('粘贴 API Key');
  await waitFor(() => expect(document.activeElement).toBe(field));
  fireEvent.change(field, { target: { value: 'sk-new' } });
  fireEvent.click(screen.getByRole('button', { name: '取消' }));
  await screen.findByText('已保存');
  expect(callsOf(fake, 'set_api_key')).toHaveLength(0);
  fireEvent.click(screen.getByRole('button', { name: '更换' }));
  fireEvent.change(screen.getByPlaceholderText('粘贴 API Key'), { target: { value: 'sk-new' } });
  fireEvent.click(screen.getByRole('button', { name: '保存' }));
  await waitFor(() => expect(app.appStore.getState().toast).toBe('系统钥匙串不可用'));
  expect(screen.getByPlaceholderText('粘贴 API Key').value).toBe('sk-new');
});

it('更换 after the owner stored the typed key starts from an empty box', async () => {
  const page = await freshPage();
  page.i18n.setLanguage('zh-CN');
  const { ApiKeyField } = await import('../src/shared/ApiKeyField.jsx');
  const typed = [];
  const saved = [];
  const box = (present) => <ApiKeyField present={present} onSave={(k) => saved.push(k)} onType={(v) => typed.push(v)} />;
  const { rerender } = render(box(false));
  fireEvent.change(screen.getByPlaceholderText('粘贴 API Key'), { target: { value: 'sk-bad-999' } });
  // The owner stores what was typed (a connection test does) and the box shows it saved.
  rerender(box(true));
  fireEvent.click(await screen.findByRole('button', { name: '更换' }));
  const field = screen.getByPlaceholderText('粘贴 API Key');
  expect(field.value).toBe('');
  expect(typed.at(-1)).toBe('');
  fireEvent.change(field, { target: { value: 'sk-good-123' } });
  fireEvent.click(screen.getByRole('button', { name: '保存' }));
  expect(saved).toEqual(['sk-good-123']);
});
