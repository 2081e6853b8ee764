// The about tab: version, tagline, update status and switch, links, QR cards.
import { useEffect, useState } from 'react';
import { appStore } from '../shared/appStore.js';
import { openUrl, shellVersion } from '../shared/bridge.js';
import { useStore } from '../shared/store.js';
import { markText, text, useLang } from '../shared/i18n.js';
import { Switch } from '../shared/pieces.jsx';
import { loadQr } from '../poster/render.js';
import { MakerPodcastCard } from '../library/Promo.jsx';
import { UpdateButton, UpdateStatus } from './UpdateCard.jsx';
import { ACCOUNT_QR, MAKER_LINKS, PROJECT_PAGE, TIP_QR } from './links.js';
import logoUrl from '../poster/logo.svg';

const open = (url) => () => openUrl(url).catch(() => {});

function QrImage({ data, alt }) {
  const [src, setSrc] = useState('');
  useEffect(() => {
    let alive = true;
    loadQr().then(
      (qrcode) => {
        const qr = qrcode(0, 'M');
        qr.addData(data, 'Byte');
        qr.make();
        if (alive) setSrc(qr.createDataURL(4, 8));
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [data]);
  return src ? <img src={src} alt={alt} /> : <span className="about-qr-ph" aria-label={alt} />;
}

// Some show names are left as they are: the maker's link labels are names.
const LINK_LABELS = { 博客: markText('博客'), 岚舟推荐: markText('岚舟推荐') };

export default function AboutTab() {
  useLang();
  const uiBuild = useStore(appStore, (s) => s.uiBuild);
  const autoUpdate = useStore(appStore, (s) => s.settings.autoUpdate !== false);
  const [version, setVersion] = useState('0.1.0');
  useEffect(() => {
    Promise.resolve()
      .then(() => shellVersion())
      .then((v) => v && setVersion(String(v)), () => {});
  }, []);
  return (
    <div className="about">
      <div className="about-head">
        <img src={logoUrl} width="56" height="56" alt="" />
        <div>
          <div className="about-name">
            {'Vernair '}
            {text('版本 {version}', { version })}
            {uiBuild ? ` · ${text('界面更新 {n}', { n: uiBuild })}` : ''}
          </div>
          <p className="set-note">{text('海外好播客，配上中文字幕、精读与 AI 问答。')}</p>
        </div>
      </div>
      <UpdateStatus />
      <Switch
        checked={autoUpdate}
        label={text('自动下载新版本，重启后生效')}
        onChange={(v) => appStore.getState().saveSettings({ autoUpdate: v })}
      />
      <div className="about-row">
        <UpdateButton />
        <button type="button" className="btn" onClick={open(`${PROJECT_PAGE}/issues/new`)}>
          {text('反馈问题')}
        </button>
        <button type="button" className="btn" onClick={open(`${PROJECT_PAGE}#readme`)}>
          {text('使用说明')}
        </button>
        <button type="button" className="btn" onClick={open(PROJECT_PAGE)}>
          {text('源代码')}
        </button>
      </div>
      <MakerPodcastCard />
      <div className="about-cards">
        <div className="about-card">
          <QrImage data={ACCOUNT_QR} alt={text('公众号二维码')} />
          <div>
            <strong>{text('关注公众号')}</strong>
            <p className="set-note">{text('微信搜索「岚舟 Morvel」')}</p>
          </div>
        </div>
        <div className="about-card">
          <QrImage data={TIP_QR} alt={text('赞赏码')} />
          <div>
            <strong>{text('请我喝杯咖啡')}</strong>
            <p className="set-note">{text('微信扫码赞赏')}</p>
          </div>
        </div>
      </div>
      <div className="about-foot">
        {MAKER_LINKS.map((l) => (
          <button key={l.url} type="button" className="link-btn" onClick={open(l.url)}>
            {LINK_LABELS[l.label] ? text(LINK_LABELS[l.label]) : l.label}
          </button>
        ))}
        <span className="grow" />
        <span className="muted">{text('© {year} 岚舟 Morvel · 为好好听播客的人而做', { year: new Date().getFullYear() })}</span>
      </div>
    </div>
  );
}
