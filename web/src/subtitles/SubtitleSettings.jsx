// The 字幕 tab of the settings dialog: subtitle appearance with a live preview, then the
// engine used when an episode has no subtitles (local models or a cloud service).
import { useEffect, useState } from 'react';
import { ChevronRight, Trash2, Unlink } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api, openUrl } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { localizeMessage, markText, text, textFor, useLang } from '../shared/i18n.js';
import { CLOUD_ASR_CATALOGUE } from '../shared/catalogue/cloudAsr.js';
import { CLOUD_OFFERED, formatModelSize, transcriptStore } from '../transcripts/transcripts.js';
import { downloadFraction, refreshModels, useAsrModels, useModelDownload } from '../transcripts/asrModels.js';
import { KeyStoreField } from '../shared/ApiKeyField.jsx';
import { OverlayPreview } from './SubtitleOverlay.jsx';

const SIZES = [
  ['s', markText('小')],
  ['m', markText('标准')],
  ['l', markText('大')],
  ['xl', markText('特大')],
];
const FONTS = [
  ['system', markText('系统字体')],
  ['serif', markText('思源宋体')],
  ['kai', markText('霞鹜文楷')],
  ['sans', markText('思源黑体')],
];
const LOOKS = [
  ['box', markText('半透明底')],
  ['outline', markText('描边，无底')],
];
const CHAT_SIZES = [
  ['m', markText('标准')],
  ['l', markText('大')],
];

function Chips({ label, options, value, onChange }) {
  useLang();
  return (
    <div className="set-row">
      <span>{label}</span>
      <div className="chips" role="radiogroup" aria-label={label}>
        {options.map(([v, l]) => (
          <button key={v} type="button" role="radio" aria-checked={value === v} className={`chip${value === v ? ' on' : ''}`} onClick={() => onChange(v)}>
            {text(l)}
          </button>
        ))}
      </div>
    </div>
  );
}

