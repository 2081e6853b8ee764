// The fake core behaves as the wire does: JSON both ways, the core's own failure texts.
import { describe, expect, it } from 'vitest';
import { OFFLINE_TRANSLATE_MESSAGE, createFakeCore } from '../fake/fakeCore.js';

describe('fake core', () => {
  it('passes answers and arguments through JSON', async () => {
    const when = new Date(Date.UTC(2026, 0, 2));
    const core = createFakeCore({
      commands: { stamp: () => ({ when, gone: undefined, n: 1 }), nothing: () => undefined },
    });
    expect(await core.invoke('stamp')).toEqual({ when: '2026-01-02T00:00:00.000Z', n: 1 });
    expect(await core.invoke('nothing')).toBeNull();
    const shows = await core.invoke('list_shows');
    shows[0].title = 'changed';
    expect((await core.invoke('list_shows'))[0].title).not.toBe('changed');
    await core.invoke('set_menu_labels', { labels: ['设置…'], skip: undefined, fn: () => 1 });
    expect(core.__fake.calls().at(-1).args).toEqual({ labels: ['设置…'] });
  });

  it.each([
    ['an unknown command', {}, 'no_such_command', {}, 'Command no_such_command not found'],
    ['translation while offline', { offline: true }, 'translate_texts', { texts: ['a'], target: 'zh-CN' }, OFFLINE_TRANSLATE_MESSAGE],
  ])('fails with the core text for %s', async (_, options, cmd, args, message) => {
    await expect(createFakeCore(options).invoke(cmd, args)).rejects.toBe(message);
  });

  it('lets the opener fail', async () => {
    const core = createFakeCore({ openerFailure: '没有找到可以打开它的程序：/tmp' });
    await expect(core.revealPath('/tmp/x')).rejects.toBe('没有找到可以打开它的程序：/tmp');
    await expect(core.openUrl('https://example.test/')).rejects.toBe('没有找到可以打开它的程序：/tmp');
    await expect(createFakeCore().revealPath('/tmp/x')).resolves.toBeUndefined();
  });
});
