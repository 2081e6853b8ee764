// "分享海报": preview on the left, themes and fonts on the right, copy and save below.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { appStore } from '../shared/appStore.js';
import { api, errorMessage } from '../shared/bridge.js';
import { text, textFor, useLang } from '../shared/i18n.js';
import { Dialog } from '../shared/pieces.jsx';
import { FONTS, THEMES, fontById, loadChoice, saveChoice, themeById } from './themes.js';
import { prepareContent, saveName } from './content.js';
import { renderPoster } from './render.js';
import { loadWebFont } from './fonts.js';
import logoUrl from './logo.svg';

function loadLogo() {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = logoUrl;
  });
}

// Everything up to a Downloads folder is shown as the folder's interface name.
export function savedPathText(path) {
  const name = textFor('folder', '下载');
  return String(path).replace(/^.*?[/\\](?:Downloads|下载)[/\\]/, `${name}/`);
}

// Must be called within the click itself: the web view allows a clipboard write only
// while the click is being handled, so the image goes in as a promise of its bytes rather
// than after waiting for them.
export function copyPng(dataUrl) {
  if (!navigator.clipboard?.write || typeof ClipboardItem === 'undefined') return Promise.reject(new Error('clipboard'));
  const png = fetch(dataUrl).then((r) => r.blob());
  try {
    return navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
  } catch (e) {
    return Promise.reject(e);
  }
}

export default function PosterDialog({ text: quote, ts, getEpisode, onClose }) {
  useLang();
  const [choice, setChoice] = useState(loadChoice);
  const [content, setContent] = useState(null);
  const [logo, setLogo] = useState(null);
  const [image, setImage] = useState('');
  const [error, setError] = useState('');
  const [fontBusy, setFontBusy] = useState(false);
  const [name, setName] = useState(saveName(''));
  const run = useRef(0);
  const notify = (m) => appStore.getState().notify(m);

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const ep = await getEpisode();
        const c = await prepareContent(quote, ts, ep, (texts) => api.translateTexts(texts, 'zh-CN'));
        const img = await loadLogo();
        if (!alive) return;
        setLogo(img);
        setName(saveName(c.title));
        setContent(c);
      } catch (e) {
        if (alive) setError(errorMessage(e));
      }
    })();
    return () => {
      alive = false;
    };
  }, [quote, ts, getEpisode]);

  useEffect(() => {
    if (!content) return;
    const mine = ++run.current;
    (async () => {
      saveChoice(choice);
      let font = fontById(choice.font);
      if (font.css) {
        setFontBusy(true);
        const ok = await loadWebFont(font, `${content.zh}${content.en}${content.title}${content.show}`);
        if (mine !== run.current) return;
        setFontBusy(false);
        if (!ok) {
          notify(text('字体没有加载成功，先用系统字体'));
          font = fontById('sys');
        }
      }
      try {
        const canvas = await renderPoster(content, logo, themeById(choice.theme), font);
        if (mine !== run.current) return;
        setImage(canvas.toDataURL('image/png'));
        setError('');
      } catch (e) {
        if (mine === run.current) setError(errorMessage(e));
      }
    })();
  }, [content, logo, choice]);

  const copy = async () => {
    try {
      await copyPng(image);
      notify(text('图片已复制'));
    } catch {
      notify(text('复制失败，请用「保存图片」'));
    }
  };
  const save = async () => {
    try {
      const path = await api.saveImage(name, image);
      notify(text('已保存到 {path}', { path: savedPathText(path) }));
    } catch (e) {
      notify(errorMessage(e));
    }
  };
  const themes = useMemo(() => THEMES, []);
  return (
    <Dialog title={text('分享海报')} onClose={onClose} wide>
      <div className="poster">
        <div className="poster-preview">
          {error ? (
            <p className="poster-error" role="alert">{error}</p>
          ) : image ? (
            <>
              <img src={image} alt={text('海报预览')} />
              {fontBusy && <span className="poster-badge">{text('正在加载字体…')}</span>}
            </>
          ) : (
            <div className="poster-wait" role="status">
              <Loader2 className="spin" size={20} />
              <span>{fontBusy ? text('正在加载字体…') : text('正在生成海报…')}</span>
            </div>
          )}
        </div>
        <div className="poster-side">
          <h3>{text('主题')}</h3>
          <div className="poster-themes">
            {themes.map((t) => (
              <button
                key={t.id}
                type="button"
                aria-pressed={choice.theme === t.id}
                className={`poster-theme${choice.theme === t.id ? ' on' : ''}`}
                onClick={() => setChoice((c) => ({ ...c, theme: t.id }))}
              >
                <span
                  className="swatch"
                  style={{ background: t.bg2 ? `linear-gradient(160deg, ${t.bg}, ${t.bg2})` : t.bg, color: t.ink, borderColor: t.accent }}
                >
                  文
                </span>
                <span>{`${text(t.name)} · ${text(t.style)}`}</span>
              </button>
            ))}
          </div>
          <h3>{text('字体')}</h3>
          <div className="poster-fonts">
            {FONTS.map((f) => (
              <button
                key={f.id}
                type="button"
                aria-pressed={choice.font === f.id}
                className={`poster-font${choice.font === f.id ? ' on' : ''}`}
                onClick={() => setChoice((c) => ({ ...c, font: f.id }))}
              >
                {text(f.name)}
                {f.css && <span className="poster-open">{text('开源')}</span>}
              </button>
            ))}
          </div>
          <p className="set-note">{text('开源字体第一次使用时联网下载，只取海报上用到的字。')}</p>
        </div>
      </div>
      <div className="dialog-foot poster-foot">
        <button type="button" className="btn" onClick={onClose}>
          {text('关闭')}
        </button>
        <button type="button" className="btn" disabled={!image} onClick={copy}>
          {text('复制图片')}
        </button>
        <button type="button" className="btn primary" disabled={!image} onClick={save}>
          {text('保存图片')}
        </button>
      </div>
    </Dialog>
  );
}