function Check({ label, checked, onChange }) {
  return (
    <label className="check-row">
      <input type="checkbox" checked={!!checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

const SAMPLE_SRC = 'The most important thing is to keep learning faster than the world changes.';
const SAMPLE_ZH = '最重要的是，学习的速度要比世界变化的速度更快。';

function usePreviewLine() {
  const id = useStore(appStore, (s) => s.current?.id);
  const transcript = useStore(transcriptStore, (s) => (id ? s.transcripts[id] : undefined));
  const items = useStore(transcriptStore, (s) => (id ? s.translations[id]?.items : undefined));
  if (transcript && items) {
    const i = items.findIndex((x, n) => x && n < (transcript.segments?.length ?? 0));
    if (i >= 0) return { zh: items[i], src: transcript.segments[i].text };
  }
  return { zh: SAMPLE_ZH, src: SAMPLE_SRC };
}

export function AppearanceBlock() {
  useLang();
  const settings = useStore(appStore, (s) => s.settings);
  const save = (patch) => appStore.getState().saveSettings(patch).catch((e) => appStore.getState().notify(localizeMessage(String(e))));
  const line = usePreviewLine();
  return (
    <>
      <OverlayPreview zh={line.zh} src={line.src} />
      <section className="set-section">
        <h3>{text('字幕')}</h3>
        <Chips label={text('字号')} options={SIZES} value={settings.subtitleSize ?? 'm'} onChange={(v) => save({ subtitleSize: v })} />
        <Chips label={text('字体')} options={FONTS} value={settings.subtitleFont ?? 'sans'} onChange={(v) => save({ subtitleFont: v })} />
        <Chips label={text('视频上的字幕')} options={LOOKS} value={settings.subtitleLook ?? 'outline'} onChange={(v) => save({ subtitleLook: v })} />
        <Check label={text('音频节目提前显示下一句')} checked={settings.audioNextLine} onChange={(v) => save({ audioNextLine: v })} />
      </section>
      <section className="set-section">
        <h3>{text('AI 问答与导读')}</h3>
        <Chips label={text('字号')} options={CHAT_SIZES} value={settings.chatSize ?? 'm'} onChange={(v) => save({ chatSize: v })} />
      </section>
      <section className="set-section">
        <h3>{textFor('heading', '播放')}</h3>
        <Check label={text('播完一集，自动接着播同一节目的下一集')} checked={settings.autoNext} onChange={(v) => save({ autoNext: v })} />
      </section>
    </>
  );
}

export function CloudServiceForm({ record, onChange }) {
  useLang();
  const cat = CLOUD_ASR_CATALOGUE.find((c) => c.id === record.id) ?? record;
  const name = text(cat.name);
  const models = cat.models ?? [];
  const listId = `cloud-models-${record.id}`;
  return (
    <div className="cloud-form">
      <p className="set-note">{text('{note}。识别时音频会发送到 {name}。', { note: text(cat.note), name })}</p>
      <label className="set-row">
        <span>{text('接口地址')}</span>
        <input className="input" value={record.baseUrl ?? ''} spellCheck={false} autoCapitalize="off" autoCorrect="off" onChange={(e) => onChange({ baseUrl: e.target.value })} />
      </label>
      <label className="set-row">
        <span>{text('模型')}</span>
        <input className="input" list={listId} value={record.model ?? ''} spellCheck={false} autoCapitalize="off" autoCorrect="off" onChange={(e) => onChange({ model: e.target.value })} />
        <datalist id={listId}>
          {models.map((m) => (
            <option key={m} value={m} />
          ))}
        </datalist>
      </label>
      {models.length > 1 && (
        <div className="chips model-chips">
          {models.map((m) => (
            <button key={m} type="button" className={`chip${record.model === m ? ' on' : ''}`} onClick={() => onChange({ model: m })}>
              {m}
            </button>
          ))}
        </div>
      )}
      {cat.needsKey !== false && (
        <div className="set-row">
          <span>API Key</span>
          <KeyStoreField name={`asr.${record.id}`} />
        </div>
      )}
      {cat.protocol === 'deepseek' && <p className="set-note">{text('已在「AI 模型」里填过 DeepSeek Key 的话，这里可以留空。')}</p>}
      {cat.keyUrl && (
        <button type="button" className="btn small" onClick={() => openUrl(cat.keyUrl)}>
          {text('获取 Key')}
        </button>
      )}
    </div>
  );
}

function ModelItem({ model, chosen, download, reload }) {
  useLang();
  const { saveSettings } = appStore.getState();
  const busy = download.current?.id === model.id;
  const detail = model.id.startsWith('file:')
    ? formatModelSize(model.sizeMb)
    : [localizeMessage(model.note ?? ''), formatModelSize(model.sizeMb)].filter(Boolean).join(' · ');
  const remove = async () => {
    try {
      await api.deleteModel(model.id);
    } catch (e) {
      appStore.getState().notify(localizeMessage(String(e)));
    }
    reload();
  };
  return (
    <div className={`model-item${chosen ? ' on' : ''}`}>
      <button
        type="button"
        className="model-pick"
        role="radio"
        aria-checked={chosen}
        onClick={() => saveSettings({ asrEngine: 'local', asrModel: model.id }).catch(() => {})}
      >
        <span className="model-name">{localizeMessage(model.name)}</span>
        <span className="model-note muted">{detail}</span>
      </button>
      <span className="model-end">
        {busy ? (
          <>
            <span className="model-pct">{`${Math.round(downloadFraction(download.current) * 100)}%`}</span>
            <button type="button" className="btn small ghost" onClick={() => download.cancel(model.id)}>
              {text('取消')}
            </button>
          </>
        ) : model.installed && model.from ? (
          <>
            <span className="tag">{text('来自 {app}', { app: localizeMessage(model.from) })}</span>
            <button type="button" className="icon-btn small" title={text('不再使用（原文件保留）')} aria-label={text('不再使用（原文件保留）')} onClick={remove}>
              <Unlink size={14} />
            </button>
          </>
        ) : model.installed ? (
          <>
            <span className="tag ok">{text('已下载')}</span>
            <button type="button" className="icon-btn small" title={text('删除模型')} aria-label={text('删除模型')} onClick={remove}>
              <Trash2 size={14} />
            </button>
          </>
        ) : (
          <button type="button" className="btn small" disabled={!!download.current} onClick={() => download.start(model.id)}>
            {text('下载')}
          </button>
        )}
      </span>
    </div>
  );
}

const uniq = (list) => [...new Set(list)];

export function EngineBlock() {
  useLang();
  const settings = useStore(appStore, (s) => s.settings);
  const { saveSettings, notify } = appStore.getState();
  const { models, refresh } = useAsrModels();
  const download = useModelDownload(refresh);
  const [elsewhere, setElsewhere] = useState([]);
  const [others, setOthers] = useState(false);
  const [allClouds, setAllClouds] = useState(false);
  useEffect(() => {
    let live = true;
    refresh().then(() =>
      api.asrElsewhere().then(
        (l) => live && setElsewhere(Array.isArray(l) ? l : []),
        () => {},
      ),
    );
    return () => {
      live = false;
    };
  }, [refresh]);
  const engine = settings.asrEngine ?? 'local';
  const local = engine === 'local';
  const qwen = (models ?? []).find((m) => m.id === 'qwen3-asr');
  const rest = (models ?? []).filter((m) => m.id !== 'qwen3-asr');
  const clouds = Object.values(settings.cloudAsr ?? {}).filter((c) => allClouds || CLOUD_OFFERED.includes(c.id) || c.id === engine);
  const record = !local ? settings.cloudAsr?.[engine] : null;
  const changeRecord = (patch) => {
    const now = appStore.getState().settings;
    saveSettings({ cloudAsr: { ...now.cloudAsr, [engine]: { ...now.cloudAsr[engine], ...patch } } }, true);
  };
  const rescan = async () => {
    await api.rescanModels().catch(() => {});
    await refreshModels();
    notify(text('已重新查找本机的识别模型'));
  };
  return (
    <section className="set-section engine-block">
      <h3>{text('如果没有字幕时')}</h3>
      <p className="set-note">{text('先查节目自带的和别人分享的字幕，都没有时才听写。')}</p>
      <div className="engine-buttons" role="radiogroup" aria-label={text('如果没有字幕时')}>
        <button type="button" role="radio" aria-checked={local} className={`engine-btn${local ? ' on' : ''}`} onClick={() => saveSettings({ asrEngine: 'local' }).catch(() => {})}>
          <b>{text('本机模型')}</b>
          <span>{text('免费，音频不出本机')}</span>
        </button>
        <button
          type="button"
          role="radio"
          aria-checked={!local}
          className={`engine-btn${!local ? ' on' : ''}`}
          onClick={() => {
            if (local) saveSettings({ asrEngine: 'doubao' }).catch(() => {});
          }}
        >
          <b>{text('云端服务')}</b>
          <span>{text('更快，需要 Key，按量付费')}</span>
        </button>
      </div>
      {local && (
        <div className="model-list" role="radiogroup" aria-label={text('本机模型')}>
          {qwen && <ModelItem model={qwen} chosen={settings.asrModel === qwen.id} download={download} reload={refreshModels} />}
          {qwen && !qwen.installed && elsewhere.length > 0 && (
            <p className="set-note">
              {text('在 {where} 里找到了 Qwen3-ASR，但它是 {format} 格式，Vernair 的识别程序只能用 GGUF 格式，没法直接共用。下载上面的 Qwen3-ASR（约 960 MB）只需一次。', {
                where: uniq(elsewhere.map((e) => localizeMessage(e.app))).join('、'),
                format: uniq(elsewhere.map((e) => localizeMessage(e.format))).join(' / '),
              })}
            </p>
          )}
          <button type="button" className="expander" aria-expanded={others} onClick={() => setOthers(!others)}>
            <span>{text('其他模型')}</span>
            <ChevronRight size={16} className="chev" />
          </button>
          {others && (
            <>
              {rest.map((m) => (
                <ModelItem key={m.id} model={m} chosen={settings.asrModel === m.id} download={download} reload={refreshModels} />
              ))}
              <button type="button" className="link" onClick={rescan}>
                {text('重新查找本机已有的模型')}
              </button>
            </>
          )}
        </div>
      )}
      {!local && (
        <>
          <div className="chips cloud-chips" role="radiogroup" aria-label={text('云端服务')}>
            {clouds.map((c) => (
              <button key={c.id} type="button" role="radio" aria-checked={c.id === engine} className={`chip${c.id === engine ? ' on' : ''}`} onClick={() => saveSettings({ asrEngine: c.id }).catch(() => {})}>
                {text(c.name)}
              </button>
            ))}
            {!allClouds && (
              <button type="button" className="chip ghost" onClick={() => setAllClouds(true)}>
                {text('更多')}
              </button>
            )}
          </div>
          {record && <CloudServiceForm record={record} onChange={changeRecord} />}
        </>
      )}
    </section>
  );
}

export default function SubtitlesTab() {
  return (
    <div className="set-tab">
      <AppearanceBlock />
      <EngineBlock />
    </div>
  );
}
