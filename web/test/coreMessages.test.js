// The core's messages reach the page in Chinese; the tables must carry each of them (or
// its format) in every other interface language.
import { describe, expect, it } from 'vitest';
import { resolve } from 'node:path';
import en from '../src/shared/locales/en.js';
import ja from '../src/shared/locales/ja.js';
import zhTW from '../src/shared/locales/zh-TW.js';
import { coreChineseLiterals, coverage } from './coreMessages.js';
import { CORE_UNTRANSLATED } from './coreUntranslated.js';
import { freshPage } from './helpers.js';

const coreSrc = resolve(process.cwd(), '..', 'core', 'src');
const literals = coreChineseLiterals(coreSrc);

describe('core messages', () => {
  it('are found in the core sources', () => {
    // A broken extraction would pass everything below.
    expect(literals.size).toBeGreaterThan(200);
    expect(literals.has('这集没有音频地址')).toBe(true);
    expect(literals.has('翻译失败（{}），请检查网络或在设置里配置代理')).toBe(true);
  });

  it.each([
    ['en', en],
    ['ja', ja],
    ['zh-TW', zhTW],
  ])('each has an entry in %s, or is listed as deliberately untranslated', (_, table) => {
    const covered = coverage(table);
    const missing = [...literals].filter(([t]) => !(t in CORE_UNTRANSLATED) && !covered(t)).map(([t, f]) => `${f}: ${t}`);
    expect(missing).toEqual([]);
  });

  it('lists as untranslated only texts the core still has', () => {
    expect(Object.keys(CORE_UNTRANSLATED).filter((t) => !literals.has(t))).toEqual([]);
  });

  it.each([
    ['en', '翻译失败（连不上 127.0.0.1：连接被拒绝。如果开着代理软件（如 Clash），请确认它在运行，或在 设置 › 通用 里填写代理地址），请检查网络或在设置里配置代理',
      'Translation failed (Cannot reach 127.0.0.1: the connection was refused. If you use proxy software (such as Clash), make sure it is running, or enter the proxy address in Settings › General); check the network or set a proxy in Settings'],
    ['ja', 'yt-dlp 运行失败（退出码 2）', 'yt-dlp の実行に失敗しました（終了コード 2）'],
    ['zh-TW', '识别进程异常退出（信号 9）', '辨識程序異常結束（訊號 9）'],
  ])('a finished core message is shown in %s, inner messages included', async (lang, message, want) => {
    const { i18n } = await freshPage();
    i18n.setLanguage(lang);
    expect(i18n.localizeMessage(message)).toBe(want);
  });
});
